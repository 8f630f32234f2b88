/*
 * Turns a run's options into the settings of its world and looks after the event log and the
 * console stream on standard output. open_outputs refuses clashing files before it opens the log
 * and throws on failure. finish_outputs flushes both at the end, prints what failed and returns 1
 * if either was not written.
 */
#include "cli/run.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/tool.h"

namespace cli {
namespace {

// Writing the console or the event log over the run's image, its air or each other would
// lose a file.
void check_outputs(const RunOptions& options) {
  std::vector<RunFile> files;
  files.push_back({"the console stream on", "standard output", "-", STDOUT_FILENO, true});
  if (!options.events_path.empty())
    files.push_back({"--events: the event log", "the event log", options.events_path, -1, true});
  // Inputs are checked against the outputs but not against each other. Their option text stays
  // empty because a clash message starts with the output's option.
  if (!options.world_path.empty())
    files.push_back({"", "the --world file", options.world_path, -1, false});
  if (!options.image.empty()) files.push_back({"", "the image", options.image, -1, false});
  if (std::string clash = output_clash(files); !clash.empty()) throw std::runtime_error(clash);
}

}  // namespace

sim::WorldSettings world_settings(const RunOptions& options) {
  sim::WorldSettings settings;
  settings.temperature_c = options.temperature_c;
  settings.pressure_pa = options.pressure_pa;
  settings.scenario = options.world;
  settings.calibration = options.calibration;
  settings.raw_ut = options.raw_ut;
  settings.raw_up = options.raw_up;
  settings.seed = options.seed;
  settings.faults = options.faults;
  return settings;
}

std::unique_ptr<sim::EventLog> open_outputs(const RunOptions& options) {
  check_outputs(options);
  // Null means that no log was asked for; one that cannot be opened throws instead.
  if (options.events_path.empty()) return nullptr;
  std::string error;
  std::unique_ptr<sim::EventLog> log = sim::EventLog::open(options.events_path, error);
  if (!log) throw std::runtime_error(error);
  return log;
}

int finish_outputs(const char* tool, const RunOptions& options, sim::World& world) {
  int status = 0;
  if (world.events() != nullptr && !world.events()->flush()) {
    std::fprintf(stderr, "%s: writing the event log %s failed\n", tool,
                 options.events_path.c_str());
    status = 1;
  }
  // ferror also catches a write that failed earlier, which a successful last fflush would not
  // show.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: writing the console stream to standard output failed\n", tool);
    status = 1;
  } else if (standard_output_closed()) {
    // With standard output closed at the start, writes go to /dev/null and succeed, so the flag
    // has to be asked.
    std::fprintf(stderr, "%s: the console stream was not written: standard output is closed\n",
                 tool);
    status = 1;
  }
  return status;
}

}  // namespace cli
