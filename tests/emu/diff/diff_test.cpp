// The comparer's own parts: the encoder against the cross assembler, the generator's images,
// the first difference it names, and that it sees a difference that is there.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "compare.h"
#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/snapshot.h"
#include "generator.h"
#include "process.h"
#include "sim/world.h"
#include "thumb.h"

namespace {

using emu_diff::Shape;

// The bytes the cross assembler makes of source (the .text section alone).
std::optional<std::vector<std::uint8_t>> assemble(const std::string& source) {
  const auto src = proc::scratch("code.s"), obj = proc::scratch("code.o"),
             bin = proc::scratch("code.bin");
  proc::spit(src, ".syntax unified\n.thumb\n.text\n" + source);
  const proc::Result as =
      proc::run("/usr/bin/arm-none-eabi-as",
                {"-mcpu=cortex-m3", "-mthumb", "-o", obj.string(), src.string()});
  EXPECT_EQ(as.status, 0) << as.err;
  if (as.status != 0) return std::nullopt;
  const proc::Result copy = proc::run("/usr/bin/arm-none-eabi-objcopy",
                                      {"-O", "binary", "-j", ".text", obj.string(), bin.string()});
  EXPECT_EQ(copy.status, 0) << copy.err;
  if (copy.status != 0) return std::nullopt;
  const std::string bytes = proc::slurp(bin);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The first instruction whose bytes differ, with its source line.
void expect_same_code(const std::vector<std::uint8_t>& ours, const std::string& text) {
  const auto theirs = assemble(text);
  ASSERT_TRUE(theirs.has_value());
  if (ours == *theirs) return;
  std::size_t at = 0;
  while (at < ours.size() && at < theirs->size() && ours[at] == (*theirs)[at]) ++at;
  ADD_FAILURE() << "the encodings part at byte " << at << " of " << ours.size() << " (the "
                << theirs->size() << " of the assembler)\n"
                << text;
}

// Every form the encoder has, each with operands that set its fields apart.
TEST(ThumbEncoder, EveryFormMatchesTheCrossAssembler) {
  using emu_diff::Alu;
  emu_diff::Thumb t(0x0800'0000);
  const auto back = t.label(), ahead = t.label(), far = t.label();
  t.place(back);
  t.movs(3, 0xA5);
  t.cmp(6, 0x5A);
  t.adds(1, 200);
  t.subs(7, 3);
  t.adds3(1, 2, 3);
  t.subs3(4, 5, 6);
  t.lsls(2, 5, 17);
  t.lsrs(3, 6, 32);
  for (const Alu op : {Alu::and_, Alu::eor, Alu::adc, Alu::sbc, Alu::tst, Alu::cmp, Alu::cmn,
                       Alu::orr, Alu::bic, Alu::mvn}) {
    t.alu(op, 2, 5);
  }
  t.mov(9, 2);
  t.mov(3, 12);
  for (const auto s :
       {emu_diff::Thumb::Size::word, emu_diff::Thumb::Size::half, emu_diff::Thumb::Size::byte}) {
    t.ldr(s, 1, 4,
          s == emu_diff::Thumb::Size::word   ? 124
          : s == emu_diff::Thumb::Size::half ? 62
                                             : 31);
    t.str(s, 6, 3, s == emu_diff::Thumb::Size::byte ? 5 : 4);
  }
  t.ldr_sp(5, 1020);
  t.str_sp(2, 8);
  t.sub_sp(508);
  t.add_sp(16);
  t.push(0x95, true);
  t.pop(0x0C, false);
  t.push(0x01, false);
  t.pop(0x01, true);
  t.it(emu_diff::hi, "et");
  t.adds(2, 1);
  t.movs(4, 9);
  t.alu(Alu::cmp, 1, 2);
  t.it(emu_diff::lt, "tee");
  t.subs(1, 7);
  t.str(emu_diff::Thumb::Size::half, 1, 2, 6);
  t.lsls(3, 3, 4);
  t.alu(Alu::eor, 0, 7);
  t.cbz(3, ahead, false);
  t.cbz(5, ahead, true);
  t.nop();
  t.wfi();
  t.cpsid();
  t.cpsie();
  t.movw(9, 0xBEEF);
  t.movt(2, 0x8001);
  t.mov32(11, 0x1234'5678);
  t.msr_basepri(7);
  t.msr_primask(3);
  t.place(ahead);
  for (int c = emu_diff::eq; c < emu_diff::al; ++c) t.b(static_cast<emu_diff::Cond>(c), back);
  t.b(back);
  t.bl(far);
  t.bl(back);
  t.bx_lr();
  t.place(far);
  t.b(far);
  t.finish();
  expect_same_code(t.bytes(), t.text());
}

TEST(ThumbEncoder, GeneratedImagesMatchTheCrossAssembler) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    const auto bytes = emu_diff::seed_bytes(seed);
    const emu_diff::Generated g = emu_diff::generate(bytes.data(), bytes.size());
    expect_same_code(g.code, g.text);
  }
}

TEST(ThumbEncoder, RefusesWhatItCannotEncode) {
  emu_diff::Thumb t(0x0800'0000);
  EXPECT_THROW(t.movs(8, 1), std::logic_error);
  EXPECT_THROW(t.ldr(emu_diff::Thumb::Size::word, 0, 1, 2), std::logic_error);
  EXPECT_THROW(t.lsls(0, 1, 0), std::logic_error);
  const auto l = t.label();
  t.place(l);
  t.cbz(0, l, false);  // backwards
  EXPECT_THROW(t.finish(), std::logic_error);
  emu_diff::Thumb u(0x0800'0000);
  u.b(u.label());  // never placed
  EXPECT_THROW(u.finish(), std::logic_error);
}

// Each shape, asked for, is the image's first wait, runs without a fault, and is the wait
// the skipping claims to handle: some of its instructions are jumped over. A wait on a port's
// input is the exception: the line can change at any cycle (a fault window's end), so it runs
// instruction by instruction.
TEST(Generator, EveryShapeMakesARunningImageWhoseWaitIsSkipped) {
  for (int k = 0; k < static_cast<int>(Shape::count); ++k) {
    const Shape shape = static_cast<Shape>(k);
    SCOPED_TRACE(emu_diff::shape_name(shape));
    const auto bytes = emu_diff::shape_bytes(shape, 7);
    const emu_diff::Generated g = emu_diff::generate(bytes.data(), bytes.size());
    ASSERT_FALSE(g.shapes.empty());
    EXPECT_EQ(g.shapes.front(), shape) << g.description;
    EXPECT_FALSE(g.heads.empty());
    sim::WorldSettings settings;
    settings.faults = g.faults;
    sim::World world(settings);
    emu::BoardConfig config;
    config.world = &world;
    config.rx_flood = g.rx_flood;
    emu::Board board(g.image, config);
    EXPECT_EQ(board.run_until(g.run_ns), emu::Status::running) << board.report();
    if (shape == Shape::gpio_input) {
      EXPECT_EQ(board.skipped_instructions(), 0u) << g.description << "\n" << g.text;
    } else {
      EXPECT_GT(board.skipped_instructions(), 0u) << g.description << "\n" << g.text;
    }
  }
}

TEST(Generator, TheSameBytesMakeTheSameImage) {
  const auto bytes = emu_diff::seed_bytes(11);
  const emu_diff::Generated a = emu_diff::generate(bytes.data(), bytes.size());
  const emu_diff::Generated b = emu_diff::generate(bytes.data(), bytes.size());
  EXPECT_EQ(a.code, b.code);
  const auto other = emu_diff::seed_bytes(12);
  EXPECT_NE(emu_diff::generate(other.data(), other.size()).code, a.code);
  // No bytes at all still make an image.
  EXPECT_FALSE(emu_diff::generate(nullptr, 0).code.empty());
}

// ---- the first difference, in words ---------------------------------------------------------

emu::Snapshot base_state() {
  emu::Snapshot s;
  s.t = 12'500;
  s.instructions = 100;
  s.cycles = 100;
  s.regs[3] = 4;
  s.sram.assign(64, 0xA5);
  s.peripherals.push_back({"USART1", "SR", 0x4001'3800, 0xC0});
  s.peripherals.push_back({"USART1", "DR", 0x4001'3804, 0});
  return s;
}

struct Change {
  const char* name;
  void (*apply)(emu::Snapshot&);
  const char* message;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class FirstDifference : public testing::TestWithParam<Change> {};

TEST_P(FirstDifference, NamesWhatDiffersWithBothValuesAndTheTime) {
  const emu::Snapshot a = base_state();
  emu::Snapshot b = base_state();
  EXPECT_EQ(emu::first_difference(a, b), "");
  GetParam().apply(b);
  EXPECT_EQ(emu::first_difference(a, b), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FirstDifference,
    testing::Values(Change{"Register", [](emu::Snapshot& s) { s.regs[3] = 5; },
                           "r3 0x00000004 against 0x00000005 at 12.500 us"},
                    Change{"Basepri",
                           [](emu::Snapshot& s) { s.regs[emu::DebugAccess::basepri] = 0x40; },
                           "basepri 0x00000000 against 0x00000040 at 12.500 us"},
                    Change{"Instructions", [](emu::Snapshot& s) { s.instructions = 101; },
                           "instructions 100 against 101 at 12.500 us"},
                    Change{"Time", [](emu::Snapshot& s) { s.t = 2'000'000'001; },
                           "device time 12.500 us against 2.000000001 s"},
                    Change{"SramByte", [](emu::Snapshot& s) { s.sram[9] = 0x12; },
                           "SRAM word 0x20000008 0xA5A5A5A5 against 0xA5A512A5 at 12.500 us"},
                    Change{"Peripheral", [](emu::Snapshot& s) { s.peripherals[1].value = 0x41; },
                           "USART1 DR (0x40013804) 0x00000000 against 0x00000041 at 12.500 us"},
                    // The earlier field is named when several differ.
                    Change{"Several",
                           [](emu::Snapshot& s) {
                             s.sram[0] = 0;
                             s.regs[0] = 1;
                           },
                           "r0 0x00000000 against 0x00000001 at 12.500 us"}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// ---- the comparer sees differences that are there --------------------------------------------

emu_diff::Setup generated_setup(std::uint64_t seed) {
  const auto bytes = emu_diff::shape_bytes(Shape::cycle_counter, seed);
  emu_diff::Generated g = emu_diff::generate(bytes.data(), bytes.size());
  emu_diff::Setup s;
  s.image = std::move(g.image);
  s.checkpoints = {g.run_ns / 2, g.run_ns};
  return s;
}

TEST(Comparer, TheSameRunTwiceAgrees) {
  const emu_diff::Setup s = generated_setup(3);
  const emu_diff::Trace a = emu_diff::run(s, emu_diff::Way{});
  const emu_diff::Trace b = emu_diff::run(s, emu_diff::Way{});
  ASSERT_EQ(a.states.size(), 2u);
  EXPECT_FALSE(a.events.empty());
  EXPECT_EQ(emu_diff::compare(a, b, true), "");
}

// An image of code t (assembled at 0x08000008): the stack pointer and reset vector, then it.
emu::Image image_of(emu_diff::Thumb& t) {
  t.finish();
  emu::Image image;
  std::vector<std::uint8_t> bytes{0x00, 0x00, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08};
  bytes.insert(bytes.end(), t.bytes().begin(), t.bytes().end());
  const auto size = static_cast<std::uint32_t>(bytes.size());
  image.segments.push_back({0x0800'0000, 0x0800'0000, std::move(bytes), size});
  return image;
}

// Stores value in the first SRAM word, clears the register and stops in a loop.
emu::Image store_image(unsigned value) {
  emu_diff::Thumb t(0x0800'0000 + 8);
  t.mov32(4, 0x2000'0000);
  t.movs(1, value);
  t.str(emu_diff::Thumb::Size::word, 1, 4, 0);
  t.movs(1, 0);
  const auto self = t.label();
  t.place(self);
  t.b(self);
  return image_of(t);
}

TEST(Comparer, ABoardThatDiffersIsNamedAtItsFirstCheckpoint) {
  emu_diff::Setup s;
  s.checkpoints = {10'000, 20'000};
  s.image = store_image(5);
  const emu_diff::Trace a = emu_diff::run(s, emu_diff::Way{});
  s.image = store_image(6);
  const emu_diff::Trace b = emu_diff::run(s, emu_diff::Way{});
  EXPECT_EQ(emu_diff::compare(a, b, false),
            "state at checkpoint 1: SRAM word 0x20000000 0x00000005 against 0x00000006 at "
            "10.000 us");
}

TEST(Comparer, AnExceptionOneCycleLaterIsNamedWithBothTimes) {
  emu_diff::Trace a, b;
  a.exceptions = {{emu::ExceptionEvent::Kind::entry, 15, 125'000}};
  b.exceptions = {{emu::ExceptionEvent::Kind::entry, 15, 125'125}};
  EXPECT_EQ(emu_diff::compare(a, b, false),
            "exception event 1: entry of exception 15 at 125.000 us against entry of exception "
            "15 at 125.125 us");
  b.exceptions.clear();
  EXPECT_NE(emu_diff::compare(a, b, false).find("1 against 0 exception events"), std::string::npos);
}

TEST(Comparer, StopsCountOnlyWhenAskedFor) {
  emu_diff::Trace a, b;
  a.stops.push_back({{emu::DebugEvent::Kind::breakpoint}, 4'000, 32, 0x0800'0200});
  b.stops.push_back({{emu::DebugEvent::Kind::breakpoint}, 126'000, 1008, 0x0800'0200});
  EXPECT_EQ(emu_diff::compare(a, b, false), "");
  EXPECT_NE(emu_diff::compare(a, b, true).find("debugger stop 1: breakpoint"), std::string::npos);
}

TEST(Comparer, SlicesAndItInstructionsAreWhereTheySay) {
  for (const sim::Nanos t : emu_diff::fixed_slices(10, 35)) EXPECT_EQ(t % 10, 0u);
  EXPECT_EQ(emu_diff::fixed_slices(10, 35).size(), 3u);
  const auto r = emu_diff::random_slices(5, 20, 1000);
  EXPECT_EQ(r.size(), 20u);
  for (const sim::Nanos t : r) EXPECT_TRUE(t > 0 && t < 1000) << t;
  EXPECT_EQ(r, emu_diff::random_slices(5, 20, 1000));
  // An IT instruction found where it is, and not the hints that share its first byte.
  emu::Image image;
  image.segments.push_back({0x0800'0000, 0x0800'0000, {0x00, 0xBF, 0x18, 0xBF, 0x30, 0xBF}, 6});
  EXPECT_EQ(emu_diff::it_instructions(image), std::vector<std::uint32_t>{0x0800'0002});
}

}  // namespace

// ---- what the comparer found beyond the known faults ---------------------------------------

// A cycle counter enabled (CYCCNTENA) while DEMCR.TRCENA is clear does not count; the image
// reads it, waits, sets TRCENA and reads it again. A debugger's read of the board in the wait
// must not change the second value.
emu::Image stopped_counter_image() {
  emu_diff::Thumb t(0x0800'0000 + 8);
  t.mov32(0, 0xE000'EDFC);  // DEMCR
  t.movs(1, 0);
  t.str(emu_diff::Thumb::Size::word, 1, 0, 0);
  t.mov32(2, 0xE000'1000);  // DWT_CTRL, CYCCNT at 4
  t.movs(1, 1);
  t.str(emu_diff::Thumb::Size::word, 1, 2, 0);
  t.ldr(emu_diff::Thumb::Size::word, 3, 2, 4);
  for (int i = 0; i < 100; ++i) t.nop();
  t.mov32(1, 1u << 24);
  t.str(emu_diff::Thumb::Size::word, 1, 0, 0);
  t.ldr(emu_diff::Thumb::Size::word, 3, 2, 4);
  t.mov32(4, 0x2000'0000);
  t.str(emu_diff::Thumb::Size::word, 3, 4, 0);
  const auto self = t.label();
  t.place(self);
  t.b(self);
  return image_of(t);
}

TEST(DebuggerReads, OfAStoppedCycleCounterChangeNothingTheImageSees) {
  emu_diff::Setup s;
  s.image = stopped_counter_image();
  s.checkpoints = {100'000};
  emu_diff::Way read;
  read.slice_ends = {5'000};  // inside the NOPs (at 8 MHz, 40 cycles in)
  read.read_at_slice_ends = true;
  const emu_diff::Trace a = emu_diff::run(s, emu_diff::Way{});
  const emu_diff::Trace b = emu_diff::run(s, read);
  ASSERT_EQ(a.states.size(), 1u);
  EXPECT_NE(a.states[0].sram[0], 0xA5);  // the value was stored
  EXPECT_EQ(emu_diff::compare(a, b, false), "");
}
