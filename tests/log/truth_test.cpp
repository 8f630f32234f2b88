// Readings against the truth: each cycle's conversion time from the board's clock, the air of
// the scenario at that time, and the error figures of the summary.
#include "baro_log/truth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "baro_log/plot.h"
#include "process.h"

namespace {

using baro_log::BoardClock;
using baro_log::Row;
using baro_log::Status;
using baro_log::Truth;

Row row(std::uint64_t cycle, std::uint64_t offset, Status status = Status::ok,
        std::int32_t temperature = 0, std::int32_t pressure = 0) {
  Row r;
  r.cycle = cycle;
  r.offset = offset;
  r.status = status;
  r.temperature = temperature;
  r.pressure = pressure;
  return r;
}

sim::Scenario ramp() {
  std::string error;
  // 1 degC and 1000 Pa a second, from 10 degC and 100000 Pa at 0 s.
  auto s = sim::Scenario::parse("time_s,temperature_c,pressure_pa\n0,10,100000\n10,20,90000\n",
                                "ramp", error);
  EXPECT_TRUE(s) << error;
  return *s;
}

// A clock of round numbers: the first cycle read converts at 0.5 s, a cycle's fixed part is
// 1 s, a console byte takes 1 ms, a cycle without a reading lasts as long as one with.
constexpr BoardClock round_clock{0.5, 1.0, 0.001, 0, 0};

TEST(Truth, ConversionTimeFromCyclesAndConsoleBytes) {
  Truth truth(ramp(), round_clock, 101325);
  // The capture's first cycle is cycle 2 (a cut first one), its line at byte 700.
  const auto first = truth.at(row(2, 700, Status::corrupt));
  EXPECT_DOUBLE_EQ(first.conversion_s, 0.5);
  // Three cycles later and 450 console bytes on: 0.5 + 3 * 1 + 450 * 0.001 s.
  const auto later = truth.at(row(5, 1150));
  EXPECT_DOUBLE_EQ(later.conversion_s, 3.95);
  EXPECT_NEAR(later.pressure_pa, 100000 - 3950, 1e-6);
  // The temperature conversion came 12.2 ms before the pressure conversion.
  EXPECT_NEAR(later.temperature_c, 10 + 3.95 - 0.0122, 1e-9);
  // The altitude of the true pressure, 96050 Pa, by the readings' own formula.
  EXPECT_NEAR(later.altitude_m, 448.7, 0.1);
}

TEST(Truth, SummaryGivesMeanLargestAndCountBeyondTheResolution) {
  Truth truth(ramp(), round_clock, 101325);
  EXPECT_EQ(truth.summary(), "");
  // Conversions at 0.5, 1.5 and 2.5 s (no console bytes between, for round numbers): the
  // true pressures 99500, 98500, 97500 Pa, temperatures 10.4878, 11.4878, 12.4878 degC.
  const Row rows[] = {row(1, 0, Status::ok, 105, 99500),   // +0.0122 degC, 0 Pa
                      row(2, 0, Status::ok, 116, 98498),   // +0.1122 degC, -2 Pa
                      row(3, 0, Status::sensor_error),     // no reading: not counted
                      row(4, 0, Status::ok, 135, 96501)};  // +0.0122 degC, +1 Pa
  for (const Row& r : rows) truth.add(r, truth.at(r));
  // Altitude: -2 Pa near 98500 Pa is +0.17 m, 1 Pa near 96500 Pa is -0.09 m; 1 Pa is the
  // resolution, so only the 2 Pa one is beyond.
  const std::string s = truth.summary();
  EXPECT_NE(s.find("against the truth at each cycle's conversion time, 3 readings:\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("temperature error: mean +0.046, largest 0.112 \u00b0C; 1 beyond 0.1 \u00b0C\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("pressure error: mean -0.33, largest 2.00 Pa; 1 beyond 1 Pa\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("altitude error: mean +0.028, largest 0.170 m; 1 beyond the height of 1 Pa\n"),
            std::string::npos)
      << s;
}

// A cycle without a reading may have lasted another time (1 ms shorter to 4 ms longer, here),
// and the console does not say: the conversions after it are dated to a span that widens with
// each such cycle, and a reading counts as beyond only when no air of its span is within the
// resolution. On this ramp (1000 Pa a second) 1 ms is 1 Pa.
TEST(Truth, AfterCyclesWithoutAReadingTheTimeIsASpan) {
  constexpr BoardClock clock{0.5, 1.0, 0.001, 0.001, 0.004};
  Truth truth(ramp(), clock, 101325);
  struct Step {
    Row row;
    double early_s, late_s;  // the span expected for it
  };
  // Conversions estimated at 0.5, 1.5, ... s: the true pressure 99500, 98500, ... Pa.
  const Step steps[] = {
      {row(1, 0, Status::ok, 105, 99500), 0, 0},          // on time: 0 Pa
      {row(2, 0, Status::sensor_error), 0, 0},            // its own length moves the next ones
      {row(3, 0, Status::ok, 125, 97497), 0.001, 0.004},  // 3 ms late: within the span
      {row(4, 0, Status::corrupt), 0.001, 0.004},         // a damaged cycle may hide a failure
      {row(5, 0, Status::ok, 145, 95492), 0.002, 0.008},  // 8 ms late: within the wider span
      {row(6, 0, Status::ok, 155, 94480), 0.002, 0.008},  // 20 Pa off: 12 beyond the span
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.row.cycle);
    const auto air = truth.at(step.row);
    EXPECT_DOUBLE_EQ(air.conversion_s, 0.5 + static_cast<double>(step.row.cycle - 1));
    EXPECT_DOUBLE_EQ(air.early_s, step.early_s);
    EXPECT_DOUBLE_EQ(air.late_s, step.late_s);
    truth.add(step.row, air);
  }
  const std::string s = truth.summary();
  EXPECT_NE(s.find("pressure error: mean -3.00, largest 12.00 Pa; 1 beyond 1 Pa\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("(3 of them came after cycles without a reading, whose length the console does "
                   "not tell: their conversion times are known to a span of up to 10 ms, and "
                   "each is compared with the air of its span nearest to it)\n"),
            std::string::npos)
      << s;
}

// The plot puts readings and truth on the conversion times; the truth has a point for every
// cycle, the readings a gap where a cycle gave none.
TEST(Truth, PlotDrawsTheTruthUnderTheReadings) {
  Truth truth(ramp(), round_clock, 101325);
  const std::vector<Row> rows{row(1, 0, Status::ok, 105, 99500), row(2, 0, Status::sensor_error),
                              row(3, 0, Status::ok, 125, 97499)};
  std::vector<baro_log::TrueAir> air;
  for (const Row& r : rows) air.push_back(truth.at(r));
  const std::string script = baro_log::plot_script(rows, baro_log::PlotFormat::png, &air);
  EXPECT_NE(script.find("$readings << EOD\n0.500 10.5 99500\n\n2.500 12.5 97499\nEOD\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("$truth << EOD\n0.500 10.488 99500.00\n1.500 11.488 98500.00\n"
                        "2.500 12.488 97500.00\nEOD\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("plot $truth using 1:3 with lines"), std::string::npos) << script;
  EXPECT_NE(script.find("set xlabel \"device time of the conversion (s)\""), std::string::npos);
  // Without the truth: the readings alone, by cycle.
  const std::string plain = baro_log::plot_script(rows, baro_log::PlotFormat::png);
  EXPECT_EQ(plain.find("$truth"), std::string::npos);
  EXPECT_NE(plain.find("$readings << EOD\n1.000 10.5 99500\n\n3.000 12.5 97499\n"),
            std::string::npos)
      << plain;
}

#ifdef BARO_EMU
// The whole chain: the firmware image on the emulated board in air that changes fast (1000 Pa
// and 0.5 degC a second), its console read by baro-log against the same file. A clock a
// millisecond off would show as 1 Pa; a cycle off, as 1000 Pa.
TEST(TruthCli, TheEmulatedBoardReadsTheAirOfItsConversions) {
  if (!std::filesystem::exists(BARO_FIRMWARE_ELF)) GTEST_SKIP() << "no " << BARO_FIRMWARE_ELF;
  const auto world = proc::scratch("ramp.csv");
  proc::spit(world, "time_s,temperature_c,pressure_pa\n0,30,100000\n40,10,60000\n");
  const proc::Result board =
      proc::run(BARO_EMU, {"--world", world.string(), "--seconds", "25", BARO_FIRMWARE_ELF});
  ASSERT_EQ(board.status, 0) << board.err;
  const proc::Result r = proc::run(BARO_LOG, {"--truth", world.string()}, &board.out);
  ASSERT_EQ(r.status, 0) << r.err;

  std::istringstream csv(r.out);
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line,
            "cycle,time_s,temperature_c,pressure_pa,altitude_m,status,conversion_s,"
            "true_temperature_c,true_pressure_pa,true_altitude_m");
  int rows = 0;
  double sum_error = 0;
  while (std::getline(csv, line)) {
    std::vector<std::string> f(1);
    for (const char c : line) {
      if (c == ',') {
        f.emplace_back();
      } else {
        f.back().push_back(c);
      }
    }
    ASSERT_EQ(f.size(), 10u) << line;
    EXPECT_EQ(f[5], "ok") << line;
    ++rows;
    // Rounding (0.05 degC; 2.5 Pa, see the compensation's gaps) and the clock's own
    // uncertainty of a millisecond: the trace lengths that vary by a few bytes.
    EXPECT_NEAR(std::stod(f[2]), std::stod(f[7]), 0.05 + 0.5e-3) << line;
    EXPECT_NEAR(std::stod(f[3]), std::stod(f[8]), 2.5 + 1.0) << line;
    sum_error += std::stod(f[3]) - std::stod(f[8]);
  }
  EXPECT_GE(rows, 22);
  // The rounding goes either way and averages out over the readings; a clock half a
  // millisecond off would move the mean by 0.5 Pa.
  EXPECT_LT(std::abs(sum_error / rows), 0.5);
  EXPECT_NE(r.err.find("against the truth at each cycle's conversion time, " +
                       std::to_string(rows) + " readings:\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; 0 beyond 0.1 \u00b0C\n"), std::string::npos) << r.err;
}
#endif

#ifdef BARO_SIM
// Across fault windows of every kind: the readings are right, and so must be the summary: no
// reading may count as beyond the resolution for a conversion time misdated after a failed
// cycle (before, a busy-lock window gave hundreds on a climb).
TEST(TruthCli, FaultWindowsGiveNoFalseCount) {
  const auto world = proc::scratch("fast-ramp.csv");
  proc::spit(world, "time_s,temperature_c,pressure_pa\n0,30,100000\n40,10,60000\n");
  for (const char* fault : {"busy-lock@4-9", "absent@4-9", "nack-data@4-9", "stuck-sda@4-6"}) {
    SCOPED_TRACE(fault);
    const proc::Result board =
        proc::run(BARO_SIM, {"--world", world.string(), "--seconds", "20", "--fault", fault});
    ASSERT_EQ(board.status, 0) << board.err;
    const proc::Result r = proc::run(BARO_LOG, {"--truth", world.string()}, &board.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("; 0 beyond 1 Pa\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; 0 beyond 0.1 \u00b0C\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of them came after cycles without a reading"), std::string::npos)
        << r.err;
  }
}
#endif

// A truth file is read as the options are: a bad one is a usage error naming its row.
TEST(TruthCli, BadTruthIsOneLineAndStatusTwo) {
  const auto bad = proc::scratch("bad-truth.csv");
  proc::spit(bad, "time_s,temperature_c,altitude_m\n0,15,0\n10,15,12000\n");
  const std::string input = "Temperatura 150, Pressure 101325";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--truth", bad.string()},
       "baro-log: --truth: '" + bad.string() +
           "' line 3: altitude_m '12000' is out of range; accepted: -698 to 9163 m, where the "
           "standard atmosphere's pressure lies in the sensor's 30000 to 110000 Pa\n"},
      {{"--truth", "no-such-truth.csv"},
       "baro-log: --truth: cannot open 'no-such-truth.csv': No such file or directory\n"},
      {{"--truth-start", "0.1"},
       "baro-log: --truth-start: has no truth to match; accepted: with --truth FILE\n"},
      {{"--truth-start=-1", "--truth", bad.string()}, "--truth-start: '-1' is not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const proc::Result r = proc::run(BARO_LOG, c.args, &input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
