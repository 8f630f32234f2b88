// The emulated board gives the same run however it is run: every instruction through the CPU
// engine or with busy waits jumped over, in one run_until or cut into many slices, with
// breakpoints set or not. Each image here holds a wait of a shape that once came out
// differently; the whole state it could change is compared at the end of the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/elf_image.h"
#include "run.h"
#include "sim/world.h"

namespace {

using emu_test::load_image;
using emu_test::symbol;

// What a run leaves that the image, or a debugger, could see.
struct State {
  std::vector<std::uint32_t> regs;  // r0-r12, SP, LR, PC, xPSR
  std::vector<std::uint32_t> sram;  // the words the image keeps its results in
  std::uint32_t cyccnt = 0;
  std::uint64_t instructions = 0, cycles = 0;
  // Each exception entry and return: (kind, number, time).
  std::vector<std::tuple<int, int, sim::Nanos>> exceptions;
  std::vector<std::uint64_t> hits;  // the cycle counts at which each breakpoint stop came
  bool operator==(const State&) const = default;
};

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

void PrintTo(const State& s, std::ostream* os) {
  *os << "instructions " << s.instructions << ", cycles " << s.cycles << ", CYCCNT " << s.cyccnt
      << ", " << s.exceptions.size() << " exception events, " << s.hits.size() << " hits\n  regs";
  for (const std::uint32_t r : s.regs) *os << ' ' << hex(r);
  *os << "\n  sram";
  for (const std::uint32_t w : s.sram) *os << ' ' << hex(w);
  if (!s.hits.empty()) *os << "\n  first hits " << s.hits[0];
  for (std::size_t k = 1; k < std::min<std::size_t>(s.hits.size(), 8); ++k) *os << ' ' << s.hits[k];
}

// How an image is run.
struct Mode {
  bool skip = true;
  sim::Nanos slice = 0;  // 0: one run_until to the end; else run_until at every multiple
  const char* name = "";
};

struct Case {
  const char* image;
  sim::Nanos until;
  std::uint32_t sram_from = 0x2000'0000;  // the words compared
  std::uint32_t sram_words = 4;
  std::vector<sim::FaultWindow> faults = {};
  const char* breakpoint = nullptr;  // a symbol: a breakpoint there
};

State run(const Case& c, const Mode& mode) {
  const emu::Image image = load_image(c.image);
  sim::WorldSettings settings;
  settings.faults = c.faults;
  sim::World world(settings);
  State s;
  emu::BoardConfig config;
  config.world = &world;
  config.skip_busy_waits = mode.skip;
  config.on_exception = [&s](const emu::ExceptionEvent& e) {
    s.exceptions.emplace_back(static_cast<int>(e.kind), e.number, e.t);
  };
  emu::Board board(image, config);
  emu::DebugAccess& debug = board.debug();
  if (c.breakpoint != nullptr) {
    EXPECT_EQ(debug.add_breakpoint(symbol(image, c.breakpoint)), "");
  }
  const auto to = [&](sim::Nanos t) {
    for (;;) {
      const emu::Status status = board.run_until(t);
      EXPECT_EQ(status, emu::Status::running) << board.report();
      const emu::DebugEvent e = debug.take_event();
      if (status != emu::Status::running || e.kind == emu::DebugEvent::Kind::none) return;
      s.hits.push_back(board.cycles());
      debug.resume();
    }
  };
  if (mode.slice != 0) {
    for (sim::Nanos t = mode.slice; t < c.until; t += mode.slice) to(t);
  }
  to(c.until);
  for (int n = 0; n <= emu::DebugAccess::xpsr; ++n) s.regs.push_back(debug.reg(n));
  for (std::uint32_t k = 0; k < c.sram_words; ++k) {
    std::uint8_t b[4] = {};
    debug.read(c.sram_from + 4 * k, b, 4);
    s.sram.push_back(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
  }
  std::uint8_t w[4] = {};
  debug.read(0xE000'1004, w, 4);  // DWT_CYCCNT
  s.cyccnt = w[0] | w[1] << 8 | w[2] << 16 | static_cast<std::uint32_t>(w[3]) << 24;
  s.instructions = board.instructions();
  s.cycles = board.cycles();
  return s;
}

void PrintTo(const Case& s, std::ostream* os) { *os << s.image; }

// The run with every instruction in one piece is the reference; the others must end with
// exactly its state.
class SameRunEveryWay : public testing::TestWithParam<Case> {};

TEST_P(SameRunEveryWay, SkippingSlicingAndBreakpointsChangeNothing) {
  const Case& c = GetParam();
  const State reference = run(c, Mode{false, 0, "every instruction, one piece"});
  // A cut at every cycle (125 ns at 8 MHz), and slices of 437 ns (three or four cycles): cuts
  // fall on every kind of instruction, inside IT blocks, inside jumped waits and on events.
  for (const Mode& mode : {Mode{true, 0, "skipping, one piece"},
                           Mode{false, 125, "every instruction, a cut at every cycle"},
                           Mode{true, 125, "skipping, a cut at every cycle"},
                           Mode{true, 437, "skipping, 437 ns slices"},
                           Mode{true, 100'003, "skipping, 100 us slices"}}) {
    SCOPED_TRACE(mode.name);
    EXPECT_EQ(run(c, mode), reference);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, SameRunEveryWay,
    testing::Values(Case{.image = "itcut", .until = 5 * sim::ns_per_ms},
                    Case{.image = "overlap", .until = 3 * sim::ns_per_ms, .sram_words = 10},
                    Case{.image = "walk", .until = sim::ns_per_ms, .sram_words = 200},
                    Case{.image = "stopped", .until = sim::ns_per_ms},
                    Case{.image = "outstore", .until = sim::ns_per_ms, .sram_words = 1},
                    Case{.image = "wfitick", .until = sim::ns_per_ms, .sram_words = 1},
                    Case{.image = "sdawait",
                         .until = 4 * sim::ns_per_ms,
                         .faults = {{sim::FaultKind::stuck_sda, sim::ns_per_ms,
                                     3 * sim::ns_per_ms}}},
                    Case{.image = "bpwait", .until = sim::ns_per_ms, .breakpoint = "inwait"},
                    Case{.image = "bpwait", .until = sim::ns_per_ms, .breakpoint = "waithead"},
                    Case{.image = "itcut", .until = 5 * sim::ns_per_ms, .breakpoint = "inblock"}),
    [](const testing::TestParamInfo<Case>& info) {
      const Case& c = info.param;
      std::string name = c.image;
      if (c.breakpoint != nullptr) name += std::string("_break_") + c.breakpoint;
      return name;
    });

// A reset taken while the core stands inside an IT block starts the reset handler outside
// any block: its first instructions all run (itcut's reset handler loads DEMCR's address into
// r0, then 1 << 24 into r1).
TEST(SameRunEveryWay, AResetInsideAnItBlockLeavesNoBlockBehind) {
  const emu::Image image = load_image("itcut");
  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  emu::Board board(image, config);
  emu::DebugAccess& debug = board.debug();
  ASSERT_EQ(debug.add_breakpoint(symbol(image, "inblock")), "");
  ASSERT_EQ(board.run_until(sim::ns_per_ms), emu::Status::running) << board.report();
  ASSERT_EQ(debug.take_event().kind, emu::DebugEvent::Kind::breakpoint);
  debug.remove_all_points();
  debug.reset();
  const std::uint64_t before = board.instructions();
  for (int k = 0; k < 2; ++k) {
    debug.step();
    ASSERT_EQ(board.run_until(sim::ns_per_ms), emu::Status::running) << board.report();
    EXPECT_EQ(debug.take_event().kind, emu::DebugEvent::Kind::step);
  }
  EXPECT_EQ(board.instructions(), before + 2);
  EXPECT_EQ(debug.reg(0), 0xE000'EDFCu);
  EXPECT_EQ(debug.reg(1), 1u << 24);
  EXPECT_EQ(debug.reg(emu::DebugAccess::pc), symbol(image, "reset") + 6);
}

}  // namespace
