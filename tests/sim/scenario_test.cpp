// Air that changes: the standard atmosphere against its published table, the file format and
// its refusals, the air between rows, and the sensor sampling it as a conversion starts.
#include "sim/scenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bmp085.h"
#include "sim/bus.h"
#include "sim/events.h"
#include "sim_test_util.h"

namespace sim {
namespace {

// US Standard Atmosphere 1976, pressure at geopotential altitude, as published (Pa).
struct TablePoint {
  double altitude_m;
  double pressure_pa;
};
constexpr TablePoint standard_table[] = {{0, 101325},   {500, 95461},  {1000, 89875},
                                         {1500, 84556}, {2000, 79495}, {2500, 74682},
                                         {3000, 70108}, {9000, 30742}, {-500, 107478}};

TEST(StandardAtmosphere, ReproducesThePublishedTable) {
  for (const TablePoint& p : standard_table) {
    // The table rounds to the pascal; the formula's constants are good to about 0.6 Pa.
    EXPECT_NEAR(standard_pressure_pa(p.altitude_m), p.pressure_pa, 1.0) << p.altitude_m;
    // Near sea level 1 Pa is about 0.08 m, at 9000 m about 0.2 m.
    EXPECT_NEAR(standard_altitude_m(p.pressure_pa), p.altitude_m, 0.25) << p.altitude_m;
  }
}

// The troposphere's pressure from the temperature at each height: p = p0 (T / T0)^(g M / (R L))
// with T = T0 - L h, computed here from the constants of the US Standard Atmosphere 1976
// (T0 = 288.15 K, L = 6.5 K/km, g = 9.80665 m/s^2, M = 28.9644 g/mol, R = 8.31432 J/(mol K)).
// Exact to far below the 0.02 Pa asked of the model; a change of its exponent in the fourth
// decimal moves the pressure by up to 0.7 Pa over the sensor's range.
TEST(StandardAtmosphere, AgreesWithTheIsaConstantsToTwoHundredthsOfAPascal) {
  constexpr double t0 = 288.15, l = 0.0065, g = 9.80665, m = 0.0289644, r = 8.31432;
  for (double h = -698; h <= 9163; h += 97) {
    const double temperature = t0 - l * h;
    const double reference = 101325 * std::exp(g * m / (r * l) * std::log(temperature / t0));
    EXPECT_NEAR(standard_pressure_pa(h), reference, 0.02) << h;
    EXPECT_NEAR(standard_altitude_m(reference), h, 0.002) << h;
  }
}

std::optional<Scenario> parse(const std::string& text, std::string* error = nullptr) {
  std::string message;
  auto s = Scenario::parse(text, "air.csv", message);
  if (error != nullptr) *error = message;
  return s;
}

TEST(Scenario, LinearBetweenRowsHeldOutside) {
  const auto s = parse(
      "time_s,temperature_c,pressure_pa\n"
      "10,20,100000\n"
      "20,10,90000\n"
      "40,10,95000\n");
  ASSERT_TRUE(s);
  struct Expect {
    double t, temperature, pressure;
  };
  for (const Expect e : {Expect{0, 20, 100000}, Expect{10, 20, 100000}, Expect{12.5, 17.5, 97500},
                         Expect{20, 10, 90000}, Expect{30, 10, 92500}, Expect{40, 10, 95000},
                         Expect{1e6, 10, 95000}}) {
    const Air a = s->at_seconds(e.t);
    EXPECT_NEAR(a.temperature_c, e.temperature, 1e-9) << e.t;
    EXPECT_NEAR(a.pressure_pa, e.pressure, 1e-6) << e.t;
  }
  // Device time in nanoseconds lands on the same line.
  EXPECT_NEAR(s->at(12'500'000'000).pressure_pa, 97500, 1e-6);
}

// With altitudes the altitude is what moves linearly: half way up a climb from 0 to 3000 m
// the pressure is that of 1500 m, not the mean of the two ends' pressures (some 1000 Pa, or
// 90 m, apart).
TEST(Scenario, AltitudeRowsInterpolateTheAltitude) {
  const auto s = parse(
      "# a climb\n"
      "time_s,temperature_c,altitude_m\n"
      "0,15,0\n"
      "300,-4.5,3000\n");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->by_altitude());
  EXPECT_NEAR(s->at_seconds(0).pressure_pa, 101325, 0.01);
  EXPECT_NEAR(s->at_seconds(150).pressure_pa, 84556, 1.0);
  EXPECT_NEAR(s->at_seconds(150).temperature_c, 5.25, 1e-9);
  EXPECT_NEAR(s->at_seconds(300).pressure_pa, 70108, 1.0);
}

TEST(Scenario, AcceptsTheWaysPeopleWriteCsv) {
  // Columns in another order, blanks around values, CR LF, comments and empty lines, a last
  // line without its end.
  const auto s = parse(
      "\r\n# recorded on the balcony\r\n"
      " pressure_pa , time_s,temperature_c\r\n"
      "\r\n"
      "100000, 0 ,-40\r\n"
      "# a gap\r\n"
      "30000,1e3,85");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rows(), 2u);
  EXPECT_EQ(s->end_s(), 1000);
  EXPECT_NEAR(s->at_seconds(500).pressure_pa, 65000, 1e-6);
  EXPECT_NEAR(s->at_seconds(500).temperature_c, 22.5, 1e-9);

  // A spreadsheet's byte order mark before the header.
  const auto marked = parse("\xEF\xBB\xBFtime_s,temperature_c,pressure_pa\r\n0,20,100000\r\n");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->rows(), 1u);
}

struct BadFile {
  const char* label;
  std::string text;
  std::vector<std::string> names;  // what the one line must say
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.label; }

class ScenarioRefuses : public testing::TestWithParam<BadFile> {};

TEST_P(ScenarioRefuses, WithOneLineNamingTheRow) {
  std::string error;
  EXPECT_FALSE(parse(GetParam().text, &error));
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  for (const std::string& n : GetParam().names) {
    EXPECT_NE(error.find(n), std::string::npos) << "'" << n << "' not in: " << error;
  }
}

const std::string header = "time_s,temperature_c,pressure_pa\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioRefuses,
    testing::Values(
        BadFile{"unsorted",
                header + "0,20,100000\n5,20,100000\n3,20,100000\n",
                {"'air.csv' line 4:", "time_s '3' is not after the previous row's 5",
                 "increasing time"}},
        BadFile{"repeated_time",
                header + "0,20,100000\n# step\n0,25,100000\n",
                {"line 4:", "time_s '0' is not after"}},
        BadFile{"time_not_a_number",
                header + "0,20,100000\n1O,20,100000\n",
                {"line 3:", "time_s '1O' is not a number; accepted: 0 to 1e9 seconds"}},
        BadFile{"time_too_large_for_a_number",
                header + "1e999,20,100000\n",
                {"line 2:", "time_s '1e999' is out of range; accepted: 0 to 1e9 seconds"}},
        BadFile{"pressure_too_large_for_a_number",
                header + "0,20,-1e400\n",
                {"line 2:", "pressure_pa '-1e400' is out of range; accepted: the sensor's 30000"}},
        BadFile{"mark_inside",
                "# a comment\n\xEF\xBB\xBFtime_s,temperature_c,pressure_pa\n",
                {"line 2:", "unknown column"}},
        BadFile{"time_empty", header + ",20,100000\n", {"line 2:", "time_s '' is not a number"}},
        BadFile{"time_negative", header + "-1,20,100000\n", {"line 2:", "time_s '-1'", "range"}},
        BadFile{"time_infinite", header + "inf,20,100000\n", {"line 2:", "not a number"}},
        BadFile{"too_warm",
                header + "0,20,100000\n1,85.5,100000\n",
                {"line 3:", "temperature_c '85.5' is out of range", "-40 to 85"}},
        BadFile{"too_cold", header + "0,-40.1,100000\n", {"line 2:", "temperature_c '-40.1'"}},
        BadFile{"pressure_low",
                header + "0,20,29999\n",
                {"line 2:", "pressure_pa '29999' is out of range", "30000 to 110000"}},
        BadFile{"pressure_high", header + "0,20,110001\n", {"line 2:", "pressure_pa '110001'"}},
        BadFile{"altitude_high",
                "time_s,temperature_c,altitude_m\n0,20,0\n1,20,9200\n",
                {"line 3:", "altitude_m '9200' is out of range", "-698 to 9163 m"}},
        BadFile{"altitude_low",
                "time_s,temperature_c,altitude_m\n0,20,-700\n",
                {"line 2:", "altitude_m '-700'"}},
        BadFile{"missing_pressure",
                "time_s,temperature_c\n0,20\n",
                {"line 1:", "missing column pressure_pa (or altitude_m)"}},
        BadFile{"missing_time",
                "# comment\ntemperature_c,pressure_pa\n20,100000\n",
                {"line 2:", "missing column time_s"}},
        BadFile{"missing_temperature",
                "time_s,pressure_pa\n0,100000\n",
                {"line 1:", "missing column temperature_c"}},
        BadFile{"both_heights",
                "time_s,temperature_c,pressure_pa,altitude_m\n",
                {"line 1:", "both pressure_pa and altitude_m"}},
        BadFile{"unknown_column",
                "time_s,temperature_c,pressure_hpa\n",
                {"line 1:", "unknown column 'pressure_hpa'", "time_s,temperature_c,pressure_pa"}},
        BadFile{"twice", "time_s,time_s,temperature_c\n", {"line 1:", "'time_s' appears twice"}},
        BadFile{"short_row", header + "0,20,100000\n1,20\n", {"line 3:", "2 values", "3"}},
        BadFile{"long_row", header + "0,20,100000,7\n", {"line 2:", "4 values"}},
        BadFile{"no_rows", header + "# nothing yet\n", {"'air.csv': no rows"}},
        BadFile{"empty", "", {"'air.csv': no header"}},
        BadFile{"control_characters",
                header + "0,2\x01"
                         "0,100000\n",
                {"line 2:", "temperature_c '2?0' is not a number"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Scenario, LoadNamesAFileThatCannotBeOpened) {
  std::string error;
  EXPECT_FALSE(Scenario::load("no-such-dir/air.csv", error));
  EXPECT_EQ(error, "cannot open 'no-such-dir/air.csv': No such file or directory");
}

// Streams that never end, and names that are no file of rows, are refused at once (before,
// /dev/zero was read until memory ran out, and a FIFO without a writer waited for ever).
TEST(Scenario, LoadTakesOnlyARegularFileOfBoundedSize) {
  test::TempFile fifo("air.fifo"), huge("huge.csv"), good("good.csv");
  ASSERT_EQ(mkfifo(fifo.path().c_str(), 0600), 0);
  std::ofstream(good.path()) << "\xEF\xBB\xBFtime_s,temperature_c,pressure_pa\n0,20,100000\n";
  {
    std::ofstream(huge.path()) << "time_s,temperature_c,pressure_pa\n";
    ASSERT_EQ(truncate(huge.path().c_str(), off_t{65} << 20), 0);  // sparse: costs nothing
  }
  struct Case {
    std::string path;
    std::string error;  // empty: loaded
  };
  const std::string dir = testing::TempDir();
  const Case cases[] = {
      {"/dev/zero", "'/dev/zero': is a character device; accepted: a regular file (CSV)"},
      {"/dev/urandom", "'/dev/urandom': is a character device; accepted: a regular file (CSV)"},
      {dir, "'" + dir + "': is a directory; accepted: a regular file (CSV)"},
      {fifo.path(), "'" + fifo.path() + "': is a pipe; accepted: a regular file (CSV)"},
      {huge.path(),
       "'" + huge.path() + "': is larger than 64 MiB; accepted: a CSV file of at most that size"},
      {good.path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    const auto s = Scenario::load(c.path, error);
    EXPECT_EQ(s.has_value(), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

// ---- the sensor in changing air ---------------------------------------------------------------

// The air jumps from 15 degC, 101325 Pa to 25 degC, 80000 Pa between 1.000 s and 1.001 s. A
// conversion commanded before the jump and read after it still gives the air of its start.
TEST(SensorInScenario, SamplesTheAirAsTheConversionStarts) {
  std::string error;
  const auto s = Scenario::parse(
      "time_s,temperature_c,pressure_pa\n1.000,15,101325\n1.001,25,80000\n", "jump", error);
  ASSERT_TRUE(s) << error;
  Bus bus;
  Bmp085 sensor;
  sensor.set_scenario(&*s);
  bus.attach(sensor);
  test::Master m{bus};
  struct Cycle {
    Nanos temperature_at, pressure_at;   // commands; each word is read 30 ms later
    std::int32_t temperature, pressure;  // what the words must compensate to
  };
  for (const Cycle c : {Cycle{999 * ns_per_ms, 1000 * ns_per_ms, 150, 101325},
                        Cycle{1002 * ns_per_ms, 1040 * ns_per_ms, 250, 80000}}) {
    m.write(c.temperature_at, 0x77, {0xF4, 0x2E});
    const auto t = m.read(c.temperature_at + 30 * ns_per_ms, 0x77, 0xF6, 2);
    m.write(c.pressure_at, 0x77, {0xF4, 0xF4});
    const auto p = m.read(c.pressure_at + 30 * ns_per_ms, 0x77, 0xF6, 3);
    const std::uint32_t ut = static_cast<std::uint32_t>(t[0] << 8 | t[1]);
    const std::uint32_t up = static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]) >> 5;
    const Reading r = compensate(datasheet_calibration, ut, up);
    EXPECT_EQ(r.temperature, c.temperature) << c.temperature_at;
    EXPECT_NEAR(r.pressure, c.pressure, 1) << c.pressure_at;
  }
}

// With a scenario whose temperature moves fast, the pressure word is the one that the UT of
// the last temperature conversion compensates to the air's pressure, as the firmware does
// with it: temperature 100 ms before the pressure, and the air 3 degC warmer by then.
TEST(SensorInScenario, PressureWordFitsTheLastTemperatureWord) {
  std::string error;
  const auto s = Scenario::parse("time_s,temperature_c,pressure_pa\n0,10,95000\n1,40,95000\n",
                                 "warming", error);
  ASSERT_TRUE(s) << error;
  Bus bus;
  Bmp085 sensor;
  sensor.set_scenario(&*s);
  bus.attach(sensor);
  test::Master m{bus};
  m.write(200 * ns_per_ms, 0x77, {0xF4, 0x2E});
  const auto t = m.read(210 * ns_per_ms, 0x77, 0xF6, 2);
  m.write(300 * ns_per_ms, 0x77, {0xF4, 0xF4});
  const auto p = m.read(330 * ns_per_ms, 0x77, 0xF6, 3);
  const std::uint32_t ut = static_cast<std::uint32_t>(t[0] << 8 | t[1]);
  const std::uint32_t up = static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]) >> 5;
  const Reading r = compensate(datasheet_calibration, ut, up);
  EXPECT_EQ(r.temperature, 160);
  EXPECT_NEAR(r.pressure, 95000, 1);
}

TEST(SensorInScenario, EventLogGivesEachConversionItsAir) {
  test::TempFile file("conversions.jsonl");
  std::string error;
  auto log = EventLog::open(file.path(), error);
  ASSERT_TRUE(log) << error;
  Bus bus(log.get());
  Bmp085 sensor;
  sensor.set_event_log(log.get());
  sensor.set_air(21.5, 100000.25);
  sensor.set_raw_ut(27898);  // fixed words, so that the lines are known exactly
  sensor.set_raw_up(6103808);
  bus.attach(sensor);
  test::Master m{bus};
  m.write(1'000'000'000, 0x77, {0xF4, 0x2E});
  m.read(1'010'000'000, 0x77, 0xF6, 2);        // no conversion: no line
  m.write(1'020'000'000, 0x77, {0xF4, 0xB4});  // pressure at oversampling 2
  m.write(1'030'000'000, 0x77, {0xF4, 0x00});  // not a command: no line
  log.reset();
  const std::vector<std::string> lines = file.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].substr(0, 30), R"({"t":1.000000000,"type":"i2c",)");
  EXPECT_EQ(lines[1],
            R"({"t":1.000000000,"type":"conversion","kind":"temperature","temperature_c":21.500,)"
            R"("pressure_pa":100000.25,"word":27898})");
  EXPECT_EQ(lines[2].substr(0, 30), R"({"t":1.010000000,"type":"i2c",)");
  EXPECT_EQ(lines[3].substr(0, 30), R"({"t":1.020000000,"type":"i2c",)");
  EXPECT_EQ(lines[4], R"({"t":1.020000000,"type":"conversion","kind":"pressure","oss":2,)"
                      R"("temperature_c":21.500,"pressure_pa":100000.25,"word":6103808})");
  EXPECT_EQ(lines[5].substr(0, 30), R"({"t":1.030000000,"type":"i2c",)");
}

}  // namespace
}  // namespace sim
