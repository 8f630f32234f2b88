#include "baro_log/truth.h"

#include <cmath>
#include <cstdio>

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
  return {t, temperature_air.temperature_c, pressure_air.pressure_pa,
          altitude_m(pressure_air.pressure_pa, sea_level_pa_).value_or(0)};
}

void Truth::Errors::add(double error, double resolution) {
  sum += error;
  largest = std::max(largest, std::abs(error));
  if (std::abs(error) > resolution + slack) ++beyond;
}

void Truth::add(const Row& row, const TrueAir& air) {
  if (!row.has_reading()) return;
  ++readings_;
  temperature_.add(row.temperature / 10.0 - air.temperature_c, temperature_resolution);
  pressure_.add(row.pressure - air.pressure_pa, pressure_resolution);
  const double reading_m = altitude_m(row.pressure, sea_level_pa_).value_or(0);
  // The height that one pascal makes at this pressure.
  const double step_m =
      std::abs(altitude_m(air.pressure_pa, sea_level_pa_).value_or(0) -
               altitude_m(air.pressure_pa + pressure_resolution, sea_level_pa_).value_or(0));
  altitude_.add(reading_m - air.altitude_m, step_m);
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
  return text;
}

}  // namespace baro_log
