// The emulated core driven in-process with small images of the test's own.
#include "emu/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "emu/elf_image.h"
#include "run.h"
#include "sim/world.h"

namespace {

using emu_test::image_path;
using emu_test::load_image;
using emu_test::symbol;
using Kind = emu::ExceptionEvent::Kind;

// A board on a default world with the exceptions it takes recorded.
struct Bench {
  explicit Bench(const std::string& name) : image(load_image(name)) {
    emu::BoardConfig config;
    config.world = &world;
    config.on_exception = [this](const emu::ExceptionEvent& e) { seen.push_back(e); };
    board.emplace(image, config);
  }
  emu::Image image;
  sim::World world;
  std::vector<emu::ExceptionEvent> seen;
  std::optional<emu::Board> board;
};

TEST(EmulatedCore, SysTickIsPreemptedByTheI2cEventInterruptAndBothReturnInOrder) {
  Bench b("nested");
  ASSERT_EQ(b.board->run_until(2 * sim::ns_per_ms), emu::Status::running) << b.board->report();

  const int systick = 15, i2c2_ev = 16 + 33;
  std::vector<std::pair<Kind, int>> order;
  for (const auto& e : b.seen) order.emplace_back(e.kind, e.number);
  const std::vector<std::pair<Kind, int>> expected{
      {Kind::entry, systick}, {Kind::entry, i2c2_ev}, {Kind::exit, i2c2_ev}, {Kind::exit, systick}};
  EXPECT_EQ(order, expected);

  // The tick comes 1000 core cycles (HSI, 8 MHz) after SysTick starts: 125 us and the few
  // instructions before it.
  ASSERT_EQ(b.seen.size(), 4u);
  EXPECT_GE(b.seen[0].t, 125'000u);
  EXPECT_LT(b.seen[0].t, 130'000u);
  // Entry and return each take their 12 cycles (1.5 us) on top of the handlers' instructions.
  EXPECT_GE(b.seen[1].t - b.seen[0].t, 1'500u);
  EXPECT_GE(b.seen[3].t - b.seen[2].t, 1'500u);
}

TEST(EmulatedCore, ExceptionPendedInsideAnItBlockWaitsForItsEnd) {
  Bench b("itblock");
  ASSERT_EQ(b.board->run_until(sim::ns_per_ms), emu::Status::running) << b.board->report();
  ASSERT_EQ(b.seen.size(), 2u);
  EXPECT_EQ(b.seen[0].kind, Kind::entry);
  EXPECT_EQ(b.seen[0].number, 15);
  EXPECT_EQ(b.seen[1].kind, Kind::exit);
}

TEST(EmulatedI2c, WithPosAnAckClearedWhileAddrHoldsTheBusNacksOnlyTheSecondByte) {
  const emu::Image image = load_image("twobytes");
  const std::string events_path = emu_test::temp_path("twobytes.jsonl");
  {
    std::string error;
    auto events = sim::EventLog::open(events_path, error);
    ASSERT_TRUE(events) << error;
    sim::World world(sim::WorldSettings{}, std::move(events));
    emu::BoardConfig config;
    config.world = &world;
    emu::Board board(image, config);
    ASSERT_EQ(board.run_until(sim::ns_per_ms), emu::Status::running) << board.report();
  }
  const std::string log = emu_test::read_file(events_path);
  std::remove(events_path.c_str());
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"("ops":\["START","0x77 R ACK","0x[0-9A-F]{2} ACK","0x[0-9A-F]{2} NACK","STOP"\])")))
      << log;
}

TEST(EmulatedCore, UndefinedInstructionStopsWithAFaultAtItsAddress) {
  Bench b("fault");
  EXPECT_EQ(b.board->run_until(sim::ns_per_ms), emu::Status::fault);
  const std::string& report = b.board->report();
  EXPECT_NE(report.find("undefined instruction"), std::string::npos) << report;
  char pc[32];
  std::snprintf(pc, sizeof pc, "PC 0x%08X", symbol(b.image, "reset") + 2);
  EXPECT_NE(report.find(pc), std::string::npos) << report;
  EXPECT_NE(report.find("CFSR 0x00010000"), std::string::npos) << report;  // UNDEFINSTR
}

// BX to an address with bit 0 clear leaves Thumb state, which the core cannot execute in:
// INVSTATE at the target, whatever instruction lies there.
TEST(EmulatedCore, BranchToAnEvenAddressIsAnInvalidStateNotAnUndefinedInstruction) {
  Bench b("even");
  EXPECT_EQ(b.board->run_until(sim::ns_per_ms), emu::Status::fault);
  const std::string& report = b.board->report();
  EXPECT_NE(report.find("INVSTATE"), std::string::npos) << report;
  EXPECT_EQ(report.find("undefined instruction"), std::string::npos) << report;
  char pc[32];
  std::snprintf(pc, sizeof pc, "PC 0x%08X", symbol(b.image, "landing"));
  EXPECT_NE(report.find(pc), std::string::npos) << report;
  EXPECT_NE(report.find("CFSR 0x00020000 HFSR 0x40000000"), std::string::npos) << report;
}

struct Strict {
  const char* image;
  const char* words[3];  // what the report must name
};

void PrintTo(const Strict& c, std::ostream* os) { *os << c.image; }

class StrictBoard : public testing::TestWithParam<Strict> {};

TEST_P(StrictBoard, StopsOnWhatNoModelCovers) {
  Bench b(GetParam().image);
  EXPECT_EQ(b.board->run_until(sim::ns_per_ms), emu::Status::finding);
  for (const char* word : GetParam().words) {
    EXPECT_NE(b.board->report().find(word), std::string::npos) << b.board->report();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, StrictBoard,
    testing::Values(
        Strict{"stray", {"read", "0x40007400", "no model covers"}},
        Strict{"badbit", {"write of 0x00000080", "I2C2 CR1", "0x00000080 are not modelled"}},
        Strict{"bytewrite", {"1-byte write", "NVIC_ICER", "byte writes to this register"}}),
    [](const testing::TestParamInfo<Strict>& info) { return std::string(info.param.image); });

}  // namespace

namespace {

// A run of a waits image: what the image could see of time and its own state.
struct WaitsRun {
  std::vector<std::pair<int, sim::Nanos>> exceptions;  // number and time of each entry
  std::uint64_t instructions = 0, cycles = 0, skipped = 0, repeated = 0;
};

WaitsRun run_waits(bool skip, const char* name, sim::Nanos until, double rx_flood) {
  const emu::Image image = load_image(name);
  sim::World world;
  WaitsRun r;
  emu::BoardConfig config;
  config.world = &world;
  config.skip_busy_waits = skip;
  config.rx_flood = rx_flood;
  config.on_exception = [&r](const emu::ExceptionEvent& e) {
    if (e.kind != Kind::exit) r.exceptions.emplace_back(e.number, e.t);
  };
  emu::Board board(image, config);
  EXPECT_EQ(board.run_until(until), emu::Status::running) << board.report();
  r.instructions = board.instructions();
  r.cycles = board.cycles();
  r.skipped = board.skipped_instructions();
  r.repeated = board.repeated_instructions();
  return r;
}

// An image run with every instruction executed, then with waits and repetitions jumped over:
// the second ends with the instructions, cycles and exception times of the first.
struct BothRuns {
  WaitsRun reference, skipped;
};

BothRuns run_both(const char* name, sim::Nanos until, double rx_flood = 0) {
  SCOPED_TRACE(name);
  BothRuns runs{run_waits(false, name, until, rx_flood), run_waits(true, name, until, rx_flood)};
  EXPECT_EQ(runs.skipped.instructions, runs.reference.instructions);
  EXPECT_EQ(runs.skipped.cycles, runs.reference.cycles);
  EXPECT_EQ(runs.skipped.exceptions, runs.reference.exceptions);
  return runs;
}

// Of the exceptions pending together, the one with the lowest priority byte goes first (group,
// then subpriority), and of equal bytes the one with the lowest number; the rest follow by tail
// chaining. The image pends SysTick and I2C2's two interrupts under PRIMASK three times.
TEST(ExceptionOrder, PendingTogetherTheyAreTakenByPriorityThenNumber) {
  const WaitsRun run = run_waits(true, "pendorder", sim::ns_per_ms, 0);
  std::vector<int> numbers;
  for (const auto& [number, at] : run.exceptions) numbers.push_back(number);
  EXPECT_EQ(numbers, (std::vector<int>{15, 49, 50, 50, 49, 15, 50, 49, 15}));
}

TEST(BusyWaitSkipping, JumpsOverWaitsOfEveryShapeAndChangesNothingTheImageCanSee) {
  const BothRuns runs = run_both("waits", 50 * sim::ns_per_ms);
  const WaitsRun& reference = runs.reference;
  EXPECT_EQ(reference.skipped, 0u);
  // The image reaches its final sleep: fewer instructions than cycles; a tick every 1000
  // cycles at 8 MHz from the first after 1000 cycles and the set-up.
  EXPECT_LT(reference.instructions + 100'000, reference.cycles);
  EXPECT_EQ(reference.exceptions.size(), 399u);
  // Most of the waiting is jumped over.
  EXPECT_GT(runs.skipped.skipped, reference.instructions / 2);
}

TEST(RepetitionSkipping, JumpsOverRepeatingTickPeriodsAndChangesNothingTheImageCanSee) {
  const BothRuns runs = run_both("repeats", 100 * sim::ns_per_ms);
  const WaitsRun& reference = runs.reference;
  EXPECT_EQ(reference.skipped, 0u);
  // The image waits 300, then about 150, then 100 tick periods of 1000 cycles (at 8 MHz),
  // runs its final loop and sleeps: 100 ms hold 799 ticks after the first at 1000 cycles.
  EXPECT_LT(reference.instructions + 100'000, reference.cycles);
  EXPECT_EQ(reference.exceptions.size(), 799u);
  // The two delays that write no peripheral are jumped over mostly in whole repetitions;
  // the one that writes SysTick every period is not.
  EXPECT_GT(runs.skipped.repeated, reference.instructions / 2);
}

// The idle wait under a full RX flood, a byte every 695 cycles and a tick every 1390: in
// rxflood the received byte is unused once the buffer is full, and stretches of the wait are
// jumped over whole; rxdecide counts the bytes equal to 0x5A, a decision on data that differs
// from one stretch to the next. Both end as a run without skipping does.
TEST(RepetitionSkipping, UnderAnRxFloodJumpsOnlyWhatTheReceivedBytesCannotChange) {
  const sim::Nanos until = 600 * sim::ns_per_ms;
  for (const char* name : {"rxflood", "rxdecide"}) {
    SCOPED_TRACE(name);
    const BothRuns runs = run_both(name, until, 1);
    const WaitsRun& reference = runs.reference;
    // 600 ms at 8 MHz (4.8 million cycles): a tick every 1390 cycles from the set-up on, a
    // byte every 695 from reset; the last few while the image sleeps.
    const auto count = [&reference](int number) {
      return std::count_if(reference.exceptions.begin(), reference.exceptions.end(),
                           [number](const auto& e) { return e.first == number; });
    };
    EXPECT_EQ(count(15), 3453);
    EXPECT_EQ(count(16 + 37), 6906);
    EXPECT_LT(reference.instructions + 100'000, reference.cycles);
    if (std::string(name) == "rxflood") {
      EXPECT_GT(runs.skipped.repeated, reference.instructions / 2);
    }
  }
}

}  // namespace
