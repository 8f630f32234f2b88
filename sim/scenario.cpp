/*
 * Reads a CSV table of air conditions over time and tells what the air is at a given moment. load
 * reads a regular file of bounded size into memory and hands the text to parse, which takes the
 * header first, then the rows, and stops at the first fault with a message in error. The rows it
 * keeps are not empty and strictly increase in time; at and at_seconds rely on both when they
 * search them and interpolate between neighbours. A table gives either pressure or altitude:
 * by_altitude_ records which, and tells how a row's height is to be read.
 */
#include "sim/scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace sim {
namespace {

// The US Standard Atmosphere 1976 below 11 km: sea-level temperature and pressure, the
// temperature's lapse rate, gravity, the molar mass of air and the gas constant it uses.
constexpr double sea_level_pa = 101325;
constexpr double sea_level_k = 288.15;
constexpr double lapse_k_per_m = 0.0065;
constexpr double gravity = 9.80665;                                                 // m/s^2
constexpr double molar_mass = 0.0289644;                                            // kg/mol
constexpr double gas_constant = 8.31432;                                            // J/(mol K)
constexpr double lapse = lapse_k_per_m / sea_level_k;                               // 2.25577e-5 /m
constexpr double exponent = gravity * molar_mass / (gas_constant * lapse_k_per_m);  // 5.25588
// The accepted range for time_s in column_accepted spells out this same bound, so the two have to
// change together.
constexpr double max_time_s = 1e9;

constexpr const char* header_accepted =
    "accepted: a header time_s,temperature_c,pressure_pa (or altitude_m in place of "
    "pressure_pa), columns in any order";

// A value as a message shows it: quoted, control characters as '?', long ones cut.
std::string quoted(std::string_view text) {
  // Counts bytes of the input, not of the result: a 50-byte value comes out as 40 bytes, three
  // dots and two quotes, 45 in all.
  constexpr std::size_t max_shown = 40;
  std::string out(1, '\'');
  for (std::size_t i = 0; i < text.size() && i < max_shown; ++i) {
    // Where plain char is signed, bytes from 0x80 up would compare as negative and turn into '?';
    // the cast keeps UTF-8 text intact.
    out += static_cast<unsigned char>(text[i]) < 0x20 ? '?' : text[i];
  }
  if (text.size() > max_shown) out += "...";
  out += '\'';
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives one field more than there are commas, so empty fields count: "1,,3" has three and "1,2,"
// has three as well. Quotes have no special meaning. The fields are views into line and last no
// longer than its text.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = line.find(',', pos);
    fields.push_back(trim(line.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return fields;
}

// A whole field as a finite number. A number too large for a double is out of range, not "not
// a number": the message then names the range accepted.
struct Number {
  std::optional<double> value;
  bool too_large = false;
};
// from_chars skips no blanks and takes no plus sign, and the end check refuses anything left over,
// such as "12abc". That check comes before the range check, so "1e999x" is not a number while
// "1e999" is out of range.
Number parse_number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return {};
  if (ec == std::errc::result_out_of_range) return {std::nullopt, true};
  // from_chars also reads "inf" and "nan". A NaN has to stop here, since it compares false with
  // both ends of a range and would pass parse's checks on time, temperature and pressure.
  if (ec != std::errc() || !std::isfinite(value)) return {};
  return {value};
}

// "%g" of a value for a message.
std::string shown(double v) {
  // The longest "%g" texts, such as -1.79769e+308, take 13 characters, so nothing is cut.
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// These values index column_names, column_accepted and parse's where and values, so all must keep
// this order. The last one, columns, is the number of columns and sizes those arrays.
enum Column : std::size_t { time_col, temperature_col, pressure_col, altitude_col, columns };
constexpr std::array<const char*, columns> column_names{"time_s", "temperature_c", "pressure_pa",
                                                        "altitude_m"};
// What each column takes, for the messages.
constexpr std::array<const char*, columns> column_accepted{
    "accepted: 0 to 1e9 seconds", "accepted: the sensor's -40 to 85 degC",
    "accepted: the sensor's 30000 to 110000 Pa",
    "accepted: -698 to 9163 m, where the standard atmosphere's pressure lies in the sensor's "
    "30000 to 110000 Pa"};

// The UTF-8 byte order mark that spreadsheets put at the start of a CSV file.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The largest file read: some million rows, far more than a day at a row a second.
constexpr std::size_t max_file_bytes = std::size_t{64} << 20;

}  // namespace

// Gives 101325 Pa at 0 m and about 89875 Pa at 1000 m. Above some 44331 m the base of the power
// turns negative and the result is NaN.
double standard_pressure_pa(double altitude_m) {
  return sea_level_pa * std::pow(1 - lapse * altitude_m, exponent);
}

// The inverse of standard_pressure_pa, solved for the altitude: 101325 Pa gives 0 m, and higher
// pressures give negative altitudes.
double standard_altitude_m(double pressure_pa) {
  return (1 - std::pow(pressure_pa / sea_level_pa, 1 / exponent)) / lapse;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): header and rows in one pass
std::optional<Scenario> Scenario::parse(std::string_view text, std::string_view name,
                                        std::string& error) {
  const std::string file = quoted(name);
  Scenario scenario;
  // Where each column is in a row, once the header has been read.
  std::array<std::optional<std::size_t>, columns> where{};
  std::size_t width = 0;
  bool have_header = false;
  std::size_t line_number = 0;
  // Left in place, the mark would become part of the first column's name, which would then match
  // no known column.
  std::size_t pos = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank lines and comments are skipped, so that messages give the line as a
    // text editor numbers it.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty() || trim(line).front() == '#') continue;

    const std::string at = file + " line " + std::to_string(line_number) + ": ";
    const std::vector<std::string_view> fields = split_fields(line);
    if (!have_header) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The whole name has to match, case included: "Time_s" is unknown, and so is the empty
        // name that a trailing comma makes.
        const auto* const known = std::find_if(column_names.begin(), column_names.end(),
                                               [&](const char* c) { return fields[i] == c; });
        if (known == column_names.end()) {
          error = at + "unknown column " + quoted(fields[i]) + "; " + header_accepted;
          return std::nullopt;
        }
        auto& slot = where[static_cast<std::size_t>(known - column_names.begin())];
        if (slot) {
          error = at + "column " + quoted(fields[i]) + " appears twice; " + header_accepted;
          return std::nullopt;
        }
        slot = i;
      }
      for (const Column c : {time_col, temperature_col}) {
        if (!where[c]) {
          error = at + "missing column " + column_names[c] + "; " + header_accepted;
          return std::nullopt;
        }
      }
      // Equal means both are given or neither is; exactly one must be there, as a row has a single
      // height to fill.
      if (where[pressure_col].has_value() == where[altitude_col].has_value()) {
        error = at +
                (where[pressure_col] ? "both pressure_pa and altitude_m given"
                                     : "missing column pressure_pa (or altitude_m)") +
                "; " + header_accepted;
        return std::nullopt;
      }
      scenario.by_altitude_ = where[altitude_col].has_value();
      width = fields.size();
      have_header = true;
      continue;
    }

