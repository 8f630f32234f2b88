// The console reader: turns the board's console stream into checked readings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bmp085_math.h"

namespace baro_log {

enum class Status { ok, unverified, sensor_error, corrupt };

// The status as the CSV writes it: "ok", "unverified", "sensor-error", "corrupt".
std::string_view status_name(Status status);

// One measurement cycle as the console showed it.
struct Row {
  std::uint64_t cycle = 0;       // 1 for the first cycle seen
  std::optional<double> time_s;  // receive time of its line; none when reading a file
  Status status = Status::corrupt;
  std::int32_t temperature = 0;  // 0.1 degC; only for ok and unverified
  std::int32_t pressure = 0;     // Pa; only for ok and unverified
  std::uint64_t offset = 0;      // input offset of its line (or of its first trace)
  // ok rows: bit n set when the line is the compensation at oversampling setting n
  std::uint8_t oversampling_fit = 0;

  bool has_reading() const { return status == Status::ok || status == Status::unverified; }
};

// A damaged line, or another fact about the input that the user should hear of.
struct Problem {
  std::uint64_t offset = 0;
  std::string what;
  bool corrupt = true;  // a line failed a check (else: a note, such as input ending mid-cycle)
};

// An incremental parser. Feed it the stream in chunks split anywhere; it syncs at the first
// cycle it sees whole. A result line is `ok` only when the traces of its cycle are intact
// and it equals the compensation of their raw words under the last calibration block read;
// before a calibration block has been read, intact cycles are `unverified`. The line must be
// the compensation under one of the sensor's oversampling settings, or under `oversampling`
// when that is given.
class Parser {
 public:
  explicit Parser(std::optional<int> oversampling = {});
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Bytes received `time_s` seconds after the start (none when reading a file).
  void feed(std::span<const std::uint8_t> bytes, std::optional<double> time_s = {});
  void feed(std::string_view text, std::optional<double> time_s = {});
  // The link has been quiet for a while: a result line waiting for its follower has ended.
  // Only for a serial port, where the board's pause after the line reaches the reader.
  void idle();
  // End of input. A last result line counts if its checks pass.
  void finish();

  // Rows and problems found since the last call, in input order.
  std::vector<Row> take_rows();
  std::vector<Problem> take_problems();

  // The calibration that the next result line will be checked against, if any.
  std::optional<sim::Calibration> calibration() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace baro_log
