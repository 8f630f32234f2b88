// The console stream of the application on the host board: traces, calibration report,
// result lines, the cycle's timing, and what failed transfers do.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "baro/app.h"
#include "board.h"
#include "board_fixture.h"
#include "console_text.h"

namespace {

// The data sheet's raw words at oversampling 3, with noise in the unused low bits.
constexpr std::uint16_t example_ut = 27898;
constexpr std::uint32_t example_raw_up = (23843u * 8) << 5 | 0x15;

sim::WorldSettings example_settings() {
  sim::WorldSettings o;
  o.raw_ut = example_ut;
  o.raw_up = example_raw_up;
  return o;
}

// ---- traces of single reads -------------------------------------------------------------

struct PairCase {
  std::uint16_t word;
  std::int32_t value;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << "word " << c.word; }

class PairTrace : public testing::TestWithParam<PairCase> {};

TEST_P(PairTrace, ReadsTheWordAndTracesItsBytes) {
  sim::WorldSettings o;
  auto words = o.calibration.words();
  words[0] = GetParam().word;  // AC1 at 0xAA
  o.calibration = sim::Calibration::from_words(words);
  sim::World world(o);
  Recording rec;
  host::Session session(recording_config(world, rec, 1e6));
  Serial1.begin(115200);

  EXPECT_EQ(readIntRegister(0xAA), GetParam().value);
  delay(1);  // the last characters are still on the wire when it returns
  EXPECT_EQ(rec.console, expected::pair_trace(static_cast<std::uint8_t>(GetParam().word >> 8),
                                              static_cast<std::uint8_t>(GetParam().word)));
}

INSTANTIATE_TEST_SUITE_P(Words, PairTrace,
                         testing::Values(PairCase{0x0198, 408}, PairCase{0xFFFF, 65535},
                                         PairCase{0x8000, 32768}, PairCase{0x0000, 0}));

TEST(PressureTrace, ThreeBytesAndNoLineEnding) {
  sim::WorldSettings o;
  o.raw_up = 0x000102;
  sim::World world(o);
  Recording rec;
  host::Session session(recording_config(world, rec, 1e6));
  Serial1.begin(115200);

  writeRegister(0xF4, 0xF4);
  EXPECT_EQ(rec.console, "") << "a register write writes nothing to the console";
  EXPECT_EQ(readUP(), 258);
  delay(1);  // the last characters are still on the wire when it returns
  EXPECT_EQ(rec.console, "nbyte:3\r\n0.1.2.\r\nretvalue:258 258");
}

// ---- the whole stream -----------------------------------------------------------------------

TEST(Stream, ThreeCyclesFromResetByteForByte) {
  // Three cycles end by about 2.3 s; the run stops inside the third cycle's 1000 ms wait.
  const Recording rec = run_for(example_settings(), 3.0);
  std::string want = expected::calibration_block(sim::datasheet_calibration);
  for (int i = 0; i < 3; ++i) {
    want += expected::cycle(sim::datasheet_calibration, example_ut, example_raw_up);
  }
  EXPECT_EQ(rec.console, want);
  EXPECT_NE(rec.console.find("Temperatura 150, Pressure 69963nbyte:2"), std::string::npos);
}

TEST(Stream, SignedAndUnsignedCoefficientWords) {
  sim::WorldSettings o = example_settings();
  auto words = o.calibration.words();
  words[1] = 0xFFFF;  // AC2, signed
  words[3] = 0xFFFF;  // AC4, unsigned
  o.calibration = sim::Calibration::from_words(words);
  const Recording rec = run_for(o, 0.5);
  EXPECT_NE(rec.console.find("\n\rAC2: -1\r\n"), std::string::npos);
  EXPECT_NE(rec.console.find("\n\rAC4: 65535\r\n"), std::string::npos);
}

struct Air {
  double celsius;
  double pascal;
};

void PrintTo(const Air& c, std::ostream* os) { *os << c.celsius << " degC, " << c.pascal << " Pa"; }

class AirReading : public testing::TestWithParam<Air> {};

// The sensor model's forward model and the firmware's compensation meet: the printed
// reading is the air the sensor sits in.
TEST_P(AirReading, ResultLinesShowTheAir) {
  sim::WorldSettings o;
  o.temperature_c = GetParam().celsius;
  o.pressure_pa = GetParam().pascal;
  const Recording rec = run_for(o, 3.0);
  const std::regex line("Temperatura (-?[0-9]+), Pressure (-?[0-9]+)");
  int lines = 0;
  for (std::sregex_iterator it(rec.console.begin(), rec.console.end(), line), end; it != end;
       ++it, ++lines) {
    EXPECT_EQ(std::stol((*it)[1]), std::lround(GetParam().celsius * 10));
    EXPECT_NEAR(std::stol((*it)[2]), GetParam().pascal, 1.0);
  }
  EXPECT_EQ(lines, 3);
}

INSTANTIATE_TEST_SUITE_P(Days, AirReading,
                         testing::Values(Air{21.5, 101325}, Air{-20, 98000}, Air{-5.2, 100000},
                                         Air{85, 110000}, Air{-40, 30000}));

// ---- timing -------------------------------------------------------------------------------

TEST(Timing, CyclePeriodIsItsWaitsPlusWireTime) {
  const Recording rec = run_for(example_settings(), 6.0);
  const auto times = rec.result_times();
  ASSERT_GE(times.size(), 5u);
  const std::string one_cycle =
      expected::cycle(sim::datasheet_calibration, example_ut, example_raw_up);
  constexpr double byte_ns = 10 * 1e9 / 115200;
  // Nine bits a byte and one for each START, repeated START and STOP: two register writes,
  // a pair read and a word read.
  constexpr int bus_bits = 29 + 48 + 29 + 57;
  const double lower = 1033e6 + one_cycle.size() * byte_ns + bus_bits * 10e3;
  // The transmit buffer lets the last two characters of each of the cycle's two bursts (the
  // temperature trace; the pressure trace and result) go out during what follows.
  const double overlapped = lower - 2 * 2 * byte_ns;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double period = static_cast<double>(times[i] - times[i - 1]);
    EXPECT_GE(period, overlapped);
    EXPECT_LE(period, lower * 1.002);
  }
}