    if (fields.size() != width) {
      error = at + std::to_string(fields.size()) + " values; accepted: " + std::to_string(width) +
              ", one for each column of the header";
      return std::nullopt;
    }
    std::array<double, columns> values{};
    for (std::size_t c = 0; c < columns; ++c) {
      if (!where[c]) continue;
      const std::string_view field = fields[*where[c]];
      const Number v = parse_number(field);
      if (!v.value) {
        error = at + column_names[c] + " " + quoted(field) +
                (v.too_large ? " is out of range; " : " is not a number; ") + column_accepted[c];
        return std::nullopt;
      }
      values[c] = *v.value;
    }
    // Used for columns the header has, as it looks up the field through where[c]. It quotes the
    // field as written rather than the parsed number.
    const auto out_of_range = [&](Column c) {
      error = at;
      error += column_names[c];
      error += " " + quoted(fields[*where[c]]) + " is out of range; " + column_accepted[c];
      return std::nullopt;
    };
    const double t = values[time_col];
    if (t < 0 || t > max_time_s) return out_of_range(time_col);
    // Equal times are refused too: at_seconds divides by the difference between neighbouring
    // times, which must not be zero.
    if (!scenario.rows_.empty() && !(t > scenario.rows_.back().time_s)) {
      error = at + "time_s " + quoted(fields[*where[time_col]]) +
              " is not after the previous row's " + shown(scenario.rows_.back().time_s) +
              "; accepted: rows in increasing time";
      return std::nullopt;
    }
    const double temperature = values[temperature_col];
    if (temperature < min_temperature_c || temperature > max_temperature_c)
      return out_of_range(temperature_col);
    double height = 0;
    if (scenario.by_altitude_) {
      height = values[altitude_col];
      const double p = standard_pressure_pa(height);
      // The altitude is judged by its pressure, so its limits follow from the pressure limits.
      // Written as a negated test, it also refuses NaN: at 50000 m the base is about 1 - 1.128,
      // below zero.
      if (!(p >= min_pressure_pa && p <= max_pressure_pa)) return out_of_range(altitude_col);
    } else {
      height = values[pressure_col];
      if (height < min_pressure_pa || height > max_pressure_pa) return out_of_range(pressure_col);
    }
    // The last value is in metres or pascals, as by_altitude_ says, and is kept in the file's own
    // unit.
    scenario.rows_.push_back({t, temperature, height});
  }
  if (!have_header) {
    error = file + ": no header; " + header_accepted;
    return std::nullopt;
  }
  if (scenario.rows_.empty()) {
    error = file + ": no rows after the header; accepted: at least one row of values";
    return std::nullopt;
  }
  return scenario;
}

