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
  // A cycle without a reading (a failed transfer; or a damaged line, which may hide one) can
  // last another time: its transfers fail early (at most the 1.6 ms of bus time it skips) or
  // run to their time bound (2 ms each, four a cycle). Measured over every fault kind on both
  // boards: -1.3 to +6.2 ms a failed cycle. The conversions after it are dated to within
  // these bounds, once for each such cycle since the first.
  double failed_shorter_s = 0.002;
  double failed_longer_s = 0.008;
};

// The air of one reading's cycle.
struct TrueAir {
  double conversion_s;  // when the pressure conversion started, as estimated
  double temperature_c;
  double pressure_pa;
  double altitude_m;  // of the true pressure, by the same formula as the readings'
  // After cycles without a reading: the conversion was at conversion_s - early_s at the
  // earliest and conversion_s + late_s at the latest (else both 0).
  double early_s = 0;
  double late_s = 0;
};

class Truth {
 public:
  Truth(sim::Scenario scenario, const BoardClock& clock, double sea_level_pa);

  // The air at the conversions of this row's cycle. Rows come in input order.
  TrueAir at(const Row& row);

  // Adds a row with a reading to the error figures. A reading whose conversion time is
  // uncertain is compared with the nearest air within its span: its error is how far it lies
  // outside the range of the air then, and it is beyond the resolution only when no air of
  // the span is within it. So no count is false; the summary says how many were dated so.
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
  // The range of the air in [from, to] (the scenario is linear between its rows, so the
  // ends and the rows inside hold the extremes).
  struct Range {
    double lo_temperature, hi_temperature, lo_pressure, hi_pressure;
  };
  Range range(double from, double to) const;

  std::optional<std::uint64_t> first_cycle_, first_offset_;
  std::uint64_t cycles_without_reading_ = 0;  // since the first cycle read
  std::uint64_t readings_ = 0;
  std::uint64_t uncertain_readings_ = 0;  // dated to within a span
  double widest_s_ = 0;                   // the widest such span
  Errors temperature_, pressure_, altitude_;
};

}  // namespace baro_log
