// What a run of baro-sim or baro-emu sets up from its options, and settles at the end.
#pragma once

#include <memory>

#include "cli/options.h"
#include "sim/events.h"
#include "sim/world.h"

namespace cli {

// The world of the options: their air, sensor words and faults.
sim::WorldSettings world_settings(const RunOptions& options);

// The event log of --events (nullptr without it), once no output of the run (the console
// stream on stdout, the event log) is found to be another file of it (the image, the --world
// file, the other output): checked before anything is written. Throws std::runtime_error (one
// line: the clash, or what could not be opened and why).
std::unique_ptr<sim::EventLog> open_outputs(const RunOptions& options);

// At the end of a run: flushes the event log and the console stream on stdout. Returns 0, or
// 1 after saying on stderr (prefixed by `tool`) which of them could not be written.
int finish_outputs(const char* tool, const RunOptions& options, sim::World& world);

}  // namespace cli