std::optional<Scenario> Scenario::load(const std::string& path, std::string& error) {
  // Not blocking in open: a FIFO without a writer would wait for ever.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + quoted(path) + ": " + std::generic_category().message(errno);
    return std::nullopt;
  }
  std::string text;
  // Failures after a successful open go through here, so the descriptor is closed on each. The
  // message for errno is built as the argument, before close can change errno.
  const auto fail = [&](const std::string& what) -> std::optional<Scenario> {
    close(fd);
    error = quoted(path) + ": " + what;
    return std::nullopt;
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail("cannot read: " + std::generic_category().message(errno));
  // A device such as /dev/zero never ends; a directory or a pipe is no file of rows.
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a pipe"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                                              : "a special file";
    return fail(std::string("is ") + what + "; accepted: a regular file (CSV)");
  }
  // Refuses a file already too large before any of it is read; the check in the loop catches one
  // that grows later.
  if (static_cast<std::uint64_t>(st.st_size) > max_file_bytes) {
    return fail("is larger than " + std::to_string(max_file_bytes >> 20) +
                " MiB; accepted: a CSV file of at most that size");
  }
  // Bounded however the file grows while it is read.
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read: " + std::generic_category().message(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so text goes past the limit by at most one buffer, 64 KiB.
    if (text.size() > max_file_bytes) {
      return fail("is larger than " + std::to_string(max_file_bytes >> 20) +
                  " MiB; accepted: a CSV file of at most that size");
    }
  }
  close(fd);
  return parse(text, path, error);
}

// Both ends are excluded: with rows at 0, 10 and 20, asking from 0 to 20 gives just 10. The times
// come out in increasing order, like the rows.
std::vector<double> Scenario::row_times_within(double from, double to) const {
  std::vector<double> times;
  for (const Row& row : rows_) {
    if (row.time_s > from && row.time_s < to) times.push_back(row.time_s);
  }
  return times;
}

Air Scenario::at(Nanos t) const { return at_seconds(static_cast<double>(t) * 1e-9); }

// With 20 degC at 0 s and 30 degC at 10 s, t = 4 gives f = 0.4 and 24 degC. Before the first row
// and from the last one on, that row's values hold.
Air Scenario::at_seconds(double t) const {
  // Converts after interpolating: halfway between 0 m and 2000 m the pressure is that of 1000 m,
  // not the mean of the two end pressures.
  const auto air = [&](double temperature, double height) {
    return Air{temperature, by_altitude_ ? standard_pressure_pa(height) : height};
  };
  // Finds the first row later than t. A t exactly on a row makes that row a, with f = 0, so its
  // own values come back.
  const auto after = std::upper_bound(
      rows_.begin(), rows_.end(), t, [](double time, const Row& row) { return time < row.time_s; });
  if (after == rows_.begin()) return air(rows_.front().temperature_c, rows_.front().height);
  if (after == rows_.end()) return air(rows_.back().temperature_c, rows_.back().height);
  const Row& a = *(after - 1);
  const Row& b = *after;
  const double f = (t - a.time_s) / (b.time_s - a.time_s);
  return air(a.temperature_c + f * (b.temperature_c - a.temperature_c),
             a.height + f * (b.height - a.height));
}

}  // namespace sim
