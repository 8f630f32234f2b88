// baro-emu's command line: usage errors, bad images, and the exit statuses of a faulting or
// stray image; and the run loop behind it, in-process.
#include "emu/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/board.h"
#include "run.h"
#include "sim/world.h"

namespace {

using emu_test::image_path;
using emu_test::lines;
using emu_test::run;

struct BadCall {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // characters gtest accepts there.
  const char* name;
  std::vector<std::string> args;
  const char* says;  // part of the one error line
};

// gtest finds this by argument-dependent lookup, so it must stay in BadCall's namespace; without
// it a failing case is printed as raw bytes.
void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

class BaroEmuUsage : public testing::TestWithParam<BadCall> {};

// Runs baro-emu once for each BadCall, after swapping the placeholder arguments for real paths,
// and checks the status, the silent stdout and the single line on stderr.
TEST_P(BaroEmuUsage, ExitsTwoWithOneLineNamingTheProblem) {
  std::vector<std::string> args = GetParam().args;
  // Placeholders are resolved here and not in the table because the files have to be written while
  // the test runs. The loop works on a copy, as the parameter itself is const.
  for (std::string& a : args) {
    if (a == "TEXT") {
      a = emu_test::temp_path("notes.txt");
      std::ofstream(a) << "not an image\n";
    } else if (a == "WORLD") {
      a = emu_test::temp_path("world.csv");
      std::ofstream(a) << "time_s,temperature_c,pressure_pa\n0,20,100000\n1,20,120000\n";
    } else if (a == "DIR") {
      a = testing::TempDir();
    } else if (a.starts_with("IMAGE:")) {
      // Drops the six characters of the prefix: IMAGE:nested becomes the path of the image named
      // nested.
      a = image_path(a.substr(6));
    }
  }
  const emu_test::Run r = run(BARO_EMU, args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(r.err.starts_with("baro-emu: ")) << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
}

// The option cases also name one of the test images, so that the option is the one thing to
// complain about. The later cases have no bad option and fail on the file itself.
INSTANTIATE_TEST_SUITE_P(
    Calls, BaroEmuUsage,
    testing::Values(
        BadCall{"UnknownOption", {"--bogus", "IMAGE:nested"}, "--bogus"},
        BadCall{"FloodAboveOne", {"--rx-flood", "2", "IMAGE:nested"}, "--rx-flood"},
        BadCall{"FloodNotANumber", {"--rx-flood", "lots", "IMAGE:nested"}, "--rx-flood"},
        BadCall{"UnknownBoot", {"--boot", "rom", "IMAGE:nested"}, "--boot: 'rom'"},
        BadCall{"WorldOutOfRange",
                {"--world", "WORLD", "IMAGE:nested"},
                "world.csv' line 3: pressure_pa '120000' is out of range"},
        BadCall{"MissingFile", {"--seconds", "1", "/nonexistent/baro.elf"}, "not a readable file"},
        BadCall{"Directory", {"DIR"}, "not a readable file"},
        BadCall{"TextFile", {"TEXT"}, "not an ELF file"},
        BadCall{"HostProgram", {BARO_SIM}, "not a 32-bit little-endian ARM ELF"},
        BadCall{"SegmentOutsideMemory", {"IMAGE:outside"}, "outside flash"}),
    [](const testing::TestParamInfo<BadCall>& info) { return std::string(info.param.name); });

TEST(BaroEmu, HelpListsItsOwnOptions) {
  const emu_test::Run r = run(BARO_EMU, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--rx-flood"), std::string::npos);
  EXPECT_NE(r.out.find("--boot"), std::string::npos);
  EXPECT_NE(r.out.find("--fault"), std::string::npos);
}

TEST(BaroEmu, FaultingImageExitsThreeWithTheFaultAndRegisters) {
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "1", image_path("fault")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  // The addresses are matched by their leading digits only, so a rebuilt image whose code or stack
  // moves a little still passes.
  for (const char* word :
       {"undefined instruction", "PC 0x0800", "LR 0x", "SP 0x2001", "last console line"}) {
    EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
  }
}

// Started with --boot go, the chip still has the boot loader's memory at address zero. An image
// that leaves VTOR alone therefore takes its exceptions through the loader's table, and the run
// ends as a finding, not as a fault.
TEST(BaroEmu, ImageRelyingOnAddressZeroStartedByTheBootLoaderExitsFour) {
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "1", "--boot", "go", image_path("nested")});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  for (const char* word : {"baro-emu: finding: instruction fetch from 0x1FFFF",
                           "boot loader's table", "must set VTOR"}) {
    EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
  }
}

// A stray access has its own status: 4, where the undefined instruction above gives 3.
TEST(BaroEmu, StrayAccessExitsFourWithAddressAndPc) {
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "1", image_path("stray")});
  EXPECT_EQ(r.status, 4);
  for (const char* word : {"0x40007400", "read", "at PC 0x0800"}) {
    EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
  }
}

