// What a runner's board is wired to: the event log, the bus with its faults, and the sensor,
// all set up from the command line. The host board and the emulated board both build this.
#pragma once

#include <memory>
#include <string>

#include "sim/bmp085.h"
#include "sim/bus.h"
#include "sim/events.h"
#include "sim/options.h"

namespace sim {

class World {
 public:
  // Throws std::runtime_error (one line: what could not be opened and why) when the event
  // log cannot be created, or when an output of the run (the console stream on stdout, the
  // event log) is another file of the run (the image, the --world file, the other output):
  // checked before anything is written.
  explicit World(const RunOptions& options);
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Bus& bus() { return bus_; }
  Bmp085& sensor() { return sensor_; }
  EventLog* events() { return events_.get(); }  // nullptr when none was asked for

  // At the end of a run: flushes the event log and the console stream on stdout. Returns 0,
  // or 1 after saying on stderr (prefixed by `tool`) which of them could not be written.
  int finish_outputs(const char* tool);

 private:
  std::shared_ptr<const Scenario> scenario_;  // the air the sensor samples, if it changes
  std::string events_path_;
  std::unique_ptr<EventLog> events_;  // first: the bus writes to it until it is destroyed
  Bus bus_;
  Bmp085 sensor_;
};

}  // namespace sim
