// baro-sim: the application on the host board, with the simulated sensor.
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "cli/options.h"
#include "cli/run.h"
#include "cli/tool.h"
#include "host/host_board.h"
#include "sim/world.h"

namespace {

// A volatile sig_atomic_t can be written from a signal handler; the run gets its address through
// the config.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) { interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  cli::guard_standard_streams();
  const cli::ParseResult parsed = cli::parse_run_options(cli::Runner::sim, argc, argv);
  if (parsed.help) {
    std::fputs(cli::help_text(cli::Runner::sim).c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::puts(cli::version_line("baro-sim").c_str());
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "baro-sim: %s\n", parsed.error.c_str());
    return 2;
  }
  const cli::RunOptions& options = *parsed.options;

  // Optional so that construction can fail inside the try block while the world itself outlives
  // it, since the run and the final outputs both use it.
  std::optional<sim::World> world;
  try {
    world.emplace(cli::world_settings(options), cli::open_outputs(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baro-sim: %s\n", e.what());
    return 2;
  }

  // From here on a signal only sets the flag, so the flush and finish_outputs after the run can
  // still happen. During the setup above, signals keep the action they had before.
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  host::RunConfig config;
  config.world = &*world;
  config.realtime = options.realtime;
  config.interrupted = &interrupted;
  if (options.seconds) {
    // Multiplied as double and only then cut to whole Nanos, so fractions count: 0.25 gives a
    // quarter of ns_per_s. Without the option, stop_at keeps its default.
    config.stop_at = static_cast<sim::Nanos>(*options.seconds * static_cast<double>(sim::ns_per_s));
  }
  // Paced runs show each byte as it comes; others write whole lines in large blocks.
  cli::ConsoleOut console(options.realtime);
  config.console = [&console](std::uint8_t byte) { console.put(byte); };
  host::run_application(config);
  console.flush();
  return cli::finish_outputs("baro-sim", options, *world);
}
