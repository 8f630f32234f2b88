// The Thumb-2 decoder against the cross assembler: each case's text is assembled, its bytes
// are read back from the assembler's listing, and the decoded form and fields must be those
// the text names. The forms the decoder refuses must come back unknown, their size right.

#include "skip/decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using emu::thumb::Form;
using emu::thumb::Insn;
using emu::thumb::Mode;

struct Case {
  const char* text;      // instructions separated by ';': the first is checked
  const char* expected;  // form name, then field=value pairs; "unknown" for a refused form
};

// Instruction texts and what they must decode to. Branch offsets are from the branch's
// address + 4; register lists are masks (bit 14 LR, bit 15 PC).
const Case accepted[] = {
    {"lsls r1, r2, #5", "shift_imm op=0 rd=1 rm=2 imm=5"},
    {"lsrs r3, r4, #32", "shift_imm op=1 rd=3 rm=4 imm=0"},
    {"asrs r0, r7, #1", "shift_imm op=2 rd=0 rm=7 imm=1"},
    {"movs r1, r2", "shift_imm op=0 rd=1 rm=2 imm=0"},
    {"adds r1, r2, r3", "add_sub3 op=0 immediate=0 rd=1 rn=2 rm=3"},
    {"subs r4, r5, #7", "add_sub3 op=1 immediate=1 rd=4 rn=5 imm=7"},
    {"movs r6, #200", "imm8 op=0 rd=6 imm=200"},
    {"cmp r7, #1", "imm8 op=1 rd=7 imm=1"},
    {"adds r2, #255", "imm8 op=2 rd=2 imm=255"},
    {"subs r3, #9", "imm8 op=3 rd=3 imm=9"},
    {"ands r1, r2", "alu op=0 rd=1 rm=2"},
    {"eors r3, r4", "alu op=1 rd=3 rm=4"},
    {"lsls r5, r6", "alu op=2 rd=5 rm=6"},
    {"lsrs r7, r0", "alu op=3 rd=7 rm=0"},
    {"asrs r1, r3", "alu op=4 rd=1 rm=3"},
    {"adcs r2, r4", "alu op=5 rd=2 rm=4"},
    {"sbcs r6, r5", "alu op=6 rd=6 rm=5"},
    {"rors r0, r7", "alu op=7 rd=0 rm=7"},
    {"tst r1, r2", "alu op=8 rd=1 rm=2"},
    {"rsbs r1, r2, #0", "alu op=9 rd=1 rm=2"},
    {"cmp r3, r4", "alu op=10 rd=3 rm=4"},
    {"cmn r5, r6", "alu op=11 rd=5 rm=6"},
    {"orrs r7, r1", "alu op=12 rd=7 rm=1"},
    {"muls r1, r2, r1", "alu op=13 rd=1 rm=2"},
    {"bics r2, r3", "alu op=14 rd=2 rm=3"},
    {"mvns r4, r5", "alu op=15 rd=4 rm=5"},
    {"add r8, r1", "hi_reg op=0 rd=8 rm=1"},
    {"add r0, pc", "hi_reg op=0 rd=0 rm=15"},
    {"cmp r1, r12", "hi_reg op=1 rd=1 rm=12"},
    {"mov sp, r7", "hi_reg op=2 rd=13 rm=7"},
    {"bx lr", "bx rm=14 link=0"},
    {"blx r3", "bx rm=3 link=1"},
    {"ldr r2, [pc, #64]", "ldr_lit rd=2 imm=64"},
    {"str r1, [r2, r3]", "ldst_reg op=0 rd=1 rn=2 rm=3"},
    {"strh r4, [r5, r6]", "ldst_reg op=1 rd=4 rn=5 rm=6"},
    {"strb r7, [r0, r1]", "ldst_reg op=2 rd=7 rn=0 rm=1"},
    {"ldrsb r2, [r3, r4]", "ldst_reg op=3 rd=2 rn=3 rm=4"},
    {"ldr r5, [r6, r7]", "ldst_reg op=4 rd=5 rn=6 rm=7"},
    {"ldrh r0, [r2, r4]", "ldst_reg op=5 rd=0 rn=2 rm=4"},
    {"ldrb r1, [r3, r5]", "ldst_reg op=6 rd=1 rn=3 rm=5"},
    {"ldrsh r6, [r7, r0]", "ldst_reg op=7 rd=6 rn=7 rm=0"},
    {"str r1, [r2, #124]", "ldst_imm load=0 bytes=4 rd=1 rn=2 imm=124"},
    {"ldr r0, [r7, #4]", "ldst_imm load=1 bytes=4 rd=0 rn=7 imm=4"},
    {"strb r3, [r4, #31]", "ldst_imm load=0 bytes=1 rd=3 rn=4 imm=31"},
    {"ldrb r5, [r6]", "ldst_imm load=1 bytes=1 rd=5 rn=6 imm=0"},
    {"strh r1, [r2, #62]", "ldst_imm load=0 bytes=2 rd=1 rn=2 imm=62"},
    {"ldrh r5, [r6, #2]", "ldst_imm load=1 bytes=2 rd=5 rn=6 imm=2"},
    {"str r3, [sp, #1020]", "ldst_sp load=0 rd=3 imm=1020"},
    {"ldr r4, [sp, #8]", "ldst_sp load=1 rd=4 imm=8"},
    {"add r1, pc, #16", "adr rd=1 imm=16"},
    {"add r2, sp, #32", "add_sp_imm rd=2 imm=32"},
    {"add sp, #12", "adjust_sp op=0 imm=12"},
    {"sub sp, #508", "adjust_sp op=1 imm=508"},
    {"cbz r3, .+10", "cbz op=0 rn=3 imm=6"},
    {"cbnz r0, .+130", "cbz op=1 rn=0 imm=126"},
    {"sxth r1, r2", "extend op=0 rd=1 rm=2"},
    {"sxtb r3, r4", "extend op=1 rd=3 rm=4"},
    {"uxth r5, r6", "extend op=2 rd=5 rm=6"},
    {"uxtb r7, r0", "extend op=3 rd=7 rm=0"},
    {"push {r4, r5, lr}", "push list=0x4030"},
    {"push {r0}", "push list=0x1"},
    {"pop {r4, pc}", "pop list=0x8010"},
    {"pop {r1, r2}", "pop list=0x6"},
    {"push.w {r4-r11, lr}", "push list=0x4ff0"},
    {"push {r1, r8}", "push list=0x102"},
    {"pop.w {r4-r11, pc}", "pop list=0x8ff0"},
    {"pop {r0, r9, lr}", "pop list=0x4201"},
    {"it eq; moveq r0, r1", "it imm=0x08"},
    {"itte ne; movne r0, r1; movne r0, r2; moveq r0, r3", "it imm=0x1a"},
    {"itttt hi; movhi r0, r1; movhi r0, r1; movhi r0, r1; movhi r0, r1", "it imm=0x81"},
    {"ite lt; movlt r0, r1; movge r0, r2", "it imm=0xb4"},
    {"nop", "nop"},
    {"yield", "hint op=1"},
    {"wfe", "hint op=2"},
    {"wfi", "hint op=3"},
    {"sev", "hint op=4"},
    {"bhi .+20", "b_cond cond=8 imm=16"},
    {"bge .-200", "b_cond cond=10 imm=-204"},
    {"b .+100", "b imm=96"},
    {"b .-2000", "b imm=-2004"},
    {"bl .+0x12344", "bl imm=0x12340"},
    {"bl .-0x100000", "bl imm=-0x100004"},
    {"b.w .+0x1000", "b imm=0xffc"},
    {"b.w .-0x800000", "b imm=-0x800004"},
    {"beq.w .+0x1000", "b_cond cond=0 imm=0xffc"},
    {"bls.w .-0x40000", "b_cond cond=9 imm=-0x40004"},
    {"and r1, r2, #0xff", "dp_imm op=0 s=0 rd=1 rn=2 imm=0xff rotated=0"},
    {"bics r3, r4, #0x00ab00ab", "dp_imm op=1 s=1 rd=3 rn=4 imm=0xab00ab rotated=0"},
    {"orr r5, r6, #0xab00ab00", "dp_imm op=2 s=0 rd=5 rn=6 imm=0xab00ab00 rotated=0"},
    {"mov.w r0, #0x12121212", "dp_imm op=2 s=0 rd=0 rn=15 imm=0x12121212 rotated=0"},
    {"mvn r1, #0x3fc", "dp_imm op=3 s=0 rd=1 rn=15 imm=0x3fc rotated=1"},
    {"orn r2, r3, #1", "dp_imm op=3 s=0 rd=2 rn=3 imm=1 rotated=0"},
    {"eor r4, r5, #0x80000000", "dp_imm op=4 s=0 rd=4 rn=5 imm=0x80000000 rotated=1"},
    {"tst r1, #0x100", "dp_imm op=0 s=1 rd=15 rn=1 imm=0x100 rotated=1"},
    {"teq r2, #4", "dp_imm op=4 s=1 rd=15 rn=2 imm=4"},
    {"add.w r1, r2, #1020", "dp_imm op=8 s=0 rd=1 rn=2 imm=1020 rotated=1"},
    {"cmn r3, #5", "dp_imm op=8 s=1 rd=15 rn=3 imm=5"},
    {"adc r1, r2, #3", "dp_imm op=10 s=0 rd=1 rn=2 imm=3"},
    {"sbcs r1, r2, #3", "dp_imm op=11 s=1 rd=1 rn=2 imm=3"},
    {"sub.w r8, r9, #16", "dp_imm op=13 s=0 rd=8 rn=9 imm=16"},
    {"cmp.w r10, #0x7f000000", "dp_imm op=13 s=1 rd=15 rn=10 imm=0x7f000000 rotated=1"},
    {"rsb r1, r2, #0", "dp_imm op=14 s=0 rd=1 rn=2 imm=0"},
    {"addw r1, r2, #4095", "addw rd=1 rn=2 imm=4095"},
    {"addw r3, pc, #12", "addw rd=3 rn=15 imm=12"},
    {"subw r4, r5, #1000", "subw rd=4 rn=5 imm=1000"},
    {"movw r6, #0xbeef", "movw rd=6 imm=0xbeef"},
    {"movt r7, #0x1234", "movt rd=7 imm=0x1234"},
    {"and.w r1, r2, r3, lsl #4", "dp_reg op=0 s=0 rd=1 rn=2 rm=3 shift=0 amount=4"},
    {"bic.w r7, r8, r9, ror #7", "dp_reg op=1 s=0 rd=7 rn=8 rm=9 shift=3 amount=7"},
    {"orrs.w r1, r2, r3, lsr #31", "dp_reg op=2 s=1 rd=1 rn=2 rm=3 shift=1 amount=31"},
    {"orn r1, r2, r3, lsr #32", "dp_reg op=3 s=0 rd=1 rn=2 rm=3 shift=1 amount=0"},
    {"eor.w r4, r5, r6, asr #3", "dp_reg op=4 s=0 rd=4 rn=5 rm=6 shift=2 amount=3"},
    {"add.w r1, r2, r3, lsl #2", "dp_reg op=8 s=0 rd=1 rn=2 rm=3 shift=0 amount=2"},
    {"adc.w r1, r2, r3", "dp_reg op=10 s=0 rd=1 rn=2 rm=3 amount=0"},
    {"sbcs.w r4, r5, r6", "dp_reg op=11 s=1 rd=4 rn=5 rm=6"},
    {"sub.w r1, r2, r3, asr #5", "dp_reg op=13 s=0 rd=1 rn=2 rm=3 shift=2 amount=5"},
    {"rsb r1, r2, r3", "dp_reg op=14 s=0 rd=1 rn=2 rm=3"},
    {"cmp.w r1, r2, lsl #1", "dp_reg op=13 s=1 rd=15 rn=1 rm=2 shift=0 amount=1"},
    {"cmn.w r1, r2", "dp_reg op=8 s=1 rd=15 rn=1 rm=2"},
    {"tst.w r1, r2", "dp_reg op=0 s=1 rd=15 rn=1 rm=2"},
    {"teq r1, r2", "dp_reg op=4 s=1 rd=15 rn=1 rm=2"},
    {"mov.w r8, r9", "dp_reg op=2 s=0 rd=8 rn=15 rm=9 shift=0 amount=0"},
    {"lsl.w r1, r2, #3", "dp_reg op=2 s=0 rd=1 rn=15 rm=2 shift=0 amount=3"},
    {"rrx r1, r2", "dp_reg op=2 s=0 rd=1 rn=15 rm=2 shift=3 amount=0"},
    {"mvn.w r1, r2", "dp_reg op=3 s=0 rd=1 rn=15 rm=2"},
    {"mul r1, r2, r3", "mul rd=1 rn=2 rm=3 ra=15"},
    {"mla r4, r5, r6, r7", "mul rd=4 rn=5 rm=6 ra=7"},
    {"ldr.w r1, [r2, #4095]", "ldst load=1 bytes=4 rd=1 rn=2 mode=offset add=1 imm=4095"},
    {"ldrb.w r3, [r4, #-255]", "ldst load=1 bytes=1 rd=3 rn=4 mode=offset add=0 imm=255"},
    {"strh.w r5, [r6, #-8]", "ldst load=0 bytes=2 rd=5 rn=6 mode=offset add=0 imm=8"},
    {"str.w r0, [r12, #8]", "ldst load=0 bytes=4 rd=0 rn=12 mode=offset add=1 imm=8"},
    {"ldr r1, [r2, #-4]!", "ldst load=1 bytes=4 rd=1 rn=2 mode=indexed index=1 add=0 imm=4"},
    {"str r1, [r2], #8", "ldst load=0 bytes=4 rd=1 rn=2 mode=indexed index=0 add=1 imm=8"},
    {"ldrh r3, [r4], #-2", "ldst load=1 bytes=2 rd=3 rn=4 mode=indexed index=0 add=0 imm=2"},
    {"strb r0, [r1, #1]!", "ldst load=0 bytes=1 rd=0 rn=1 mode=indexed index=1 add=1 imm=1"},
    {"ldr.w r1, [r2, r3, lsl #2]", "ldst load=1 bytes=4 rd=1 rn=2 mode=reg rm=3 amount=2"},
    {"strb.w r4, [r5, r6]", "ldst load=0 bytes=1 rd=4 rn=5 mode=reg rm=6 amount=0"},
    {"ldr.w r1, [pc, #-12]", "ldst load=1 bytes=4 rd=1 mode=literal add=0 imm=12"},
    {"ldrh.w r2, [pc, #100]", "ldst load=1 bytes=2 rd=2 mode=literal add=1 imm=100"},
};

