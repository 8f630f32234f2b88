// The real firmware image on the emulated board: its console against baro-sim's, its bus
// transcript, its cycle period, and the bus faults through the real driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/board.h"
#include "emu/cycle_period.h"
#include "emu/elf_image.h"
#include "run.h"
#include "sim/transcript.h"
#include "sim/world.h"

namespace {

using emu_test::lines;
using emu_test::run;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// ---- console bytes against baro-sim ---------------------------------------------------------

struct Setting {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const Setting& c, std::ostream* os) { *os << c.name; }

class SameConsoleAsBaroSim : public testing::TestWithParam<Setting> {};

TEST_P(SameConsoleAsBaroSim, ForFiveSeconds) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"--seconds", "5"});
  const emu_test::Run sim = run(BARO_SIM, args);
  args.push_back(BARO_FIRMWARE_ELF);
  const emu_test::Run emu = run(BARO_EMU, args);
  ASSERT_EQ(sim.status, 0) << sim.err;
  ASSERT_EQ(emu.status, 0) << emu.err;
  EXPECT_EQ(emu.err, "");
  EXPECT_GE(count(sim.out, "Temperatura"), 4u);
  EXPECT_EQ(emu.out, sim.out);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SameConsoleAsBaroSim,
    testing::Values(Setting{"Defaults", {}},
                    Setting{"ColdDay", {"--temperature", "-20", "--pressure", "98000"}},
                    Setting{"DataSheetWords", {"--raw-ut", "27898", "--raw-up", "6103808"}},
                    // The lock at reset and again while the calibration is read.
                    Setting{"BusyLockWindows",
                            {"--fault", "busy-lock@0-0.05", "--fault", "busy-lock@0.08-0.09"}}),
    [](const testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

// Air that changes: both boards sample it when their conversions start. Their cycles differ
// by a fraction of a millisecond, so the air here moves only inside the 1 s waits (conversions
// near 0.09 + 1.047 k s on both) and holds still across every conversion.
TEST(SameConsoleAsBaroSim, WhenTheAirChangesBetweenCycles) {
  const std::string world = emu_test::temp_path("steps.csv");
  std::FILE* f = std::fopen(world.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "time_s,temperature_c,pressure_pa\n"
      "0.3,21.5,101325\n0.9,10.0,95000\n"
      "1.4,10.0,95000\n1.9,-5.0,80000\n"
      "2.45,-5.0,80000\n3.0,30.0,60000\n"
      "3.5,30.0,60000\n4.0,0,100000\n",
      f);
  ASSERT_EQ(std::fclose(f), 0);
  const emu_test::Run sim = run(BARO_SIM, {"--world", world, "--seconds", "5"});
  const emu_test::Run emu = run(BARO_EMU, {"--world", world, "--seconds", "5", BARO_FIRMWARE_ELF});
  ASSERT_EQ(sim.status, 0) << sim.err;
  ASSERT_EQ(emu.status, 0) << emu.err;
  for (const char* line : {"Temperatura 215, Pressure 101325", "Temperatura 100, Pressure 95000",
                           "Temperatura -50, Pressure 80000", "Temperatura 300, Pressure 60000",
                           "Temperatura 0, Pressure 100000"}) {
    EXPECT_EQ(count(sim.out, line), 1u) << line;
  }
  EXPECT_EQ(emu.out, sim.out);
}

// An event of the log: its device time and the rest of its line.
struct TimedEvent {
  double t = 0;
  std::string rest;
};

// The console lines, bus transactions and conversions of an event log ({"t":T,"type":...}).
std::vector<TimedEvent> board_events(const std::string& log) {
  std::vector<TimedEvent> out;
  constexpr std::string_view head = "{\"t\":";
  for (const std::string& line : lines(log)) {
    const std::size_t comma = line.find(',');
    if (line.compare(0, head.size(), head) != 0 || comma == std::string::npos) continue;
    const std::string rest = line.substr(comma + 1);
    for (const char* type :
         {"\"type\":\"console\"", "\"type\":\"i2c\"", "\"type\":\"conversion\""}) {
      if (rest.compare(0, std::strlen(type), type) == 0) {
        out.push_back({std::strtod(line.c_str() + head.size(), nullptr), rest});
      }
    }
  }
  return out;
}

// The two boards' clocks agree to the microsecond: every console line ends, every transaction
// starts and every conversion starts at the same time on both, through a window of every fault
// kind (a wait, a bus step or a recovery charged differently shows here at once).
TEST(SameEventsAsBaroSim, WithinAMicrosecondThroughAWindowOfEveryFaultKind) {
  const std::string sim_log = emu_test::temp_path("sim-events.jsonl");
  const std::string emu_log = emu_test::temp_path("emu-events.jsonl");
  const std::vector<std::string> args{"--seconds", "12",
                                      "--fault",   "absent@1.5-2.5",
                                      "--fault",   "nack-data@3.2-4.1",
                                      "--fault",   "bus-error@5.3-6",
                                      "--fault",   "arbitration-lost@7.1-8.2",
                                      "--fault",   "stuck-sda@9.4-10.3",
                                      "--fault",   "busy-lock@10.5-11"};
  std::vector<std::string> sim_args = args, emu_args = args;
  sim_args.insert(sim_args.end(), {"--events", sim_log});
  emu_args.insert(emu_args.end(), {"--events", emu_log, BARO_FIRMWARE_ELF});
  const emu_test::Run sim = run(BARO_SIM, sim_args);
  const emu_test::Run emu = run(BARO_EMU, emu_args);
  ASSERT_EQ(sim.status, 0) << sim.err;
  ASSERT_EQ(emu.status, 0) << emu.err;
  const std::vector<TimedEvent> sim_events = board_events(emu_test::read_file(sim_log));
  const std::vector<TimedEvent> emu_events = board_events(emu_test::read_file(emu_log));
  std::remove(sim_log.c_str());
  std::remove(emu_log.c_str());
  ASSERT_GE(sim_events.size(), 150u);
  ASSERT_EQ(emu_events.size(), sim_events.size());
  for (std::size_t i = 0; i < sim_events.size(); ++i) {
    ASSERT_EQ(emu_events[i].rest, sim_events[i].rest) << "event " << i;
    EXPECT_NEAR(emu_events[i].t, sim_events[i].t, 1e-6)
        << "event " << i << ": " << sim_events[i].rest;
  }
}

// The host board keeps the emulated board's time (its console's data and shift registers, the
// bus steps at the chip's times, the image's own instructions): over an hour of device time
// the two stay within microseconds, so a fault window of every kind strikes the same bus steps
// on both and the console is the same byte for byte from the first byte to the last.
TEST(SameConsoleAsBaroSim, ForAnHourThroughAWindowOfEveryFaultKind) {
  const std::vector<std::string> args{"--seconds", "3600",
                                      "--fault",   "absent@500.5-530.2",
                                      "--fault",   "nack-data@1100.3-1140.7",
                                      "--fault",   "bus-error@1700.25-1720.9",
                                      "--fault",   "arbitration-lost@2300.6-2330.1",
                                      "--fault",   "stuck-sda@2900.45-2910.3",
                                      "--fault",   "busy-lock@3400.15-3430.8"};
  // The optimised tools: an hour takes the emulator about 15 s there, minutes with sanitizers.
  for (const char* tool : {BARO_RELEASE_SIM, BARO_RELEASE_EMU}) {
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing: make tools builds it";
  }
  const emu_test::Run sim = run(BARO_RELEASE_SIM, args);
  std::vector<std::string> emu_args = args;
  emu_args.push_back(BARO_FIRMWARE_ELF);
  const emu_test::Run emu = run(BARO_RELEASE_EMU, emu_args);
  ASSERT_EQ(sim.status, 0) << sim.err;
  ASSERT_EQ(emu.status, 0) << emu.err;
  EXPECT_EQ(emu.err, "");
  // Cycles of about 1.0343 s; each window's cycles report errors instead of a reading.
  EXPECT_GE(count(sim.out, "Temperatura"), 3200u);
  EXPECT_GE(count(sim.out, "Sensor error"), 100u);
  EXPECT_EQ(emu.out.size(), sim.out.size());
  const auto parted = std::mismatch(emu.out.begin(), emu.out.end(), sim.out.begin(), sim.out.end());
  EXPECT_TRUE(emu.out == sim.out) << "the consoles part at byte " << parted.first - emu.out.begin();
}

TEST(RxFlood, AFullRateFloodForAMinuteChangesNoByte) {
  const emu_test::Run sim = run(BARO_SIM, {"--seconds", "60"});
  const emu_test::Run emu =
      run(BARO_EMU, {"--seconds", "60", "--rx-flood", "1", BARO_FIRMWARE_ELF});
  ASSERT_EQ(emu.status, 0) << emu.err;
  EXPECT_GE(count(sim.out, "Temperatura"), 55u);
  EXPECT_EQ(emu.out, sim.out);
}

// Started by the ROM boot loader's Go, address 0 maps system memory; the image sets VTOR to its
// own table at reset, so it runs exactly as when it boots from flash: the same console bytes
// and the same events (every exception at the same time), and the console of baro-sim.
TEST(BootLoader, TheImageStartedByGoRunsAsWhenItBootsFromFlash) {
  const std::string flash_log = emu_test::temp_path("flash.jsonl");
  const std::string loader_log = emu_test::temp_path("loader.jsonl");
  const emu_test::Run sim = run(BARO_SIM, {"--seconds", "5"});
  const emu_test::Run flash =
      run(BARO_EMU, {"--seconds", "5", "--events", flash_log, BARO_FIRMWARE_ELF});
  const emu_test::Run loader =
      run(BARO_EMU, {"--seconds", "5", "--boot", "go", "--events", loader_log, BARO_FIRMWARE_ELF});
  ASSERT_EQ(flash.status, 0) << flash.err;
  ASSERT_EQ(loader.status, 0) << loader.err;
  EXPECT_EQ(loader.err, "");
  EXPECT_GE(count(loader.out, "Temperatura"), 4u);
  EXPECT_EQ(loader.out, flash.out);
  EXPECT_EQ(loader.out, sim.out);
  const std::string events = emu_test::read_file(loader_log);
  EXPECT_GE(count(events, "\"type\":\"exception\",\"n\":15"), 4000u) << "SysTick every ms";
  EXPECT_GE(count(events, "\"type\":\"exception\",\"n\":49"), 20u) << "I2C2 events";
  EXPECT_EQ(events, emu_test::read_file(flash_log));
  std::remove(flash_log.c_str());
  std::remove(loader_log.c_str());
}

// ---- started from what earlier code left in the chip -----------------------------------------

struct LeftBehind {
  const char* name;
  std::vector<std::string> args;  // option and value pairs
  bool pll;                       // the PLL left running: the start-up finds the crystal started
};

void PrintTo(const LeftBehind& c, std::ostream* os) { *os << c.name; }

class StartedFromAnyState : public testing::TestWithParam<LeftBehind> {};

// Whatever the chip was left in, the image starts the same: the console is baro-sim's from
// reset byte for byte, no finding is made, and every console line, bus transaction and
// conversion is the one of a start from reset with the same other options, at the same time
// but for one constant shift for the whole run: none, unless the PLL was left running (the
// crystal has started already, so the start-up takes less time). Compared: the 5 s consoles
// whole, and the events of the first 4.5 s (the last line is cut short at the end of the run).
TEST_P(StartedFromAnyState, GivesTheConsoleAndTheEventsOfAStartFromReset) {
  static const emu_test::Run sim = run(BARO_SIM, {"--seconds", "5"});
  const std::string reset_log = emu_test::temp_path("reset.jsonl");
  const std::string log = emu_test::temp_path("left.jsonl");
  std::vector<std::string> reset_args{"--seconds", "5", "--events", reset_log, BARO_FIRMWARE_ELF};
  std::vector<std::string> args{"--seconds", "5", "--events", log, BARO_FIRMWARE_ELF};
  const std::vector<std::string>& given = GetParam().args;
  for (std::size_t i = 0; i < given.size(); i += 2) {
    args.insert(args.begin(), {given[i], given[i + 1]});
    if (given[i] != "--left") reset_args.insert(reset_args.begin(), {given[i], given[i + 1]});
  }
  const emu_test::Run reset = run(BARO_EMU, reset_args);
  ASSERT_EQ(reset.status, 0) << reset.err;
  const emu_test::Run left = run(BARO_EMU, args);
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.err, "");
  EXPECT_GE(count(left.out, "Temperatura"), 4u);
  EXPECT_EQ(left.out, sim.out);

  std::vector<TimedEvent> from_reset = board_events(emu_test::read_file(reset_log));
  const std::vector<TimedEvent> from_left = board_events(emu_test::read_file(log));
  std::remove(reset_log.c_str());
  std::remove(log.c_str());
  std::erase_if(from_reset, [](const TimedEvent& e) { return e.t >= 4.5; });
  ASSERT_GE(from_reset.size(), 90u);
  ASSERT_GE(from_left.size(), from_reset.size());
  const double shift = from_left[0].t - from_reset[0].t;
  if (GetParam().pll) {
    EXPECT_LT(shift, 0);
    EXPECT_GT(shift, -1e-3);
  } else {
    EXPECT_EQ(shift, 0);
  }
  for (std::size_t i = 0; i < from_reset.size(); ++i) {
    ASSERT_EQ(from_left[i].rest, from_reset[i].rest) << "event " << i;
    EXPECT_NEAR(from_left[i].t - from_reset[i].t, shift, 2e-9) << "event " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, StartedFromAnyState,
    testing::Values(
        LeftBehind{"PllAt72MHz", {"--left", "pll=72"}, true},
        // Left at another rate, the PLL takes its new multiplier only once it has stopped.
        LeftBehind{"PllAt48MHz", {"--left", "pll=48"}, true},
        LeftBehind{"PllAt8MHz", {"--left", "pll=8"}, true},
        LeftBehind{"Primask", {"--left", "primask"}, false},
        LeftBehind{"Usart1", {"--left", "usart1"}, false},
        // Bytes arrive on a receiver left enabled from the first instant.
        LeftBehind{"Usart1UnderAnRxFlood", {"--left", "usart1", "--rx-flood", "1"}, false},
        LeftBehind{"I2c2", {"--left", "i2c2"}, false},
        LeftBehind{"SysTick", {"--left", "systick"}, false},
        LeftBehind{"PrimaskStartedByGo", {"--left", "primask", "--boot", "go"}, false},
        LeftBehind{"EverythingStartedByGo",
                   {"--left", "pll=72,primask", "--left", "usart1,i2c2,systick", "--boot", "go"},
                   true}),
    [](const testing::TestParamInfo<LeftBehind>& info) { return std::string(info.param.name); });

// ---- the same sources at every optimisation level -------------------------------------------

struct Build {
  const char* name;
  const char* elf;
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

const Build builds[] = {{"O0", BARO_FIRMWARE_BUILDS "/firmware-O0/baro.elf"},
                        {"Og", BARO_FIRMWARE_BUILDS "/firmware-debug/baro.elf"},
                        {"O2", BARO_FIRMWARE_BUILDS "/firmware-O2/baro.elf"},
                        {"Os", BARO_FIRMWARE_ELF}};

class EveryOptimisationLevel : public testing::TestWithParam<Build> {};

// However the compiler shapes the waits (inlined or called, in registers or on the stack),
// the console is baro-sim's byte for byte, through a window of every fault kind. The optimised
// tools: the -O0 image's waits are instructions the emulator runs one by one, which takes the
// build with sanitizers many seconds.
TEST_P(EveryOptimisationLevel, SameConsoleAsBaroSimThroughAWindowOfEveryFaultKind) {
  std::vector<std::string> args{"--seconds", "12",
                                "--fault",   "absent@1.5-2.5",
                                "--fault",   "nack-data@3.2-4.1",
                                "--fault",   "bus-error@5.3-6",
                                "--fault",   "arbitration-lost@7.1-8.2",
                                "--fault",   "stuck-sda@9.4-10.3"};
  for (const char* tool : {BARO_RELEASE_SIM, BARO_RELEASE_EMU}) {
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing: make tools builds it";
  }
  const emu_test::Run sim = run(BARO_RELEASE_SIM, args);
  args.push_back(GetParam().elf);
  const emu_test::Run emu = run(BARO_RELEASE_EMU, args);
  ASSERT_EQ(sim.status, 0) << sim.err;
  ASSERT_EQ(emu.status, 0) << emu.err;
  EXPECT_EQ(emu.err, "");
  EXPECT_EQ(count(sim.out, "Sensor error"), 5u);  // one failed cycle a window
  EXPECT_EQ(count(sim.out, "Temperatura"), 7u);
  EXPECT_EQ(emu.out, sim.out);
}

INSTANTIATE_TEST_SUITE_P(Builds, EveryOptimisationLevel, testing::ValuesIn(builds),
                         [](const testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

TEST(OptimisationLevels, GiveFourDifferentProgramsInFlash) {
  std::vector<std::vector<std::uint8_t>> programs;
  for (const Build& b : builds) {
    std::string error;
    const std::optional<emu::Image> image = emu::load_elf(b.elf, error);
    ASSERT_TRUE(image.has_value()) << error << " (built by its firmware preset)";
    std::vector<std::uint8_t> flash;
    for (const emu::Segment& s : image->segments) {
      flash.insert(flash.end(), s.bytes.begin(), s.bytes.end());
    }
    programs.push_back(flash);
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    for (std::size_t k = i + 1; k < programs.size(); ++k) {
      EXPECT_NE(programs[i], programs[k]) << builds[i].name << " and " << builds[k].name;
    }
  }
}

// ---- in-process runs with the event log ------------------------------------------------------

struct Recorded {
  emu::Status status = emu::Status::running;
  std::string console;
  std::vector<std::string> usart2;    // lines
  std::vector<std::string> warnings;  // the board's clock and rate findings
  std::vector<std::string> events;
};

Recorded run_firmware(sim::WorldSettings settings, double seconds, bool hse_fails = false) {
  Recorded r;
  const std::string events_path = emu_test::temp_path("events.jsonl");
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(BARO_FIRMWARE_ELF, error);
  EXPECT_TRUE(image.has_value()) << error;
  if (!image) return r;
  auto events = sim::EventLog::open(events_path, error);
  EXPECT_TRUE(events) << error;
  if (!events) return r;
  {
    sim::World world(settings, std::move(events));
    emu::BoardConfig config;
    config.world = &world;
    config.usart1 = [&r](std::uint8_t byte) { r.console.push_back(static_cast<char>(byte)); };
    config.usart2_line = [&r](std::string_view line) { r.usart2.emplace_back(line); };
    config.warning = [&r](std::string_view line) { r.warnings.emplace_back(line); };
    config.hse_fails = hse_fails;
    emu::Board board(*image, config);
    r.status = board.run_until(static_cast<sim::Nanos>(seconds * sim::ns_per_s));
    board.finish();
  }
  r.events = lines(emu_test::read_file(events_path));
  std::remove(events_path.c_str());
  return r;
}

std::vector<std::string> of_type(const std::vector<std::string>& events, const std::string& type) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.find("\"type\":\"" + type + "\"") != std::string::npos) out.push_back(e);
  }
  return out;
}

std::vector<std::string> cycle_ops(std::uint8_t reg, std::uint8_t value) {
  namespace tr = sim::transcript;
  return {std::string(tr::start), tr::address(0x77, false, true), tr::byte(reg, true),
          tr::byte(value, true), std::string(tr::stop)};
}

std::vector<std::string> read_ops(std::uint8_t reg, const std::vector<int>& bytes) {
  namespace tr = sim::transcript;
  std::vector<std::string> ops{std::string(tr::start), tr::address(0x77, false, true),
                               tr::byte(reg, true), std::string(tr::restart),
                               tr::address(0x77, true, true)};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ops.push_back(tr::byte(static_cast<std::uint8_t>(bytes[i]), i + 1 < bytes.size()));
  }
  ops.push_back(std::string(tr::stop));
  return ops;
}

