// What a board is wired to: the event log, the bus with its faults, and the sensor in its air.
// The host board and the emulated board both build one, from settings that say nothing of
// where they came from (a command line, a test, a figure program).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/bmp085.h"
#include "sim/bmp085_math.h"
#include "sim/bus.h"
#include "sim/events.h"
#include "sim/scenario.h"

namespace sim {

struct WorldSettings {
  double temperature_c = default_temperature_c;  // the air, when no scenario changes it
  double pressure_pa = default_pressure_pa;
  std::shared_ptr<const Scenario> scenario;  // air that changes; nullptr: the fixed air above
  Calibration calibration = datasheet_calibration;
  std::optional<std::uint16_t> raw_ut;  // fixed raw words in place of the air's
  std::optional<std::uint32_t> raw_up;
  std::uint64_t seed = default_seed;  // of the noise in the pressure word's low bits
  std::vector<FaultWindow> faults;
};

class World {
 public:
  World() : World(WorldSettings{}) {}
  // events: where the bus, the sensor and the board log; nullptr: nowhere.
  explicit World(const WorldSettings& settings, std::unique_ptr<EventLog> events = nullptr);
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Bus& bus() { return bus_; }
  Bmp085& sensor() { return sensor_; }
  EventLog* events() { return events_.get(); }  // nullptr when none was asked for

 private:
  std::shared_ptr<const Scenario> scenario_;  // the air the sensor samples, if it changes
  std::unique_ptr<EventLog> events_;          // first: the bus writes to it until it is destroyed
  Bus bus_;
  Bmp085 sensor_;
};

}  // namespace sim