// Forms the decoder does not accept: each must decode as unknown.
const char* const refused[] = {
    "svc #3",
    "udf #1",
    "bkpt #0",
    "cpsid i",
    "rev r0, r1",
    "ldm r0!, {r1, r2}",
    "stmia r0!, {r1}",
    "sdiv r0, r1, r2",
    "udiv r0, r1, r2",
    "mrs r0, primask",
    "msr basepri, r0",
    "dsb",
    "isb",
    "ldrsb.w r0, [r1, #4]",
    "ldrsh.w r0, [r1, #-2]",
    "ldrt r0, [r1, #4]",
    "strbt r0, [r1, #4]",
    "ldrd r0, r1, [r2]",
    "ldmia.w r0!, {r1, r8}",
    "stmdb r0!, {r1, r2}",
    "bfi r0, r1, #2, #3",
    "ubfx r0, r1, #2, #3",
    "clz r0, r1",
    "tbb [r0, r1]",
    "umull r0, r1, r2, r3",
    "mls r0, r1, r2, r3",
    "lsl.w r0, r1, r2",
    "ssat r0, #8, r1",
    "ldrex r0, [r1]",
    "sxth.w r0, r1",
};

// The fields a case may name, read from the decoded instruction.
std::uint32_t field(const Insn& d, const std::string& key) {
  if (key == "op") return d.op;
  if (key == "rd") return d.rd;
  if (key == "rn") return d.rn;
  if (key == "rm") return d.rm;
  if (key == "ra") return d.ra;
  if (key == "cond") return d.cond;
  if (key == "shift") return d.shift;
  if (key == "amount") return d.amount;
  if (key == "bytes") return d.bytes;
  if (key == "s") return d.s ? 1 : 0;
  if (key == "immediate") return d.immediate ? 1 : 0;
  if (key == "link") return d.link ? 1 : 0;
  if (key == "load") return d.load ? 1 : 0;
  if (key == "add") return d.add ? 1 : 0;
  if (key == "index") return d.index ? 1 : 0;
  if (key == "rotated") return d.rotated ? 1 : 0;
  if (key == "imm") return d.imm;
  if (key == "list") return d.list;
  ADD_FAILURE() << "no field " << key;
  return 0;
}