// ---- failed transfers -----------------------------------------------------------------------

struct FaultCase {
  const char* name;
  sim::FaultKind kind;
  bool fails_every_transfer;  // or only the first: a timeout frees a stuck bus
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Fault : public testing::TestWithParam<FaultCase> {};

// A fault in the middle of the run: its cycles report a sensor error at the usual pace, and
// the readings come back once it ends.
TEST_P(Fault, CyclesReportItAndRecoverAfterItsWindow) {
  sim::WorldSettings o = example_settings();
  o.faults = {{GetParam().kind, 2'500 * sim::ns_per_ms, 4'500 * sim::ns_per_ms}};
  const Recording rec = run_for(o, 8.0);

  const std::string good = expected::cycle(sim::datasheet_calibration, example_ut, example_raw_up);
  const std::string& out = rec.console;
  // Before: the calibration and two good cycles, byte for byte.
  const std::string before = expected::calibration_block(sim::datasheet_calibration) + good + good;
  ASSERT_EQ(out.substr(0, before.size()), before);
  // During: each failed cycle says so in place of its result line, with zeroed traces.
  EXPECT_GE(count(out, expected::sensor_error), 1u);
  if (GetParam().fails_every_transfer) {
    EXPECT_NE(out.find(expected::traces(0, 0) + expected::sensor_error), std::string::npos);
  }
  // After: good cycles again, and no cycle was lost or doubled (one line a cycle, ~1.04 s).
  EXPECT_EQ(out.substr(out.size() - 2 * good.size()), good + good);
  EXPECT_EQ(count(out, expected::sensor_error) + rec.result_times().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fault,
                         testing::Values(FaultCase{"absent", sim::FaultKind::absent, true},
                                         FaultCase{"nack_data", sim::FaultKind::nack_data, true},
                                         FaultCase{"bus_error", sim::FaultKind::bus_error, true},
                                         FaultCase{"arbitration_lost",
                                                   sim::FaultKind::arbitration_lost, true},
                                         FaultCase{"stuck_sda", sim::FaultKind::stuck_sda, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fault, IncompleteCalibrationIsReadAgainUntilComplete) {
  sim::WorldSettings o = example_settings();
  o.faults = {{sim::FaultKind::absent, 0, 2'500 * sim::ns_per_ms}};
  const Recording rec = run_for(o, 6.0);
  const std::string& out = rec.console;

  const std::string failed = expected::calibration_block(sim::Calibration{});
  const std::string good = expected::calibration_block(sim::datasheet_calibration);
  // At start and in every cycle of the window: a calibration of zeros, then a sensor error.
  ASSERT_EQ(out.substr(0, failed.size() * 2 + expected::sensor_error.size()),
            failed + failed + expected::sensor_error);
  EXPECT_EQ(count(out, "Temperatura"), count(out, "nbyte:3"));
  // Then it is read once more, completely, and the readings follow.
  const auto at = out.find(good);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at + good.size()),
            expected::cycle(sim::datasheet_calibration, example_ut, example_raw_up) +
                expected::cycle(sim::datasheet_calibration, example_ut, example_raw_up) +
                expected::cycle(sim::datasheet_calibration, example_ut, example_raw_up));
  EXPECT_EQ(count(out, "Reading Calibration Data"), 5u);
}

TEST(Fault, StuckSdaAtResetIsClockedFree) {
  sim::WorldSettings o = example_settings();
  o.faults = {{sim::FaultKind::stuck_sda, 0, sim::forever}};
  sim::World world(o);
  const Recording rec = run_for(world, 2.0);
  const std::string want = expected::calibration_block(sim::datasheet_calibration) +
                           expected::cycle(sim::datasheet_calibration, example_ut, example_raw_up);
  EXPECT_EQ(rec.console.substr(0, want.size()), want);
  EXPECT_EQ(count(rec.console, "Sensor error"), 0u);
  EXPECT_EQ(world.bus().clock_pulses(), 9u);
}

TEST(Fault, BusThatNeverFreesGivesUpAndReportsErrors) {
  sim::WorldSettings o = example_settings();
  o.faults = {{sim::FaultKind::stuck_sda, 0, 3'000 * sim::ns_per_ms}};
  {
    sim::World world(o);
    world.bus().set_stuck_release_pulses(0);
    Recording rec;
    host::Session session(recording_config(world, rec, 1e6));
    i2c_master_enable(I2C2, 0);
    const auto bound = static_cast<std::uint32_t>(host::recovery_pulses_max);
    EXPECT_EQ(world.bus().clock_pulses(), bound);
    // A transfer on the held bus fails at its time bound, and the board tries to free it.
    std::uint8_t bytes[2] = {0xF4, 0x2E};
    i2c_msg msg{0x77, 0, 2, 0, bytes};
    const sim::Nanos before = host::now();
    EXPECT_EQ(i2c_master_xfer(I2C2, &msg, 1), -1);
    EXPECT_GE(host::now() - before, host::transfer_bound_ns);
    EXPECT_EQ(world.bus().clock_pulses(), 2 * bound);
  }
  sim::World world(o);
  world.bus().set_stuck_release_pulses(0);
  const Recording rec = run_for(world, 6.0);
  EXPECT_EQ(count(rec.console, "Sensor error\r\n"), 3u);
  EXPECT_EQ(count(rec.console, "Temperatura 150, Pressure 69963"), 3u);
}

}  // namespace