// Both reports are warnings: the run goes on to its end and keeps status 0, unlike the findings
// that end a run with 4.
TEST(BaroEmu, ReportsAWrongBaudAndATooFastBusAndStillSends) {
  // Ten milliseconds are enough for the one character: at 12800 baud a ten-bit frame takes about
  // 0.78 ms.
  const emu_test::Run r = run(BARO_EMU, {"--seconds", "0.01", image_path("wrongclock")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A");  // at the wrong rate, but it goes out
  const std::vector<std::string> said = lines(r.err);
  ASSERT_EQ(said.size(), 2u) << r.err;
  // 12800 is a ninth of 115200, so the rate is off by 8/9, or 88.9 %.
  EXPECT_NE(said[0].find("USART1 runs at 12800 baud, 88.9 % off 115200"), std::string::npos)
      << r.err;
  EXPECT_NE(said[1].find("I2C2 bus rate 400000 Hz is above 100 kHz"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Output that cannot be written is not a run that went well: status 1 and a line that says so.
TEST(BaroEmuOutput, AnEventLogThatCannotBeWrittenIsReported) {
  // On Linux /dev/full opens normally and then fails each write as if the disk were full, so the
  // test reaches the write error and not an open error.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const emu_test::Run r =
      emu_test::run(BARO_EMU, {"--seconds", "1.5", "--events", "/dev/full", BARO_FIRMWARE_ELF});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("writing the event log /dev/full failed"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Temperatura"), std::string::npos) << "the console stream still runs";
}

}  // namespace

namespace {

// The run loop driven in-process, with participants that do what a test tells them and write
// down what the runner asked of them. The board is the chip in its ROM boot loader with
// nothing to do (its device time passes at once), or an image that faults.

struct Poll {
  // The board's device time at the call, not wall time.
  sim::Nanos now;
  int wait_ms;
  emu::RunState state;
};

// Plays a participant from the counters and flags below, which a test sets before run(), and logs
// each call with the board's time. It only refers to the runner and the board, so both must
// outlive it.
class Scripted final : public emu::Participant {
 public:
  Scripted(const emu::Runner& runner, emu::Board& board) : runner_(runner), board_(board) {}

  // Counted down inside poll(), so a value of 3 holds the board after the first two polls and
  // frees it at the third.
  int hold_polls = 0;               // holds the board for its first polls
  // Negative means it never asks.
  int end_after_polls = -1;         // asks for the end once it was polled this often
  int linger_polls = 0;             // polls it wants once the run is over
  sim::Nanos every = sim::forever;  // the longest slice it lets pass
  bool feeds = false;
  bool listening = false;
  std::vector<std::uint8_t> input;  // given to the RX line at the first poll
  // Shared by several participants to record the order of their finish() calls; null when a test
  // does not care.
  std::vector<std::string>* finished = nullptr;
  std::string name;

  std::vector<Poll> polls, waits;
  std::vector<sim::Nanos> ran_at;
  std::vector<bool> loader_waiting;  // at each wait for input
  // Empty until ended() is called, which lingers() uses to tell whether the run is over.
  std::optional<std::pair<emu::Status, bool>> ended_with;

  bool poll(int wait_ms) override {
    // Logged before the counters change, so the entry shows the state the runner was in when it
    // made the call.
    polls.push_back({board_.now(), wait_ms, runner_.state()});
    if (hold_polls > 0) --hold_polls;
    if (runner_.state() == emu::RunState::over && linger_polls > 0) --linger_polls;
    // The input goes in once, and only that poll returns true.
    if (polls.size() == 1 && !input.empty()) {
      board_.usart1_input(input.data(), input.size(), 115200);
      return true;
    }
    return false;
  }
  bool listens() const override { return listening; }
  void ran(emu::Status) override { ran_at.push_back(board_.now()); }
  sim::Nanos next_poll(sim::Nanos now) const override {
    // forever is passed on as it is: adding now to it would no longer give the value that stands
    // for no limit.
    return every == sim::forever ? sim::forever : now + every;
  }
  bool holds() const override { return hold_polls > 0; }
  bool feeds_input() const override { return feeds; }
  void wait_input(int ms) override {
    waits.push_back({board_.now(), ms, runner_.state()});
    loader_waiting.push_back(board_.waiting_for_input());
    // Wall time passes, as in a wait on a terminal nobody writes to.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool ends_run() const override {
    return end_after_polls >= 0 && polls.size() >= static_cast<std::size_t>(end_after_polls);
  }
  void ended(emu::Status status, bool reached_end) override {
    ended_with = std::make_pair(status, reached_end);
  }
  // Stays false before ended(), so a linger count set up front does not affect the run itself.
  bool lingers() const override { return ended_with && linger_polls > 0; }
  void finish() override {
    if (finished != nullptr) finished->push_back(name);
  }

 private:
  const emu::Runner& runner_;
  emu::Board& board_;
};

// The chip in its ROM boot loader, its answers kept.
struct Loader {
  // The board is built last, once the config points at this object's world and answers. Those
  // pointers make a Loader unfit to be copied or moved.
  Loader() {
    emu::BoardConfig config;
    config.world = &world;
    config.boot = emu::Boot::loader;
    config.usart1_rx_line = true;
    config.usart1_loader = [this](std::uint8_t b) { answers.push_back(b); };
    board.emplace(emu::Image{}, config);
  }
  sim::World world;
  std::vector<std::uint8_t> answers;
  // Declared after world and answers so that it is destroyed before them, as it refers to both.
  std::optional<emu::Board> board;
};

constexpr sim::Nanos ms = sim::ns_per_ms;

TEST(Runner, AHeldBoardKeepsItsTimeWhileTheOthersAreServedAndTheHolderWaitsForItsInput) {
  // The holder waits long when it alone listens, briefly when another listens too.
  for (const bool other_listens : {false, true}) {
    Loader l;
    // The settings are the device time at which the run ends and whether it is paced in real time.
    emu::Runner runner(*l.board, {20 * ms, false});
    Scripted holder(runner, *l.board), other(runner, *l.board);
    holder.hold_polls = 3;
    holder.listening = true;
    other.listening = other_listens;
    runner.add(holder);
    runner.add(other);
    EXPECT_EQ(runner.run(), emu::Status::running);
    // Held at its first two polls, let go at the third.
    ASSERT_EQ(holder.polls.size(), 3u);
    ASSERT_EQ(other.polls.size(), 3u);
    const int wait_ms = other_listens ? emu::Runner::shared_wait_ms : emu::Runner::hold_wait_ms;
    // The third poll still gets the holder's wait, because the hold is dropped only inside that
    // poll.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(holder.polls[i].now, 0u) << i;
      EXPECT_EQ(holder.polls[i].wait_ms, wait_ms) << i;
      EXPECT_EQ(other.polls[i].wait_ms, 0) << "only the holder waits";
    }
    EXPECT_EQ(holder.polls[1].state, emu::RunState::held);
    EXPECT_EQ(holder.polls[2].state, emu::RunState::held);
    // Let go, the board runs in one slice to the end.
    EXPECT_EQ(holder.ran_at, std::vector<sim::Nanos>{20 * ms});
    EXPECT_EQ(other.ran_at, holder.ran_at);
    EXPECT_EQ(holder.ended_with, std::make_pair(emu::Status::running, true));
    EXPECT_EQ(runner.state(), emu::RunState::over);
  }
}

// Each case lists the device times at which slices must end. An ask is counted from the slice's
// start and cut at the run's end: every 3 ms up to 20 ms gives 18, then 20 and not 21. In real
// time the default slice is 10 ms, and a shorter ask still wins.
TEST(Runner, SlicesEndAtTheEarliestTimeAParticipantAsksForAndAreTenSecondsOtherwise) {
  struct Case {
    sim::Nanos every;
    sim::Nanos end;
    bool realtime;
    std::vector<sim::Nanos> slice_ends;
  };
  const Case cases[] = {
      {sim::forever,
       25 * sim::ns_per_s,
       false,
       {10 * sim::ns_per_s, 20 * sim::ns_per_s, 25 * sim::ns_per_s}},
      {3 * ms, 20 * ms, false, {3 * ms, 6 * ms, 9 * ms, 12 * ms, 15 * ms, 18 * ms, 20 * ms}},
      {sim::forever, 25 * ms, true, {10 * ms, 20 * ms, 25 * ms}},
      {4 * ms, 10 * ms, true, {4 * ms, 8 * ms, 10 * ms}},
  };
  for (const Case& c : cases) {
    Loader l;
    emu::Runner runner(*l.board, {c.end, c.realtime});
    Scripted asking(runner, *l.board), plain(runner, *l.board);
    asking.every = c.every;
    // The participant that asks for nothing is the one checked, and it is added first: a slice cut
    // short for one holds for both, whatever their order.
    runner.add(plain);
    runner.add(asking);
    EXPECT_EQ(runner.run(), emu::Status::running);
    EXPECT_EQ(plain.ran_at, c.slice_ends) << "every " << c.every << ", realtime " << c.realtime;
  }
}

TEST(Runner, AParticipantsAskEndsTheRunAtTheSliceEnd) {
  Loader l;
  emu::Runner runner(*l.board, {sim::forever, false});
  Scripted killer(runner, *l.board);
  killer.every = ms;
  // The polls come at 0, 1 and 2 ms. The third makes ends_run() true, but the slice after it still
  // runs, so the board stops at 3 ms.
  killer.end_after_polls = 3;
  runner.add(killer);
  EXPECT_EQ(runner.run(), emu::Status::running);
  EXPECT_EQ(l.board->now(), 3 * ms);
  // The flag is false because the run was stopped by request; with an end of forever it could not
  // be reached.
  EXPECT_EQ(killer.ended_with, std::make_pair(emu::Status::running, false));
}

TEST(Runner, AfterAFaultOnlyTheParticipantsThatLingerAreServedUntilTheyLetGo) {
  sim::World world;
  emu::BoardConfig config;
  config.world = &world;
  emu::Board board(emu_test::load_image("fault"), config);
  emu::Runner runner(board, {sim::ns_per_s, false});
  Scripted looking(runner, board), gone(runner, board);
  // Only polls made in the over state use these up, so the poll before the fault does not count.
  looking.linger_polls = 3;
  runner.add(looking);
  runner.add(gone);
  EXPECT_EQ(runner.run(), emu::Status::fault);
  EXPECT_EQ(looking.ended_with, std::make_pair(emu::Status::fault, false));
  EXPECT_EQ(gone.ended_with, looking.ended_with);
  ASSERT_EQ(looking.polls.size(), 4u);  // one before the slice that faulted, three after
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(looking.polls[i].state, emu::RunState::over);
    EXPECT_EQ(looking.polls[i].wait_ms, emu::Runner::hold_wait_ms);
  }
  EXPECT_EQ(gone.polls.size(), 1u);
  // The slice that faulted is reported through ran() like any other, and the lingering polls run
  // the board no further.
  EXPECT_EQ(looking.ran_at.size(), 1u);
}

// The feeder sends one byte and then nothing, so the loader answers and waits for more. From there
// the runner alternates between the feeder's wait_input() and a run of the board, until device
// time reaches 20 ms.
TEST(Runner, TheBootLoadersWaitForAByteIsSpentInTheFeedersWaitOnceItsAnswerIsOut) {
  Loader l;
  emu::Runner runner(*l.board, {20 * ms, false});
  Scripted feeder(runner, *l.board), plain(runner, *l.board);
  feeder.feeds = true;
  feeder.input = {0x7F};  // the boot loader's sync byte
  runner.add(plain);
  runner.add(feeder);
  EXPECT_EQ(runner.run(), emu::Status::running);
  EXPECT_EQ(l.board->now(), 20 * ms);
  EXPECT_EQ(l.answers, std::vector<std::uint8_t>{0x79});  // ACK
  ASSERT_FALSE(feeder.waits.empty());
  // A first wait at time 0 would mean the runner went to wait with the answer still unsent.
  EXPECT_GT(feeder.waits.front().now, 0u) << "the first slice ran until the answer was out";
  for (std::size_t i = 0; i < feeder.waits.size(); ++i) {
    EXPECT_EQ(feeder.waits[i].wait_ms, emu::Runner::input_wait_ms);
    EXPECT_EQ(feeder.waits[i].state, emu::RunState::waiting_for_input);
    EXPECT_TRUE(feeder.loader_waiting[i]);
  }
  EXPECT_TRUE(plain.waits.empty()) << "only a participant that feeds the RX line waits for it";
  // Each wait ends with a run over the wall time it took: every participant hears of it.
  EXPECT_EQ(plain.ran_at, feeder.ran_at);
  // One run before the first wait, then one after each wait.
  EXPECT_EQ(feeder.ran_at.size(), feeder.waits.size() + 1);
}

TEST(Runner, TheRunsFinishGoesToEachParticipantInTheOrderAdded) {
  Loader l;
  emu::Runner runner(*l.board, {ms, false});
  std::vector<std::string> finished;
  Scripted first(runner, *l.board), second(runner, *l.board);
  first.name = "first";
  second.name = "second";
  first.finished = second.finished = &finished;
  runner.add(first);
  runner.add(second);
  runner.run();
  // run() alone must not finish anybody; that is left to the caller's separate finish().
  EXPECT_TRUE(finished.empty());
  runner.finish();
  EXPECT_EQ(finished, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
