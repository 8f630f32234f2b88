/*
 * Turns rows into the texts the user sees: CSV or JSON records, live lines, damage messages and
 * the closing summary. Records are driven by two tables of fields, which the header and the
 * records both walk, so that names and values stay in the same order. TimeAxis stands before the
 * records: it holds back the first timed result of a pipe until a second one shows whether receive
 * times mean anything. TimeAxis, ProblemLog and Summary gather state over the run, and their
 * closing texts are complete once the last row has gone through.
 */
#include "baro_log/output.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace baro_log {

namespace {

// NOLINTNEXTLINE(cert-dcl50-cpp): a printf wrapper, its arguments checked against fmt
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
  // The result is limited to 159 characters. vsnprintf returns the length the full text would have
  // had, so the length is capped before the string is built; otherwise it would read past the
  // buffer.
  char text[160];
  std::va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

}  // namespace

// The standard-atmosphere height formula: 0 m at sea-level pressure, about 111 m for 100000 Pa
// against 101325. The negated tests refuse zero, negative and NaN pressures, for which the power
// or the quotient would have no usable value.
std::optional<double> altitude_m(double pressure_pa, double sea_level_pa) {
  if (!(pressure_pa > 0) || !(sea_level_pa > 0)) return std::nullopt;
  return 44330.0 * (1.0 - std::pow(pressure_pa / sea_level_pa, 1.0 / 5.255));
}

// The sign is written apart from the digits because -5 / 10 is 0 and would lose it: -5 gives
// "-0.5" and 215 gives "21.5". Widening to 64 bits first makes negating the smallest 32-bit value
// well defined.
std::string tenths(std::int32_t value) {
  const std::int64_t v = value;
  const std::int64_t magnitude = v < 0 ? -v : v;
  return format("%s%lld.%lld", v < 0 ? "-" : "", static_cast<long long>(magnitude / 10),
                static_cast<long long>(magnitude % 10));
}

