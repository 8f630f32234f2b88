// Air that changes with device time, read from a CSV file: a recorded day of weather, a lift
// ride or a flight, replayed to the simulated sensor.
//
// The file: a header naming the columns, then one row per point in time.
//   time_s,temperature_c,pressure_pa      (or altitude_m in place of pressure_pa)
//   0,15.0,101325
//   600,-4.5,70108
// Columns in any order, separated by commas, blanks around a value ignored; lines starting
// with '#' and empty lines are skipped; CR LF line ends are accepted. Times in seconds from
// the start of the run, 0 to 1e9, each row later than the one before. Between two rows the
// values are linear in time (with altitude_m the altitude is, and the pressure follows from
// it); before the first row and after the last the air is held.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"

namespace sim {

// The range in which the sensor measures, and so the range a file or an option may set.
inline constexpr double min_temperature_c = -40;
inline constexpr double max_temperature_c = 85;
inline constexpr double min_pressure_pa = 30000;
inline constexpr double max_pressure_pa = 110000;

// The standard atmosphere's troposphere (up to 11 000 m): the pressure at an altitude above
// mean sea level, p = 101325 Pa * (1 - 2.25577e-5 * h / m)^5.25588, and its inverse.
double standard_pressure_pa(double altitude_m);
double standard_altitude_m(double pressure_pa);

struct Air {
  double temperature_c;
  double pressure_pa;
};

class Scenario {
 public:
  // The rows of a file's text; `name` is how messages call the file. On a fault: nullopt,
  // and `error` is one line naming the file, the line number and what is accepted.
  static std::optional<Scenario> parse(std::string_view text, std::string_view name,
                                       std::string& error);
  // The same, reading the file at `path`.
  static std::optional<Scenario> load(const std::string& path, std::string& error);

  // The air at device time t.
  Air at(Nanos t) const;
  Air at_seconds(double t) const;

  bool by_altitude() const { return by_altitude_; }  // the file gave altitude_m
  std::size_t rows() const { return rows_.size(); }
  double end_s() const { return rows_.back().time_s; }  // the time of the last row
  // The times of the rows strictly between from and to: with the two ends, where the air's
  // extremes over that span lie.
  std::vector<double> row_times_within(double from, double to) const;

 private:
  struct Row {
    double time_s;
    double temperature_c;
    double height;  // pressure in Pa, or altitude in m when by_altitude_
  };
  Scenario() = default;

  std::vector<Row> rows_;
  bool by_altitude_ = false;
};

}  // namespace sim