// The received bytes of the next trace ("nbyte:N" then "B.B.") after from in the console;
// from moves past it. Empty, with from at the end, when no whole trace follows: it ends on any
// text.
std::vector<int> traced_bytes(const std::string& console, std::size_t& from) {
  std::vector<int> bytes;
  const std::size_t at = console.find("nbyte:", from);
  const std::size_t begin = at == std::string::npos ? at : console.find("\r\n", at);
  const std::size_t end = begin == std::string::npos ? begin : console.find("\r\n", begin + 2);
  if (end == std::string::npos) {
    from = console.size();
    return bytes;
  }
  for (std::size_t p = begin + 2; p < end;) {
    const std::size_t dot = console.find('.', p);
    if (dot == std::string::npos || dot > end) break;
    bytes.push_back(std::atoi(console.substr(p, dot - p).c_str()));
    p = dot + 1;
  }
  from = end;
  return bytes;
}

TEST(ConsoleScan, TracedBytesEndOnAnyText) {
  struct Case {
    std::string text;
    std::vector<int> bytes;
  };
  const std::vector<Case> cases{{"nbyte:2\r\n1.152.\r\n", {1, 152}},
                                {"nbyte:2\r\n1,152,\r\n", {}},  // no '.': nothing, and it ends
                                {"nbyte:2\r\n1.152", {}},       // cut short
                                {"nbyte:3\r\n", {}},
                                {"no trace at all", {}},
                                {"", {}}};
  for (const Case& c : cases) {
    std::size_t from = 0;
    EXPECT_EQ(traced_bytes(c.text, from), c.bytes) << c.text;
    EXPECT_LE(from, c.text.size());
  }
}

