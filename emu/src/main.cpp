// baro-emu: the firmware image on the emulated board, wired to the simulated sensor.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "emu/board.h"
#include "emu/elf_image.h"
#include "gdb_link.h"
#include "sim/options.h"
#include "sim/tool.h"
#include "sim/world.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) { interrupted = 1; }

// Exit statuses.
constexpr int exit_usage = 2;
constexpr int exit_fault = 3;
constexpr int exit_unmodelled = 4;

// Runs go in slices of device time so that output and interrupts are timely: short ones when
// paced to the wall clock; unpaced, a second (a few milliseconds of wall time), long enough
// for the idle stretches between readings to be jumped over whole.
constexpr sim::Nanos paced_slice_ns = 10 * sim::ns_per_ms;
constexpr sim::Nanos slice_ns = 10 * sim::ns_per_s;

void print_report(const char* what, const std::string& report) {
  std::size_t begin = 0;
  bool first = true;
  while (begin <= report.size()) {
    const std::size_t end = report.find('\n', begin);
    const std::string line = report.substr(begin, end == std::string::npos ? end : end - begin);
    std::fprintf(stderr, "baro-emu: %s%s\n", first ? what : "", line.c_str());
    first = false;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  sim::guard_standard_streams();
  const sim::ParseResult parsed = sim::parse_run_options(sim::Runner::emu, argc, argv);
  if (parsed.help) {
    std::fputs(sim::help_text(sim::Runner::emu).c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::puts(sim::version_line("baro-emu").c_str());
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "baro-emu: %s\n", parsed.error.c_str());
    return exit_usage;
  }
  const sim::RunOptions& options = *parsed.options;

  std::string error;
  emu::StartState left;
  for (const std::string& text : options.left) {
    if (!emu::parse_start_state(text, left, error)) {
      std::fprintf(stderr, "baro-emu: --left: %s\n", error.c_str());
      return exit_usage;
    }
  }
  const std::optional<emu::Image> image = emu::load_elf(options.image, error);
  if (!image) {
    std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
    return exit_usage;
  }
  std::optional<sim::World> world;
  try {
    world.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baro-emu: %s\n", e.what());
    return exit_usage;
  }

  emu::BoardConfig config;
  config.world = &*world;
  config.rx_flood = options.rx_flood;
  config.exception_events = options.exception_events;
  config.boot = options.boot_loader ? emu::Boot::loader : emu::Boot::flash;
  config.left = left;
  // Paced runs show each byte as it comes; others write whole lines in large blocks.
  sim::ConsoleOut console(options.realtime);
  config.usart1 = [&console](std::uint8_t byte) { console.put(byte); };
  config.usart2_line = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  config.warning = [](std::string_view line) {
    std::fprintf(stderr, "baro-emu: %.*s\n", static_cast<int>(line.size()), line.data());
  };

  std::optional<emu::Board> board;
  try {
    board.emplace(*image, config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baro-emu: %s\n", e.what());
    return exit_fault;
  }

  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  const sim::Nanos end =
      options.seconds ? static_cast<sim::Nanos>(*options.seconds * sim::ns_per_s) : sim::forever;
  const auto wall_start = std::chrono::steady_clock::now();
  emu::Status status = emu::Status::running;
  if (options.gdb_port) {
    const auto debugged = emu::run_with_debugger(
        *board, {*options.gdb_port, options.gdb_wait, end, options.realtime, &interrupted});
    if (!debugged) return exit_usage;
    status = *debugged;
  }
  while (!options.gdb_port && status == emu::Status::running && board->now() < end &&
         interrupted == 0) {
    const sim::Nanos slice = options.realtime ? paced_slice_ns : slice_ns;
    const sim::Nanos next = end - board->now() > slice ? board->now() + slice : end;
    status = board->run_until(next);
    if (options.realtime) {
      std::this_thread::sleep_until(wall_start + std::chrono::nanoseconds(board->now()));
    }
  }
  board->finish();
  console.flush();
  const int output_status = world->finish_outputs("baro-emu");
  switch (status) {
    case emu::Status::fault:
      print_report("", board->report());
      return exit_fault;
    case emu::Status::unmodelled:
      print_report("finding: ", board->report());
      return exit_unmodelled;
    case emu::Status::running:
      break;
  }
  return output_status;
}
