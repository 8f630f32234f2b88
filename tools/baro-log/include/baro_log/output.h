// What the reader makes of its rows: CSV or JSON lines, a line for a person, the altitude, the
// time axis, damage messages and a summary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baro_log/parser.h"
#include "baro_log/truth.h"

namespace baro_log {

inline constexpr double standard_sea_level_pa = 101325.0;

// The international barometric formula; none for a pressure that is not positive.
std::optional<double> altitude_m(double pressure_pa, double sea_level_pa);

// A value in tenths, written with one decimal: -52 is "-5.2".
std::string tenths(std::int32_t value);

// ---- the readings as records ------------------------------------------------------------

enum class Format { csv, jsonl };

// What a record needs besides its row.
struct RecordContext {
  double sea_level_pa = standard_sea_level_pa;
  const TrueAir* truth = nullptr;  // with --truth: the air of the row's cycle
};

// One field of a record: its name (the CSV column, the JSON key) and its value for a row,
// none when the row has none (an empty CSV cell, a JSON null). A new column is a new entry
// in fields().
struct Field {
  std::string_view name;
  bool text;  // a string (quoted in JSON), else a number
  std::optional<std::string> (*value)(const Row& row, const RecordContext& context);
};

std::span<const Field> fields();
// The fields that follow them with --truth: conversion_s, true_temperature_c, ...
std::span<const Field> truth_fields();

// The first line of the output: the CSV header; nothing for JSON lines. With truth, the
// truth fields' names too (and each record needs a context with its truth).
std::string header(Format format, bool truth = false);
// One line for a row, with its line end.
std::string record(const Row& row, Format format, const RecordContext& context);

std::string_view csv_header();
std::string csv_row(const Row& row, double sea_level_pa);

// One line for a person watching the terminal.
std::string live_line(const Row& row, double sea_level_pa);

// ---- the time axis ----------------------------------------------------------------------

enum class InputKind { port, file, pipe };

// Which rows keep their receive time. A serial port's receive times follow the board; a file
// has none; a pipe's follow the board only when its results come no faster than the board
// writes them (a capture or a run faster than real time comes in bursts). For a pipe the
// rows wait until two results tell which; once results come faster, the rest lose their
// time. Rows without a time are placed by cycle.
class TimeAxis {
 public:
  explicit TimeAxis(InputKind kind) : kind_(kind) {}

  // The rows whose time is settled, in order, from those given (and any held before).
  std::vector<Row> settle(std::vector<Row> rows);
  // At the end of input: the rows still held.
  std::vector<Row> finish();

  // For the summary: which axis the run used.
  std::string describe() const;

  // Results closer than this did not come at the board's pace: it waits a second after each.
  static constexpr double min_result_gap_s = 0.5;

 private:
  Row strip(Row row);

  InputKind kind_;
  enum class Pace { unknown, paced, fast } pace_ = Pace::unknown;
  std::optional<double> last_time_;
  bool times_dropped_ = false;  // some rows lost their receive time
  bool times_kept_ = false;     // some rows kept their receive time
  std::vector<Row> held_;
};

// ---- messages about damage --------------------------------------------------------------

// The lines to show on standard error for problems. A run of damage with no row in between
// (noise after sync, say) is one message for its first line and one with the count of the
// rest, not a message a line.
class ProblemLog {
 public:
  // The messages to show now.
  std::vector<std::string> add(const Problem& problem);
  // A row came: a run of damage is over unless the row is corrupt itself.
  std::vector<std::string> add(const Row& row) {
    return row.status == Status::corrupt ? std::vector<std::string>{} : end_run();
  }
  // The end of input: any run is over.
  std::vector<std::string> end_run();

 private:
  std::uint64_t more_ = 0;  // damaged lines of the run after its first
  std::uint64_t last_offset_ = 0;
  bool in_run_ = false;
};

// ---- the summary ------------------------------------------------------------------------

// Counts and extremes of a run, for the end.
class Summary {
 public:
  void add(const Row& row);
  void add(const Problem& problem) { damaged_lines_ += problem.corrupt ? 1 : 0; }
  std::string text() const;

  std::uint64_t count(Status status) const { return counts_[static_cast<int>(status)]; }
  std::uint64_t readings() const { return count(Status::ok) + count(Status::unverified); }
  std::uint64_t rows() const {
    return readings() + count(Status::sensor_error) + count(Status::corrupt);
  }

 private:
  struct Range {
    std::int32_t min = 0, max = 0;
    double sum = 0;
    void add(std::int32_t v, bool first);
  };
  std::uint64_t counts_[4] = {};
  std::uint64_t damaged_lines_ = 0;
  std::uint8_t oversampling_fit_ = 0xF;  // the settings every ok reading fits
  bool checked_ = false;                 // an ok reading was seen
  Range temperature_, pressure_;
};

}  // namespace baro_log