TEST(FirmwareOnEmulatedBoard, OneCycleMakesExactlyTheFourTransfers) {
  const Recorded r = run_firmware(sim::WorldSettings{}, 2.5);
  ASSERT_EQ(r.status, emu::Status::running);
  const std::vector<std::string> i2c = of_type(r.events, "i2c");
  // Eleven calibration reads, then the cycles.
  ASSERT_GE(i2c.size(), 15u);
  std::size_t from = r.console.find("MD: ");
  ASSERT_NE(from, std::string::npos);
  const std::vector<int> ut = traced_bytes(r.console, from);
  const std::vector<int> up = traced_bytes(r.console, from);
  ASSERT_EQ(ut.size(), 2u);
  ASSERT_EQ(up.size(), 3u);
  const std::vector<std::vector<std::string>> expected{cycle_ops(0xF4, 0x2E), read_ops(0xF6, ut),
                                                       cycle_ops(0xF4, 0xF4), read_ops(0xF6, up)};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = i2c[11 + i];
    EXPECT_NE(line.find(sim::transcript::fields(expected[i])), std::string::npos)
        << "transfer " << i << ": " << line;
  }
  // The run's end is summed up.
  const std::vector<std::string> summary = of_type(r.events, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("\"stack_peak\":"), std::string::npos);
  EXPECT_GE(of_type(r.events, "exception").size(), 2000u);  // a tick a millisecond and more
}