const std::map<std::string, Form> forms = {
    {"unknown", Form::unknown},
    {"shift_imm", Form::shift_imm},
    {"add_sub3", Form::add_sub3},
    {"imm8", Form::imm8},
    {"alu", Form::alu},
    {"hi_reg", Form::hi_reg},
    {"bx", Form::bx},
    {"ldr_lit", Form::ldr_lit},
    {"ldst_reg", Form::ldst_reg},
    {"ldst_imm", Form::ldst_imm},
    {"ldst_sp", Form::ldst_sp},
    {"adr", Form::adr},
    {"add_sp_imm", Form::add_sp_imm},
    {"adjust_sp", Form::adjust_sp},
    {"cbz", Form::cbz},
    {"extend", Form::extend},
    {"it", Form::it},
    {"nop", Form::nop},
    {"hint", Form::hint},
    {"b", Form::b},
    {"push", Form::push},
    {"pop", Form::pop},
    {"b_cond", Form::b_cond},
    {"bl", Form::bl},
    {"dp_imm", Form::dp_imm},
    {"addw", Form::addw},
    {"subw", Form::subw},
    {"movw", Form::movw},
    {"movt", Form::movt},
    {"dp_reg", Form::dp_reg},
    {"mul", Form::mul},
    {"ldst", Form::ldst},
};

