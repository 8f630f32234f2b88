#include "sim/world.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "sim/tool.h"

namespace sim {
namespace {

// Writing the console or the event log over the run's image, its air or each other would
// lose a file.
void check_outputs(const RunOptions& options) {
  std::vector<RunFile> files;
  files.push_back({"the console stream on", "standard output", "-", STDOUT_FILENO, true});
  if (!options.events_path.empty())
    files.push_back({"--events: the event log", "the event log", options.events_path, -1, true});
  if (!options.world_path.empty())
    files.push_back({"", "the --world file", options.world_path, -1, false});
  if (!options.image.empty()) files.push_back({"", "the image", options.image, -1, false});
  if (std::string clash = output_clash(files); !clash.empty()) throw std::runtime_error(clash);
}

std::unique_ptr<EventLog> open_events(const RunOptions& options) {
  check_outputs(options);
  const std::string& path = options.events_path;
  if (path.empty()) return nullptr;
  std::string error;
  std::unique_ptr<EventLog> log = EventLog::open(path, error);
  if (!log) throw std::runtime_error(error);
  return log;
}

}  // namespace

World::World(const RunOptions& options)
    : scenario_(options.world),
      events_path_(options.events_path),
      events_(open_events(options)),
      bus_(events_.get()) {
  bus_.set_faults(options.faults);
  sensor_.set_air(options.temperature_c, options.pressure_pa);
  sensor_.set_scenario(scenario_.get());
  sensor_.set_event_log(events_.get());
  sensor_.set_calibration(options.calibration);
  sensor_.set_raw_ut(options.raw_ut);
  sensor_.set_raw_up(options.raw_up);
  sensor_.set_seed(options.seed);
  bus_.attach(sensor_);
}

int World::finish_outputs(const char* tool) {
  int status = 0;
  if (events_ != nullptr && !events_->flush()) {
    std::fprintf(stderr, "%s: writing the event log %s failed\n", tool, events_path_.c_str());
    status = 1;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: writing the console stream to standard output failed\n", tool);
    status = 1;
  } else if (standard_output_closed()) {
    std::fprintf(stderr, "%s: the console stream was not written: standard output is closed\n",
                 tool);
    status = 1;
  }
  return status;
}

}  // namespace sim