TEST(FirmwareOnEmulatedBoard, CyclePeriodLiesWithinTwoPerMilleAboveItsLowerBound) {
  const Recorded r = run_firmware(sim::WorldSettings{}, 5.5);
  ASSERT_EQ(r.status, emu::Status::running);
  const emu::CycleFigures f = emu::measure_cycle(r.events, r.console);
  ASSERT_GE(f.periods.size(), 3u);
  // Four transfers of 29, 48, 29 and 57 bits.
  EXPECT_EQ(f.bus_bits, 163);
  EXPECT_GT(f.console_bytes, 100);
  for (std::size_t i = 0; i < f.periods.size(); ++i) {
    // The chip's transmit buffer lets the last characters of a burst go out during the wait
    // that follows, so the period may fall below the serialised bound by that much only.
    EXPECT_GE(f.periods[i], f.overlapped_bound) << "cycle " << i;
    EXPECT_LE(f.periods[i], f.lower_bound * 1.002) << "cycle " << i;
  }
}

// ---- bus faults through the real driver -----------------------------------------------------

// A window from 2.5 s to 4.5 s: the cycles it strikes, exactly, and the transcript of the
// first of them (the cycle at about 3.2 s), given the bytes that cycle traced for UT and UP.
struct FaultCase {
  const char* kind;
  std::size_t failed_cycles;
  std::vector<std::vector<std::string>> (*cycle)(const std::vector<int>& ut,
                                                 const std::vector<int>& up);
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.kind; }

