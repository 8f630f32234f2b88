// baro-sim replaying the example scenarios end to end: every reading the application prints is
// the air of the file at the moment its conversions started, to the sensor's resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace {

// ---- the reference: the example file read on its own terms ----------------------------------

struct Point {
  double t, temperature, height;
};

struct Truth {
  std::vector<Point> points;
  bool altitude = false;

  // The pressure of a height column value: the troposphere of the standard atmosphere.
  double pressure(double height) const {
    return altitude ? 101325.0 * std::pow(1.0 - 2.25577e-5 * height, 5.25588) : height;
  }
  // Linear between points, held outside them; found by walking the points.
  Point at(double t) const {
    if (t <= points.front().t) return points.front();
    for (std::size_t i = 1; i < points.size(); ++i) {
      if (t <= points[i].t) {
        const Point& a = points[i - 1];
        const Point& b = points[i];
        const double f = (t - a.t) / (b.t - a.t);
        return {t, a.temperature + f * (b.temperature - a.temperature),
                a.height + f * (b.height - a.height)};
      }
    }
    return points.back();
  }
};

// The examples are written as time_s,temperature_c,pressure_pa or ...,altitude_m.
Truth read_truth(const std::string& path) {
  Truth truth;
  std::ifstream in(path);
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      truth.altitude = line.find("altitude_m") != std::string::npos;
      header = false;
      continue;
    }
    Point p{};
    if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &p.t, &p.temperature, &p.height) == 3) {
      truth.points.push_back(p);
    }
  }
  return truth;
}

// The start times of the transactions that command a conversion, from the event log. The
// command byte is the third byte after the START: 28 bit times at 100 kHz, so the conversion
// starts within a millisecond of the time logged.
struct Commands {
  std::vector<double> temperature, pressure;
};

Commands read_commands(const std::string& events) {
  Commands c;
  std::ifstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("type":"i2c")") == std::string::npos) continue;
    const bool t = line.find(R"("0xF4 ACK","0x2E ACK","STOP")") != std::string::npos;
    const bool p = line.find(R"("0xF4 ACK","0xF4 ACK","STOP")") != std::string::npos;
    if (!t && !p) continue;
    (t ? c.temperature : c.pressure).push_back(std::stod(line.substr(5)));
  }
  return c;
}

struct Reading {
  int temperature;  // 0.1 degC
  int pressure;     // Pa
};

std::vector<Reading> read_readings(const std::string& console) {
  std::vector<Reading> out;
  constexpr std::string_view head = "Temperatura ", middle = ", Pressure ";
  const char* const end = console.data() + console.size();
  for (std::size_t at = console.find(head); at != std::string::npos;
       at = console.find(head, at + 1)) {
    Reading r{};
    const auto t = std::from_chars(console.data() + at + head.size(), end, r.temperature);
    if (t.ec != std::errc() || std::string_view(t.ptr, end).substr(0, middle.size()) != middle)
      continue;
    if (std::from_chars(t.ptr + middle.size(), end, r.pressure).ec == std::errc()) out.push_back(r);
  }
  return out;
}

struct Scenario {
  const char* file;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.file; }

class ReplayedAir : public testing::TestWithParam<Scenario> {};

TEST_P(ReplayedAir, EveryReadingIsTheAirOfItsConversion) {
  const std::string path = std::string(BARO_EXAMPLES) + "/" + GetParam().file;
  const Truth truth = read_truth(path);
  ASSERT_GE(truth.points.size(), 2u) << path;
  // The whole file and two cycles after its last row.
  const double seconds = truth.points.back().t + 2.5;
  const auto events = proc::scratch(std::string(GetParam().file) + ".jsonl");
  // The optimised baro-sim: a file may hold a day, which takes it a second and the build with
  // sanitizers many.
  ASSERT_TRUE(std::filesystem::exists(BARO_RELEASE_SIM))
      << "make tools builds " << BARO_RELEASE_SIM;
  const proc::Result r = proc::run(
      BARO_RELEASE_SIM,
      {"--world", path, "--seconds", std::to_string(seconds), "--events", events.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Reading> readings = read_readings(r.out);
  const Commands commands = read_commands(events.string());
  std::filesystem::remove(events);

  // A cycle is a little over a second (1 s wait, 32 ms of conversions, its console text).
  EXPECT_GT(readings.size(), static_cast<std::size_t>(seconds / 1.1));
  ASSERT_LE(readings.size(), commands.pressure.size());
  ASSERT_LE(readings.size(), commands.temperature.size());

  // The allowed error: the compensation's resolution around the air's range over the
  // millisecond in which the command byte went out. Temperature: rounded to the nearest
  // 0.1 degC, so half a count. Pressure: the air is rounded to the pascal (0.5 Pa) and the
  // word sought whose pressure is nearest to that. The integer compensation does not reach
  // every pascal: where p >> 8 steps, its (p >> 8)^2 term jumps by up to
  // (2 * 430 + 1) * 3038 / 2^16 / 16 = 2.5 Pa (at 110 kPa), which with a word's own step and
  // the final shift makes gaps of up to 4 Pa; the nearest reachable value is then 2 Pa off.
  // 2.5 Pa in all.
  constexpr double window_s = 1e-3;
  int min_pressure = 1 << 30, max_pressure = 0;
  for (std::size_t k = 0; k < readings.size(); ++k) {
    const double tt = commands.temperature[k], tp = commands.pressure[k];
    const Point t0 = truth.at(tt), t1 = truth.at(tt + window_s);
    const double lo_t = std::min(t0.temperature, t1.temperature) * 10 - 0.5 - 1e-6;
    const double hi_t = std::max(t0.temperature, t1.temperature) * 10 + 0.5 + 1e-6;
    EXPECT_TRUE(readings[k].temperature >= lo_t && readings[k].temperature <= hi_t)
        << "cycle " << k + 1 << " at " << tt << " s: " << readings[k].temperature << " not in ["
        << lo_t << ", " << hi_t << "] (0.1 degC)";
    const double p0 = truth.pressure(truth.at(tp).height);
    const double p1 = truth.pressure(truth.at(tp + window_s).height);
    const double lo_p = std::min(p0, p1) - 2.5, hi_p = std::max(p0, p1) + 2.5;
    EXPECT_TRUE(readings[k].pressure >= lo_p && readings[k].pressure <= hi_p)
        << "cycle " << k + 1 << " at " << tp << " s: " << readings[k].pressure << " not in ["
        << lo_p << ", " << hi_p << "] Pa";
    min_pressure = std::min(min_pressure, readings[k].pressure);
    max_pressure = std::max(max_pressure, readings[k].pressure);
    if (HasFailure() && k > 20) break;  // the first ones say enough
  }
  // The readings went the whole way the file goes: its extremes lie on rows where the air is
  // held for a while or moves by less than 1 Pa a second, so a cycle comes within 1 Pa of them,
  // and reads them to within the 2.5 Pa above.
  double min_truth = 1e9, max_truth = 0;
  for (const Point& p : truth.points) {
    min_truth = std::min(min_truth, truth.pressure(p.height));
    max_truth = std::max(max_truth, truth.pressure(p.height));
  }
  EXPECT_GT(max_truth - min_truth, 1000);
  EXPECT_NEAR(min_pressure, min_truth, 3.5);
  EXPECT_NEAR(max_pressure, max_truth, 3.5);
}

INSTANTIATE_TEST_SUITE_P(Examples, ReplayedAir,
                         testing::Values(Scenario{"climb.csv"}, Scenario{"lift.csv"},
                                         Scenario{"cold-front.csv"}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
