// Thumb-2 encodings (ARMv7-M), written from the instruction set's bit layouts.
#include "thumb.h"

#include <stdexcept>

namespace emu_diff {
namespace {

// Indexed by a Cond value, so the order must match the enum. The empty last entry makes al add no
// suffix.
constexpr const char* cond_names[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                      "hi", "ls", "ge", "lt", "gt", "le", ""};

std::string r(int n) {
  if (n == 13) return "sp";
  if (n == 14) return "lr";
  return "r" + std::to_string(n);
}

// The encoders OR register numbers into three-bit fields without masking, so a number above 7
// would spill into the neighbouring field.
void low(int n) {
  if (n < 0 || n > 7) throw std::logic_error("a low register expected, not r" + std::to_string(n));
}

std::string imm(unsigned v) { return "#" + std::to_string(v); }

// Registers come out in ascending order with the extra name last: regs 0x05 with "lr" gives {r0,
// r2, lr}. A string longer than the opening brace means a comma is due.
std::string reglist(unsigned regs, const char* extra) {
  std::string s = "{";
  for (int n = 0; n < 8; ++n) {
    if ((regs >> n & 1) == 0) continue;
    if (s.size() > 1) s += ", ";
    s += r(n);
  }
  if (extra != nullptr) s += std::string(s.size() > 1 ? ", " : "") + extra;
  return s + "}";
}

}  // namespace

const char* cond_name(Cond c) { return cond_names[c]; }

// The label is an index into labels_, where -1 marks it as unplaced. A branch can therefore be
// emitted before its target exists.
Thumb::Label Thumb::label() {
  labels_.push_back(-1);
  return static_cast<Label>(labels_.size() - 1);
}

// Stores an offset into bytes_, not an address. finish() subtracts one offset from another, so
// origin_ plays no part in branches.
void Thumb::place(Label l) {
  labels_.at(l) = static_cast<long>(bytes_.size());
  text_ += "L" + std::to_string(l) + ":\n";
}

std::uint32_t Thumb::here() const { return origin_ + static_cast<std::uint32_t>(bytes_.size()); }

// Halfwords are stored low byte first, the order finish() relies on when it reads and patches
// them.
void Thumb::half(unsigned h) {
  bytes_.push_back(static_cast<std::uint8_t>(h));
  bytes_.push_back(static_cast<std::uint8_t>(h >> 8));
}

void Thumb::line(const std::string& text) { text_ += "  " + text + "\n"; }

// Inside an IT block the pending condition takes the place of the S suffix: movs becomes moveq.
// This reads the front slot without using it up, so the text has to be built before emit() drops
// that slot.
std::string Thumb::mnemonic(const char* base, bool flags) const {
  if (!it_.empty()) return std::string(base) + cond_names[it_.front()];
  return std::string(base) + (flags ? "s" : "");
}

void Thumb::emit(unsigned h, const std::string& text) {
  half(h);
  line(text);
  // Each instruction uses one slot. The erase comes last because the text was made from the slot
  // at the front.
  if (!it_.empty()) it_.erase(it_.begin());
}

void Thumb::emit32(unsigned hi, unsigned lo, const std::string& text) {
  // This path neither adds a condition to the text nor advances it_, so a wide instruction here
  // would leave the later slots out of step.
  if (!it_.empty()) throw std::logic_error("no 32-bit instruction inside an IT block here");
  half(hi);
  half(lo);
  line(text);
}

// The register sits in bits 8 to 10 and the value in the low byte, so movs(3, 10) gives 0x230A.
// The value is cut to eight bits before both uses, which keeps text and encoding in agreement.
void Thumb::imm8_form(unsigned op, const char* name, bool flags, int rd, unsigned imm8) {
  low(rd);
  imm8 &= 0xFF;
  emit(op | rd << 8 | imm8, mnemonic(name, flags) + ".n " + r(rd) + ", " + imm(imm8));
}

void Thumb::movs(int rd, unsigned imm8) { imm8_form(0x2000, "mov", true, rd, imm8); }
// CMP sets the flags, but its mnemonic takes no S, hence false.
void Thumb::cmp(int rn, unsigned imm8) { imm8_form(0x2800, "cmp", false, rn, imm8); }
void Thumb::adds(int rd, unsigned imm8) { imm8_form(0x3000, "add", true, rd, imm8); }
void Thumb::subs(int rd, unsigned imm8) { imm8_form(0x3800, "sub", true, rd, imm8); }

void Thumb::adds3(int rd, int rn, int rm) {
  low(rd), low(rn), low(rm);
  emit(0x1800 | rm << 6 | rn << 3 | rd,
       mnemonic("add", true) + ".n " + r(rd) + ", " + r(rn) + ", " + r(rm));
}

void Thumb::subs3(int rd, int rn, int rm) {
  low(rd), low(rn), low(rm);
  emit(0x1A00 | rm << 6 | rn << 3 | rd,
       mnemonic("sub", true) + ".n " + r(rd) + ", " + r(rn) + ", " + r(rm));
}

void Thumb::lsls(int rd, int rm, unsigned imm5) {
  low(rd), low(rm);
  // A shift of 0 in this encoding means a register MOVS, so it is refused.
  if (imm5 < 1 || imm5 > 31) throw std::logic_error("lsls takes 1 to 31");
  emit(imm5 << 6 | rm << 3 | rd,
       mnemonic("lsl", true) + ".n " + r(rd) + ", " + r(rm) + ", " + imm(imm5));
}

void Thumb::lsrs(int rd, int rm, unsigned imm5) {
  low(rd), low(rm);
  if (imm5 < 1 || imm5 > 32) throw std::logic_error("lsrs takes 1 to 32");
  // A shift of 32 does not fit five bits and is encoded as 0, which is what the mask yields.
  emit(0x0800 | (imm5 & 31) << 6 | rm << 3 | rd,
       mnemonic("lsr", true) + ".n " + r(rd) + ", " + r(rm) + ", " + imm(imm5));
}

void Thumb::alu(Alu op, int rdn, int rm) {
  low(rdn), low(rm);
  struct Form {
    unsigned op;
    const char* name;
    bool flags;  // takes an S outside IT blocks
    bool sets;   // writes nothing but flags (TST, CMP, CMN)
  };
  // Rows follow the order of Alu, which indexes them. The first column is the four-bit opcode, so
  // orr of r1 with r2 gives 0x4311.
  static constexpr Form forms[] = {{0, "and", true, false},  {1, "eor", true, false},
                                   {5, "adc", true, false},  {6, "sbc", true, false},
                                   {8, "tst", false, true},  {10, "cmp", false, true},
                                   {11, "cmn", false, true}, {12, "orr", true, false},
                                   {14, "bic", true, false}, {15, "mvn", true, false}};
  const Form& f = forms[static_cast<int>(op)];
  emit(0x4000 | f.op << 6 | rm << 3 | rdn,
       mnemonic(f.name, f.flags) + ".n " + r(rdn) + ", " + r(rm));
}

void Thumb::mov(int rd, int rm) {
  if (rd < 0 || rd > 14 || rm < 0 || rm > 14) throw std::logic_error("mov takes r0 to lr");
  // The destination is split: its top bit goes to bit 7 and the rest to bits 0 to 2. For example,
  // mov(13, 7) gives 0x46BD.
  emit(0x4600 | (rd & 8) << 4 | rm << 3 | (rd & 7),
       mnemonic("mov", false) + ".n " + r(rd) + ", " + r(rm));
}

void Thumb::ldr(Size s, int rt, int rn, unsigned offset) {
  low(rt), low(rn);
  static constexpr unsigned op[] = {0x6800, 0x8800, 0x7800};
  static constexpr const char* name[] = {"ldr", "ldrh", "ldrb"};
  const unsigned scale = s == Size::word ? 4 : s == Size::half ? 2 : 1;
  // The five-bit field counts units of the access size, so a word reaches 124 bytes, a halfword 62
  // and a byte 31.
  if (offset % scale != 0 || offset / scale > 31) throw std::logic_error("offset out of reach");
  const int i = static_cast<int>(s);
  emit(op[i] | (offset / scale) << 6 | rn << 3 | rt,
       mnemonic(name[i], false) + ".n " + r(rt) + ", [" + r(rn) + ", " + imm(offset) + "]");
}

void Thumb::str(Size s, int rt, int rn, unsigned offset) {
  low(rt), low(rn);
  // Same layout as the loads, with bit 11 clear. Both tables are indexed by Size and must keep its
  // order.
  static constexpr unsigned op[] = {0x6000, 0x8000, 0x7000};
  static constexpr const char* name[] = {"str", "strh", "strb"};
  const unsigned scale = s == Size::word ? 4 : s == Size::half ? 2 : 1;
  if (offset % scale != 0 || offset / scale > 31) throw std::logic_error("offset out of reach");
  const int i = static_cast<int>(s);
  emit(op[i] | (offset / scale) << 6 | rn << 3 | rt,
       mnemonic(name[i], false) + ".n " + r(rt) + ", [" + r(rn) + ", " + imm(offset) + "]");
}

void Thumb::ldr_sp(int rt, unsigned offset) {
  low(rt);
  // The offset is held as an eight-bit count of words, hence the limit of 1020.
  if (offset % 4 != 0 || offset >= 1024) throw std::logic_error("offset out of reach");
  emit(0x9800 | rt << 8 | offset / 4,
       mnemonic("ldr", false) + ".n " + r(rt) + ", [sp, " + imm(offset) + "]");
}

void Thumb::str_sp(int rt, unsigned offset) {
  low(rt);
  if (offset % 4 != 0 || offset >= 1024) throw std::logic_error("offset out of reach");
  emit(0x9000 | rt << 8 | offset / 4,
       mnemonic("str", false) + ".n " + r(rt) + ", [sp, " + imm(offset) + "]");
}

void Thumb::sub_sp(unsigned bytes) {
  if (bytes % 4 != 0 || bytes >= 512) throw std::logic_error("sp adjustment out of reach");
  // Bit 7 tells SUB from ADD, and the low seven bits count words: 16 bytes gives 0xB084.
  emit(0xB080 | bytes / 4, mnemonic("sub", false) + ".n sp, " + imm(bytes));
}

void Thumb::add_sp(unsigned bytes) {
  if (bytes % 4 != 0 || bytes >= 512) throw std::logic_error("sp adjustment out of reach");
  emit(0xB000 | bytes / 4, mnemonic("add", false) + ".n sp, " + imm(bytes));
}

void Thumb::push(unsigned regs, bool lr) {
  // Bit 8 adds lr to a push; in pop() the same bit means pc, so the pop also branches.
  emit(0xB400 | (lr ? 0x100 : 0) | (regs & 0xFF),
       mnemonic("push", false) + ".n " + reglist(regs & 0xFF, lr ? "lr" : nullptr));
}

void Thumb::pop(unsigned regs, bool pc) {
  emit(0xBC00 | (pc ? 0x100 : 0) | (regs & 0xFF),
       mnemonic("pop", false) + ".n " + reglist(regs & 0xFF, pc ? "pc" : nullptr));
}

void Thumb::b(Label l) {
  // Recorded before emit(), while the size of bytes_ is still this instruction's own offset. The
  // offset field is left zero for finish() to fill.
  fixups_.push_back({Fix::b, bytes_.size(), l});
  emit(0xE000, mnemonic("b", false) + ".n L" + std::to_string(l));
}

void Thumb::b(Cond c, Label l) {
  if (!it_.empty()) throw std::logic_error("no conditional branch inside an IT block");
  fixups_.push_back({Fix::bcond, bytes_.size(), l});
  emit(0xD000 | c << 8, std::string("b") + cond_names[c] + ".n L" + std::to_string(l));
}

void Thumb::cbz(int rn, Label l, bool nonzero) {
  low(rn);
  if (!it_.empty()) throw std::logic_error("no CBZ inside an IT block");
  fixups_.push_back({Fix::cbz, bytes_.size(), l});
  emit((nonzero ? 0xB900 : 0xB100) | rn,
       std::string(nonzero ? "cbnz" : "cbz") + " " + r(rn) + ", L" + std::to_string(l));
}

// Builds the mask from the top down: a "then" slot holds the condition's low bit, an "else" slot
// its inverse, and a final 1 marks the end. For it(eq, "te") the slots give 0 and 1, the mask is
// 0110 and the halfword is 0xBF06.
void Thumb::it(Cond c, const char* rest) {
  if (!it_.empty()) throw std::logic_error("IT inside an IT block");
  const std::string more(rest);
  if (more.size() > 3 || c == al) throw std::logic_error("bad IT block");
  unsigned mask = 0;
  std::vector<Cond> conds{c};
  const unsigned first = c & 1u;
  for (std::size_t i = 0; i < more.size(); ++i) {
    const bool then = more[i] == 't';
    mask |= (then ? first : first ^ 1u) << (3 - i);
    // Conditions are paired in the enum so that flipping the low bit negates them, as with eq and
    // ne. al has no such partner and is refused above.
    conds.push_back(then ? c : static_cast<Cond>(c ^ 1u));
  }
  mask |= 1u << (3 - more.size());
  half(0xBF00 | c << 4 | mask);
  line("it" + more + " " + cond_names[c]);
  it_ = conds;
}

void Thumb::nop() { emit(0xBF00, "nop.n"); }
void Thumb::wfi() { emit(0xBF30, "wfi.n"); }
void Thumb::cpsid() { emit(0xB672, "cpsid i"); }
void Thumb::cpsie() { emit(0xB662, "cpsie i"); }
void Thumb::bx_lr() { emit(0x4770, "bx lr"); }

void Thumb::movw(int rd, std::uint16_t v) {
  // The value is scattered over four fields: 0x1234 into r0 gives 0xF241 then 0x2034.
  emit32(0xF240 | (v >> 11 & 1) << 10 | v >> 12, (v >> 8 & 7) << 12 | rd << 8 | (v & 0xFF),
         "movw " + r(rd) + ", " + imm(v));
}

void Thumb::movt(int rd, std::uint16_t v) {
  emit32(0xF2C0 | (v >> 11 & 1) << 10 | v >> 12, (v >> 8 & 7) << 12 | rd << 8 | (v & 0xFF),
         "movt " + r(rd) + ", " + imm(v));
}

// MOVW clears the top half, so MOVT is needed only for a nonzero one and must come second. The
// sequence is thus 4 or 8 bytes long, depending on the value.
void Thumb::mov32(int rd, std::uint32_t value) {
  movw(rd, static_cast<std::uint16_t>(value));
  if ((value >> 16) != 0) movt(rd, static_cast<std::uint16_t>(value >> 16));
}

void Thumb::msr_basepri(int rn) { emit32(0xF380 | rn, 0x8811, "msr basepri, " + r(rn)); }
void Thumb::msr_primask(int rn) { emit32(0xF380 | rn, 0x8810, "msr primask, " + r(rn)); }

void Thumb::bl(Label l) {
  fixups_.push_back({Fix::bl, bytes_.size(), l});
  emit32(0xF000, 0xF800, "bl L" + std::to_string(l));
}

void Thumb::finish() {
  for (const Fixup& f : fixups_) {
    const long target = labels_.at(f.target);
    if (target < 0) throw std::logic_error("label L" + std::to_string(f.target) + " not placed");
    // Thumb branches count from the instruction's address plus 4, so a branch to itself has offset
    // -4 and B becomes 0xE7FE.
    const long offset = target - (static_cast<long>(f.at) + 4);
    auto patch = [&](std::size_t at, unsigned h) {
      bytes_[at] = static_cast<std::uint8_t>(h);
      bytes_[at + 1] = static_cast<std::uint8_t>(h >> 8);
    };
    const unsigned old = bytes_[f.at] | bytes_[f.at + 1] << 8;
    switch (f.kind) {
      case Fix::b:
        if (offset < -2048 || offset > 2046) throw std::logic_error("branch out of reach");
        patch(f.at, old | (static_cast<unsigned>(offset >> 1) & 0x7FF));
        break;
      case Fix::bcond:
        if (offset < -256 || offset > 254) throw std::logic_error("branch out of reach");
        patch(f.at, old | (static_cast<unsigned>(offset >> 1) & 0xFF));
        break;
      case Fix::cbz:
        // CBZ holds an unsigned offset. Even a target directly after it gives -2 and is refused.
        if (offset < 0 || offset > 126) throw std::logic_error("CBZ out of reach");
        // Bit 6 of the offset goes to bit 9 and bits 1 to 5 to bits 3 to 7: an offset of 66 turns
        // 0xB100 into 0xB308.
        patch(f.at, old | (static_cast<unsigned>(offset) >> 6 & 1) << 9 |
                        (static_cast<unsigned>(offset) >> 1 & 31) << 3);
        break;
      case Fix::bl: {
        if (offset < -(1L << 24) || offset >= (1L << 24)) throw std::logic_error("BL out of reach");
        const auto v = static_cast<std::uint32_t>(offset);
        const unsigned s = v >> 24 & 1, i1 = v >> 23 & 1, i2 = v >> 22 & 1;
        // J1 and J2 hold I1 and I2 inverted and then XORed with the sign, so both are 1 for near
        // targets. An offset of -4 gives 0xF7FF then 0xFFFE.
        const unsigned j1 = (i1 ^ 1u) ^ s, j2 = (i2 ^ 1u) ^ s;
        patch(f.at, 0xF000 | s << 10 | (v >> 12 & 0x3FF));
        patch(f.at + 2, 0xD000 | j1 << 13 | j2 << 11 | (v >> 1 & 0x7FF));
        break;
      }
    }
  }
  // Patches are ORed into the old halfword for the short branches, so resolving a fixup twice
  // could mix two offsets.
  fixups_.clear();
}

}  // namespace emu_diff
