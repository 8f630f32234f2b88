// Readings against the air they came from: a scenario file in the format of --world (the
// runners' air that changes) and the board's clock, which says when each cycle converted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "baro_log/parser.h"
#include "sim/scenario.h"

namespace baro_log {

// When each cycle's conversions start, for a capture that begins at the board's reset. The
// firmware's cycle is its waits and bus transfers, which take the same time every cycle, and
// its console bytes, which take ten bit times each at the line rate. Cycle n's pressure
// conversion then starts at
//   start_s + (n - first) * fixed_s + (bytes from the first cycle's line to n's) * byte_s
// where first is the first cycle read. Its temperature conversion starts 12 ms earlier.
struct BoardClock {
  // The firmware's first pressure conversion after reset (at 115200 baud).
  double start_s = 0.0992;
  // 1.033 s of waits and 163 bus bits at 100 kHz, less the 0.33 ms by which the last console
  // bytes and the STOP overlap the next wait.
  double fixed_s = 1.034304;
  double byte_s = 10.0 / 115200;
};

// The air of one reading's cycle.
struct TrueAir {
  double conversion_s;  // when the pressure conversion started
  double temperature_c;
  double pressure_pa;
  double altitude_m;  // of the true pressure, by the same formula as the readings'
};

class Truth {
 public:
  Truth(sim::Scenario scenario, const BoardClock& clock, double sea_level_pa);

  // The air at the conversions of this row's cycle. Rows come in input order.
  TrueAir at(const Row& row);

  // Adds a row with a reading to the error figures.
  void add(const Row& row, const TrueAir& air);
  // The summary's part: per quantity the mean error (reading minus truth), the largest one
  // and how many readings are off by more than the sensor's resolution. Empty before any
  // reading.
  std::string summary() const;

 private:
  struct Errors {
    double sum = 0, largest = 0;
    std::uint64_t beyond = 0;
    void add(double error, double resolution);
  };
  sim::Scenario scenario_;
  BoardClock clock_;
  double sea_level_pa_;
  std::optional<std::uint64_t> first_cycle_, first_offset_;
  std::uint64_t readings_ = 0;
  Errors temperature_, pressure_, altitude_;
};

}  // namespace baro_log