// The same failed transaction for each of the cycle's four transfers.
std::vector<std::vector<std::string>> four(const std::vector<std::string>& ops) {
  return {ops, ops, ops, ops};
}

std::vector<std::string> data_nacked(std::uint8_t reg) {
  namespace tr = sim::transcript;
  return {std::string(tr::start), tr::address(0x77, false, true), tr::byte(reg, false),
          std::string(tr::stop)};
}

class BusFault : public testing::TestWithParam<FaultCase> {};

TEST_P(BusFault, CycleKeepsPaceReportsErrorsAndRecovers) {
  namespace tr = sim::transcript;
  const FaultCase& c = GetParam();
  const std::vector<std::string> fault{"--seconds", "8", "--fault",
                                       std::string(c.kind) + "@2.5-4.5"};
  const std::string events = emu_test::temp_path("fault.jsonl");
  const emu_test::Run healthy = run(BARO_EMU, {"--seconds", "8", BARO_FIRMWARE_ELF});
  std::vector<std::string> args = fault;
  args.insert(args.end(), {"--events", events, BARO_FIRMWARE_ELF});
  const emu_test::Run faulty = run(BARO_EMU, args);
  const emu_test::Run sim = run(BARO_SIM, fault);
  ASSERT_EQ(faulty.status, 0) << faulty.err;  // no hang, no fault
  EXPECT_EQ(faulty.err, "");
  // The host board's driver fails the same transfers.
  EXPECT_EQ(faulty.out, sim.out);
  // The window's cycles say so in place of their result.
  EXPECT_EQ(count(faulty.out, "Sensor error"), c.failed_cycles);
  // The pace: as many cycles end as on a healthy bus.
  const std::size_t cycles = count(faulty.out, "Temperatura") + count(faulty.out, "Sensor error");
  const std::size_t healthy_cycles = count(healthy.out, "Temperatura");
  EXPECT_LE(cycles, healthy_cycles);
  EXPECT_GE(cycles + 1, healthy_cycles);
  // After the window the results are the healthy ones again.
  const std::string last = "Temperatura 215, Pressure 101325";
  EXPECT_EQ(healthy.out.substr(healthy.out.rfind("Temperatura"), last.size()), last);
  EXPECT_EQ(faulty.out.substr(faulty.out.rfind("Temperatura"), last.size()), last);
  EXPECT_GT(faulty.out.rfind("Temperatura"), faulty.out.rfind("Sensor error"));

  // The first failed cycle: every transaction it made, and no other.
  const std::size_t error_at = faulty.out.find("Sensor error");
  ASSERT_NE(error_at, std::string::npos);
  std::vector<std::vector<int>> traces;
  for (std::size_t from = 0; from < error_at;) {
    std::vector<int> bytes = traced_bytes(faulty.out, from);
    if (from <= error_at && !bytes.empty()) traces.push_back(bytes);
  }
  ASSERT_GE(traces.size(), 2u);
  const std::vector<std::vector<std::string>> expected =
      c.cycle(traces[traces.size() - 2], traces.back());
  std::vector<std::string> seen;
  for (const std::string& line : of_type(lines(emu_test::read_file(events)), "i2c")) {
    const std::size_t t = line.find("\"t\":");
    const double at = t == std::string::npos ? 0 : std::strtod(line.c_str() + t + 4, nullptr);
    if (at >= 2.5 && at < 3.5) seen.push_back(line);
  }
  std::remove(events.c_str());
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].find(tr::fields(expected[i]) + "}"), std::string::npos) << seen[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BusFault,
    testing::Values(
        // Each transfer ends at the fault with the error interrupt's STOP: the cycles at 3.2
        // and 4.2 s fail.
        FaultCase{"absent", 2,
                  [](const std::vector<int>&, const std::vector<int>&) {
                    namespace tr = sim::transcript;
                    return four({std::string(tr::start), tr::address(0x77, false, false),
                                 std::string(tr::stop)});
                  }},
        FaultCase{"nack-data", 2,
                  [](const std::vector<int>&, const std::vector<int>&) {
                    return std::vector<std::vector<std::string>>{
                        data_nacked(0xF4), data_nacked(0xF6), data_nacked(0xF4), data_nacked(0xF6)};
                  }},
        FaultCase{"bus-error", 2,
                  [](const std::vector<int>&, const std::vector<int>&) {
                    namespace tr = sim::transcript;
                    return four({std::string(tr::start), tr::fault(sim::Outcome::bus_error),
                                 std::string(tr::stop)});
                  }},
        FaultCase{"arbitration-lost", 2,
                  [](const std::vector<int>&, const std::vector<int>&) {
                    namespace tr = sim::transcript;
                    return four({std::string(tr::start), tr::fault(sim::Outcome::arbitration_lost),
                                 std::string(tr::stop)});
                  }},
        // The first transfer meets SDA held low: no START, the bound, nine pulses free the
        // target for the rest of the window; the other three go through. One failed cycle.
        FaultCase{"stuck-sda", 1,
                  [](const std::vector<int>& ut, const std::vector<int>& up) {
                    return std::vector<std::vector<std::string>>{
                        read_ops(0xF6, ut), cycle_ops(0xF4, 0xF4), read_ops(0xF6, up)};
                  }},
        // BUSY locked: no START goes out in the window, and the lock outlasts it until the
        // first transfer after it fails at its bound and recovers: three failed cycles.
        FaultCase{"busy-lock", 3,
                  [](const std::vector<int>&, const std::vector<int>&) {
                    return std::vector<std::vector<std::string>>{};
                  }}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name;
      for (const char* c = info.param.kind; *c != 0; ++c) {
        if (*c != '-') name.push_back(*c);
      }
      return name;
    });

}  // namespace

