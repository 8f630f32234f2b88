#include "baro_log/truth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "baro_log/output.h"

namespace baro_log {
namespace {

// The firmware starts the temperature conversion, waits 5 ms, reads and traces the word
// (about 40 console bytes), waits 1 ms, then starts the pressure conversion.
constexpr double temperature_lead_s = 0.0122;

// The sensor's resolution: its results come in 0.1 degC and 1 Pa.
constexpr double temperature_resolution = 0.1;
constexpr double pressure_resolution = 1.0;
constexpr double slack = 1e-9;  // a rounded reading exactly one count off is not beyond

}  // namespace

Truth::Truth(sim::Scenario scenario, const BoardClock& clock, double sea_level_pa)
    : scenario_(std::move(scenario)), clock_(clock), sea_level_pa_(sea_level_pa) {}

TrueAir Truth::at(const Row& row) {
  if (!first_cycle_) {
    first_cycle_ = row.cycle;
    first_offset_ = row.offset;
  }
  const double cycles = static_cast<double>(row.cycle) - static_cast<double>(*first_cycle_);
  const double bytes = static_cast<double>(row.offset) - static_cast<double>(*first_offset_);
  const double t = clock_.start_s + cycles * clock_.fixed_s + bytes * clock_.byte_s;
  const sim::Air pressure_air = scenario_.at_seconds(t);
  const sim::Air temperature_air = scenario_.at_seconds(t - temperature_lead_s);
  const double failed = static_cast<double>(cycles_without_reading_);
  // This cycle's own length does not move its conversion: it counts from the next one.
  if (!row.has_reading()) ++cycles_without_reading_;
  return {t,
          temperature_air.temperature_c,
          pressure_air.pressure_pa,
          altitude_m(pressure_air.pressure_pa, sea_level_pa_).value_or(0),
          failed * clock_.failed_shorter_s,
          failed * clock_.failed_longer_s};
}

Truth::Range Truth::range(double from, double to) const {
  std::vector<double> times = scenario_.row_times_within(from, to);
  times.push_back(from);
  times.push_back(to);
  Range r{};
  bool first = true;
  for (const double t : times) {
    const double p = scenario_.at_seconds(t).pressure_pa;
    const double c = scenario_.at_seconds(t - temperature_lead_s).temperature_c;
    r.lo_pressure = first ? p : std::min(r.lo_pressure, p);
    r.hi_pressure = first ? p : std::max(r.hi_pressure, p);
    r.lo_temperature = first ? c : std::min(r.lo_temperature, c);
    r.hi_temperature = first ? c : std::max(r.hi_temperature, c);
    first = false;
  }
  return r;
}

void Truth::Errors::add(double error, double resolution) {
  sum += error;
  largest = std::max(largest, std::abs(error));
  if (std::abs(error) > resolution + slack) ++beyond;
}

void Truth::add(const Row& row, const TrueAir& air) {
  if (!row.has_reading()) return;
  ++readings_;
  const double temperature = row.temperature / 10.0;
  const double pressure = row.pressure;
  // The air to compare with: that of the estimated time, or, when the time is known only to
  // a span, the air of the span nearest to the reading.
  double true_temperature = air.temperature_c;
  double true_pressure = air.pressure_pa;
  if (air.early_s > 0 || air.late_s > 0) {
    ++uncertain_readings_;
    widest_s_ = std::max(widest_s_, air.early_s + air.late_s);
    const Range r = range(air.conversion_s - air.early_s, air.conversion_s + air.late_s);
    true_temperature = std::clamp(temperature, r.lo_temperature, r.hi_temperature);
    true_pressure = std::clamp(pressure, r.lo_pressure, r.hi_pressure);
  }
  temperature_.add(temperature - true_temperature, temperature_resolution);
  pressure_.add(pressure - true_pressure, pressure_resolution);
  const double reading_m = altitude_m(pressure, sea_level_pa_).value_or(0);
  const double true_m = altitude_m(true_pressure, sea_level_pa_).value_or(0);
  // The height that one pascal makes at this pressure.
  const double step_m =
      std::abs(true_m - altitude_m(true_pressure + pressure_resolution, sea_level_pa_).value_or(0));
  altitude_.add(reading_m - true_m, step_m);
}

std::string Truth::summary() const {
  if (readings_ == 0) return {};
  const double n = static_cast<double>(readings_);
  char text[512];
  std::snprintf(text, sizeof text,
                "against the truth at each cycle's conversion time, %llu readings:\n"
                "temperature error: mean %+.3f, largest %.3f \u00b0C; %llu beyond 0.1 \u00b0C\n"
                "pressure error: mean %+.2f, largest %.2f Pa; %llu beyond 1 Pa\n"
                "altitude error: mean %+.3f, largest %.3f m; %llu beyond the height of 1 Pa\n",
                static_cast<unsigned long long>(readings_), temperature_.sum / n,
                temperature_.largest, static_cast<unsigned long long>(temperature_.beyond),
                pressure_.sum / n, pressure_.largest,
                static_cast<unsigned long long>(pressure_.beyond), altitude_.sum / n,
                altitude_.largest, static_cast<unsigned long long>(altitude_.beyond));
  std::string out = text;
  if (uncertain_readings_ > 0) {
    // Honest about what the console cannot tell: how long a cycle without a reading took.
    std::snprintf(text, sizeof text,
                  "(%llu of them came after cycles without a reading, whose length the console "
                  "does not tell: their conversion times are known to a span of up to %.0f ms, "
                  "and each is compared with the air of its span nearest to it)\n",
                  static_cast<unsigned long long>(uncertain_readings_), widest_s_ * 1000);
    out += text;
  }
  return out;
}

}  // namespace baro_log
