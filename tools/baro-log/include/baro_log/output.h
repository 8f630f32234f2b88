// What the reader makes of its rows: CSV, a line for a person, the altitude, a summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "baro_log/parser.h"

namespace baro_log {

inline constexpr double standard_sea_level_pa = 101325.0;

// The international barometric formula; none for a pressure that is not positive.
std::optional<double> altitude_m(double pressure_pa, double sea_level_pa);

// A value in tenths, written with one decimal: -52 is "-5.2".
std::string tenths(std::int32_t value);

std::string_view csv_header();
std::string csv_row(const Row& row, double sea_level_pa);

// One line for a person watching the terminal.
std::string live_line(const Row& row, double sea_level_pa);

// Counts and extremes of a run, for the end.
class Summary {
 public:
  void add(const Row& row);
  void add(const Problem& problem) { damaged_lines_ += problem.corrupt ? 1 : 0; }
  std::string text() const;

  std::uint64_t count(Status status) const { return counts_[static_cast<int>(status)]; }

 private:
  struct Range {
    std::int32_t min = 0, max = 0;
    double sum = 0;
    void add(std::int32_t v, bool first);
  };
  std::uint64_t counts_[4] = {};
  std::uint64_t damaged_lines_ = 0;
  Range temperature_, pressure_;
};

}  // namespace baro_log