const std::map<std::string, Mode> modes = {
    {"literal", Mode::literal},
    {"offset", Mode::offset},
    {"indexed", Mode::indexed},
    {"reg", Mode::reg},
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Assembles the texts, one after another, and returns each one's bytes (for a text of
// several instructions, the first one's).
std::vector<std::vector<std::uint8_t>> assemble(const std::vector<std::string>& texts) {
  char dir_name[] = "/tmp/decoder_test.XXXXXX";
  if (mkdtemp(dir_name) == nullptr) {
    ADD_FAILURE() << "no temporary directory";
    return {};
  }
  const std::filesystem::path dir = dir_name;
  std::map<int, std::size_t> first_line;  // listing line -> text
  {
    std::ofstream source(dir / "cases.s");
    source << ".syntax unified\n.thumb\n.balign 4\n";
    int line = 4;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      first_line[line] = i;
      for (const std::string& insn : split(texts[i], ';')) {
        source << insn << "\n";
        ++line;
      }
    }
  }
  const std::string command =
      std::string(ARM_AS) + " -mcpu=cortex-m3 -mthumb -aln=" + (dir / "cases.lst").string() + " " +
      (dir / "cases.s").string() + " -o " + (dir / "cases.o").string();
  std::vector<std::vector<std::uint8_t>> bytes(texts.size());
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "the assembler refused the cases: " << command;
  } else {
    // A listing line: its number, the address, the bytes in memory order, a tab, the text.
    std::ifstream listing(dir / "cases.lst");
    std::string text;
    while (std::getline(listing, text)) {
      std::istringstream fields(text.substr(0, text.find('\t')));
      int line = 0;
      std::string address, hex;
      if (!(fields >> line >> address >> hex)) continue;
      const auto it = first_line.find(line);
      if (it == first_line.end()) continue;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes[it->second].push_back(
            static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
      }
    }
  }
  std::filesystem::remove_all(dir);
  return bytes;
}