// ---- the assert report and the fault path ---------------------------------------------------

namespace {

TEST(FirmwareFaultPath, AFailedCheckIsReportedOnUsart2AndTheLedPulses) {
  const std::string events = emu_test::temp_path("assert-events.jsonl");
  const emu_test::Run r =
      run(BARO_EMU, {"--seconds", "2", "--events", events, BARO_ASSERT_CHECK_ELF});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "start\r\n");  // nothing after the failed check
  EXPECT_NE(r.err.find("ERROR: FAILED ASSERT(reading == 3): assert_main.cpp: 15"),
            std::string::npos)
      << r.err;
  // The LED goes on and off every 250 ms, for ever: eight changes or so in two seconds.
  const std::string log = emu_test::read_file(events);
  std::remove(events.c_str());
  const std::size_t on = count(log, "\"pc15\":1"), off = count(log, "\"pc15\":0");
  EXPECT_GE(on, 3u);
  EXPECT_GE(off, 3u);
  EXPECT_LE(on + off, 9u);
  // Interrupts are off on the fault path: no tick after the report.
  const std::size_t last_report = log.rfind("\"type\":\"usart2\"");
  ASSERT_NE(last_report, std::string::npos);
  EXPECT_EQ(log.find("\"type\":\"exception\"", last_report), std::string::npos);
}

TEST(FirmwareFaultPath, AClockThatNeverStartsIsReportedAtNineThousandSixHundredBaud) {
  const Recorded r = run_firmware(sim::WorldSettings{}, 2, /*hse_fails=*/true);
  ASSERT_EQ(r.status, emu::Status::running);
  EXPECT_EQ(r.console, "");
  ASSERT_EQ(r.usart2.size(), 1u);
  EXPECT_TRUE(
      r.usart2[0].starts_with("ERROR: FAILED ASSERT(cr_flag(reg::RCC_CR_HSERDY)): clock.cpp: "))
      << r.usart2[0];
  // Still on the 8 MHz HSI: the report's rate and the LED's pace must be reckoned from it.
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  const std::size_t changes = of_type(r.events, "led").size();
  EXPECT_GE(changes, 7u);
  EXPECT_LE(changes, 9u);
}

}  // namespace
