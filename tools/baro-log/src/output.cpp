#include "baro_log/output.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace baro_log {

namespace {

// NOLINTNEXTLINE(cert-dcl50-cpp): a printf wrapper, its arguments checked against fmt
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
  char text[160];
  std::va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

}  // namespace

std::optional<double> altitude_m(double pressure_pa, double sea_level_pa) {
  if (!(pressure_pa > 0) || !(sea_level_pa > 0)) return std::nullopt;
  return 44330.0 * (1.0 - std::pow(pressure_pa / sea_level_pa, 1.0 / 5.255));
}

std::string tenths(std::int32_t value) {
  const std::int64_t v = value;
  const std::int64_t magnitude = v < 0 ? -v : v;
  return format("%s%lld.%lld", v < 0 ? "-" : "", static_cast<long long>(magnitude / 10),
                static_cast<long long>(magnitude % 10));
}

std::string_view csv_header() {
  return "cycle,time_s,temperature_c,pressure_pa,altitude_m,status\n";
}

std::string csv_row(const Row& row, double sea_level_pa) {
  std::string line = std::to_string(row.cycle) + ",";
  if (row.time_s) line += format("%.3f", *row.time_s);
  line += ",";
  if (row.has_reading()) {
    line += tenths(row.temperature) + "," + std::to_string(row.pressure) + ",";
    if (auto h = altitude_m(row.pressure, sea_level_pa)) line += format("%.2f", *h);
  } else {
    line += ",,";
  }
  line += ",";
  line += status_name(row.status);
  line += "\n";
  return line;
}

std::string live_line(const Row& row, double sea_level_pa) {
  std::string line = format("cycle %6llu", static_cast<unsigned long long>(row.cycle));
  if (row.time_s) line += format("  %9.1f s", *row.time_s);
  if (!row.has_reading()) {
    line += row.status == Status::sensor_error ? "  sensor error" : "  corrupt line";
    return line + "\n";
  }
  line += format("  %6s \u00b0C  %7ld Pa", tenths(row.temperature).c_str(),
                 static_cast<long>(row.pressure));
  if (auto h = altitude_m(row.pressure, sea_level_pa)) line += format("  %8.1f m", *h);
  if (row.status == Status::unverified) line += "  (unverified)";
  return line + "\n";
}

void Summary::Range::add(std::int32_t v, bool first) {
  if (first || v < min) min = v;
  if (first || v > max) max = v;
  sum += v;
}

void Summary::add(const Row& row) {
  const std::uint64_t readings = count(Status::ok) + count(Status::unverified);
  if (row.has_reading()) {
    temperature_.add(row.temperature, readings == 0);
    pressure_.add(row.pressure, readings == 0);
  }
  ++counts_[static_cast<int>(row.status)];
}

std::string Summary::text() const {
  const std::uint64_t readings = count(Status::ok) + count(Status::unverified);
  std::string text = format(
      "readings: %llu (%llu ok, %llu unverified), sensor errors: %llu, corrupt: %llu "
      "(damaged lines: %llu)\n",
      static_cast<unsigned long long>(readings), static_cast<unsigned long long>(count(Status::ok)),
      static_cast<unsigned long long>(count(Status::unverified)),
      static_cast<unsigned long long>(count(Status::sensor_error)),
      static_cast<unsigned long long>(count(Status::corrupt)),
      static_cast<unsigned long long>(damaged_lines_));
  if (readings == 0) return text;
  const double n = static_cast<double>(readings);
  text += "temperature: min " + tenths(temperature_.min) + ", max " + tenths(temperature_.max) +
          format(", mean %.2f \u00b0C\n", temperature_.sum / n / 10.0);
  text += format("pressure: min %ld, max %ld, mean %.1f Pa\n", static_cast<long>(pressure_.min),
                 static_cast<long>(pressure_.max), pressure_.sum / n);
  return text;
}

}  // namespace baro_log