// The texts assembled and decoded; each must decode to the size the assembler gave it.
std::vector<Insn> assembled(const std::vector<std::string>& texts) {
  const auto bytes = assemble(texts);
  std::vector<Insn> decoded;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const std::vector<std::uint8_t>& b = bytes[i];
    EXPECT_TRUE(b.size() == 2 || b.size() == 4) << b.size() << " bytes";
    const std::uint32_t hw1 = b.size() >= 2 ? b[0] | b[1] << 8 : 0;
    const std::uint32_t hw2 = b.size() >= 4 ? b[2] | b[3] << 8 : 0;
    decoded.push_back(emu::thumb::decode(hw1, hw2));
    EXPECT_EQ(decoded.back().size, b.size());
  }
  return decoded;
}

TEST(Decoder, FormsAndFieldsAsTheAssemblerEncodesThem) {
  std::vector<std::string> texts;
  for (const Case& c : accepted) texts.emplace_back(c.text);
  const auto decoded = assembled(texts);
  ASSERT_EQ(decoded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Insn& d = decoded[i];
    const std::vector<std::string> expected = split(accepted[i].expected, ' ');
    ASSERT_TRUE(forms.count(expected[0]) != 0) << expected[0];
    EXPECT_EQ(d.form, forms.at(expected[0])) << "not a " << expected[0];
    for (std::size_t k = 1; k < expected.size(); ++k) {
      const std::size_t eq = expected[k].find('=');
      const std::string key = expected[k].substr(0, eq), value = expected[k].substr(eq + 1);
      if (key == "mode") {
        EXPECT_EQ(d.mode, modes.at(value)) << "mode " << value;
        continue;
      }
      const auto want = static_cast<std::uint32_t>(std::stoll(value, nullptr, 0));
      EXPECT_EQ(field(d, key), want) << key;
    }
  }
}

TEST(Decoder, RefusesTheFormsItDoesNotKnow) {
  const std::vector<std::string> texts(std::begin(refused), std::end(refused));
  const auto decoded = assembled(texts);
  ASSERT_EQ(decoded.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(decoded[i].form, Form::unknown) << texts[i];
  }
}

}  // namespace