namespace {

// The field functions share one signature so that the tables can hold them. An empty result means
// the row has no such value, which record() writes as an empty CSV cell or a JSON null.
std::optional<std::string> cycle_field(const Row& row, const RecordContext&) {
  return std::to_string(row.cycle);
}
std::optional<std::string> time_field(const Row& row, const RecordContext&) {
  if (!row.time_s) return std::nullopt;
  return format("%.3f", *row.time_s);
}
std::optional<std::string> temperature_field(const Row& row, const RecordContext&) {
  // Rows without a reading carry 0 here, which would pass for a real 0.0 degC.
  if (!row.has_reading()) return std::nullopt;
  return tenths(row.temperature);
}
std::optional<std::string> pressure_field(const Row& row, const RecordContext&) {
  if (!row.has_reading()) return std::nullopt;
  return std::to_string(row.pressure);
}
std::optional<std::string> altitude_field(const Row& row, const RecordContext& context) {
  if (!row.has_reading()) return std::nullopt;
  const auto h = altitude_m(row.pressure, context.sea_level_pa);
  if (!h) return std::nullopt;
  return format("%.2f", *h);
}
std::optional<std::string> status_field(const Row& row, const RecordContext&) {
  return std::string(status_name(row.status));
}

std::optional<std::string> conversion_field(const Row&, const RecordContext& context) {
  if (context.truth == nullptr) return std::nullopt;
  return format("%.3f", context.truth->conversion_s);
}
std::optional<std::string> true_temperature_field(const Row&, const RecordContext& context) {
  if (context.truth == nullptr) return std::nullopt;
  return format("%.3f", context.truth->temperature_c);
}
std::optional<std::string> true_pressure_field(const Row&, const RecordContext& context) {
  if (context.truth == nullptr) return std::nullopt;
  return format("%.2f", context.truth->pressure_pa);
}
std::optional<std::string> true_altitude_field(const Row&, const RecordContext& context) {
  if (context.truth == nullptr) return std::nullopt;
  return format("%.2f", context.truth->altitude_m);
}

// Columns that follow the regular ones when a truth is given. Each entry is the name, whether JSON
// needs quotes around the value, and the function that gives it.
constexpr Field kTruthFields[] = {
    {"conversion_s", false, conversion_field},
    {"true_temperature_c", false, true_temperature_field},
    {"true_pressure_pa", false, true_pressure_field},
    {"true_altitude_m", false, true_altitude_field},
};

// The order here is the column order of the CSV and the key order of the JSON. The help text lists
// the same names by hand.
constexpr Field kFields[] = {
    {"cycle", false, cycle_field},
    {"time_s", false, time_field},
    {"temperature_c", false, temperature_field},
    {"pressure_pa", false, pressure_field},
    {"altitude_m", false, altitude_field},
    {"status", true, status_field},
};

// A JSON string: the values are plain words, but a future field must not break the line.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += format("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::span<const Field> fields() { return kFields; }
std::span<const Field> truth_fields() { return kTruthFields; }

// JSON lines need no header, since each object names its fields. For CSV, `truth` must agree with
// whether the records get a truth in their context, or the columns don't line up.
std::string header(Format format, bool truth) {
  if (format == Format::jsonl) return {};
  std::string line;
  for (const Field& f : fields()) {
    if (!line.empty()) line += ",";
    line += f.name;
  }
  if (truth) {
    for (const Field& f : truth_fields()) {
      line += ',';
      line += f.name;
    }
  }
  return line + "\n";
}

std::string record(const Row& row, Format format, const RecordContext& context) {
  std::string line;
  const auto add = [&](const Field& f) {
    const std::optional<std::string> value = f.value(row, context);
    if (format == Format::csv) {
      // The first field is known by its address, so `f` must refer into the table and not to a
      // copy. The line being empty would not do as a test, because a first value that is missing
      // leaves it empty too.
      if (&f != &fields().front()) line += ",";
      line += value.value_or("");
    } else {
      line += line.empty() ? "{" : ",";
      line += json_string(f.name) + ":";
      // A corrupt cycle 7 without a time becomes 7,,,,,corrupt in CSV; in JSON the four gaps are
      // null, 7 stands bare and "corrupt" is quoted.
      line += !value ? std::string("null") : f.text ? json_string(*value) : *value;
    }
  };
  for (const Field& f : fields()) add(f);
  if (context.truth != nullptr) {
    for (const Field& f : truth_fields()) add(f);
  }
  if (format == Format::jsonl) line += "}";
  return line + "\n";
}

std::string_view csv_header() {
  // Static, so that the returned view stays valid after the call.
  static const std::string text = header(Format::csv);
  return text;
}

std::string csv_row(const Row& row, double sea_level_pa) {
  return record(row, Format::csv, RecordContext{sea_level_pa});
}

// ---- the time axis ------------------------------------------------------------------------

Row TimeAxis::strip(Row row) {
  if (row.time_s) times_dropped_ = true;
  row.time_s.reset();
  return row;
}

// Decides whether a pipe's receive times are the board's pace or that of a replayed capture. The
// first timed row is held; the second one's gap settles the pace, and both then come out together
// in input order. Later rows pass straight through.
std::vector<Row> TimeAxis::settle(std::vector<Row> rows) {
  std::vector<Row> out;
  for (Row& row : rows) {
    // A port's times are real and a file has none, so neither needs judging.
    if (kind_ != InputKind::pipe || !row.time_s) {
      if (row.time_s) times_kept_ = true;
      out.push_back(row);
      continue;
    }
    const double t = *row.time_s;
    const bool fast = last_time_ && t - *last_time_ < min_result_gap_s;
    const bool decided = last_time_.has_value();
    last_time_ = t;
    // One gap that is too short turns the pace to fast for the rest of the run, even after a paced
    // start; no later gap turns it back.
    if (fast) pace_ = Pace::fast;
    if (pace_ == Pace::unknown && decided) pace_ = Pace::paced;
    if (pace_ == Pace::unknown) {
      held_.push_back(row);
      continue;
    }
    // The deciding row joins the queue behind the held one, so one loop releases both in order and
    // under the same verdict.
    held_.push_back(row);
    for (Row& r : held_) {
      if (pace_ == Pace::fast) {
        out.push_back(strip(r));
      } else {
        times_kept_ = true;
        out.push_back(r);
      }
    }
    held_.clear();
  }
  return out;
}

// Releases what settle() still holds, which is at most one row, as a second timed row settles the
// pace. Call it after the last settle() and before describe(), whose text depends on whether times
// were dropped.
std::vector<Row> TimeAxis::finish() {
  // A single result tells nothing about the pace.
  std::vector<Row> out;
  out.reserve(held_.size());
  for (Row& r : held_) out.push_back(strip(r));
  held_.clear();
  return out;
}

std::string TimeAxis::describe() const {
  switch (kind_) {
    case InputKind::port:
      return "time: receive time of each result line\n";
    case InputKind::file:
      return "time: none (a file); rows are placed by cycle\n";
    case InputKind::pipe:
      break;
  }
  // Both flags are set when a pipe began at the board's pace and then turned fast: the early rows
  // went out with their times.
  if (times_dropped_ && times_kept_) {
    return "time: receive time until the results came faster than the board writes them; "
           "none after, and the plot is placed by cycle\n";
  }
  if (times_dropped_) {
    return "time: none (the results came faster than the board writes them); rows are placed "
           "by cycle\n";
  }
  return "time: receive time of each result line\n";
}

// ---- messages about damage ----------------------------------------------------------------

std::vector<std::string> ProblemLog::add(const Problem& problem) {
  // A note is passed on at once and neither opens nor lengthens a run of damage.
  if (!problem.corrupt) {
    return {"at byte " + std::to_string(problem.offset) + ": " + problem.what};
  }
  // The first damaged line of a run is reported when it comes, the others are counted. With damage
  // at bytes 100, 140 and 180, the message names 100 and end_run() later adds "corrupt up to byte
  // 180: 2 more damaged lines".
  if (in_run_) {
    ++more_;
    last_offset_ = problem.offset;
    return {};
  }
  in_run_ = true;
  return {"corrupt at byte " + std::to_string(problem.offset) + ": " + problem.what};
}

// Gives nothing for a run of one line, which has been reported in full. It has to be called at the
// end of input too, or the count of a run still open there is lost.
std::vector<std::string> ProblemLog::end_run() {
  std::vector<std::string> out;
  if (more_ > 0) {
    out.push_back("corrupt up to byte " + std::to_string(last_offset_) + ": " +
                  std::to_string(more_) + " more damaged line" + (more_ == 1 ? "" : "s"));
  }
  in_run_ = false;
  more_ = 0;
  return out;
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

// `first` makes the first reading both minimum and maximum, so the values the range started with
// don't show in the result.
void Summary::Range::add(std::int32_t v, bool first) {
  if (first || v < min) min = v;
  if (first || v > max) max = v;
  sum += v;
}

void Summary::add(const Row& row) {
  // Counted before this row is added to counts_ below; after that the first reading would no
  // longer be seen as the first.
  const std::uint64_t readings = count(Status::ok) + count(Status::unverified);
  if (row.has_reading()) {
    temperature_.add(row.temperature, readings == 0);
    pressure_.add(row.pressure, readings == 0);
  }
  ++counts_[static_cast<int>(row.status)];
  if (row.status == Status::ok) {
    // Keeps the settings that fit all ok rows so far: 0b0011 and then 0b0110 leave 0b0010, setting
    // 1. Unverified rows are left out because they carry no bits and would clear the mask.
    oversampling_fit_ &= row.oversampling_fit;
    checked_ = true;
  }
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
  if (checked_) {
    // The board's setting is not on the console; neighbouring settings often give the same
    // pressure, so the readings may fit more than one.
    std::string fits;
    for (int oss = 0; oss < 4; ++oss) {
      if ((oversampling_fit_ & (1u << oss)) == 0) continue;
      fits += (fits.empty() ? "" : ", ") + std::to_string(oss);
    }
    if (fits.empty()) {
      text += "oversampling setting: no one setting fits every reading\n";
    } else if (fits.size() == 1) {
      text += "oversampling setting: " + fits + "\n";
    } else {
      text += "oversampling setting: one of " + fits + " (every reading fits each)\n";
    }
  }
  // Without a reading the means would divide by zero, and there is no minimum or maximum to show.
  if (readings == 0) return text;
  const double n = static_cast<double>(readings);
  // Temperatures are summed in tenths, hence the extra division by 10: readings of 215 and 216
  // have the mean 21.55.
  text += "temperature: min " + tenths(temperature_.min) + ", max " + tenths(temperature_.max) +
          format(", mean %.2f \u00b0C\n", temperature_.sum / n / 10.0);
  text += format("pressure: min %ld, max %ld, mean %.1f Pa\n", static_cast<long>(pressure_.min),
                 static_cast<long>(pressure_.max), pressure_.sum / n);
  return text;
}

}  // namespace baro_log
