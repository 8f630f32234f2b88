// emu-bench: figures of the firmware image on the emulated board. Emulation speed without
// pacing, the stack peak, the cost of one compensation, and the cycle period against its
// lower bound.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "emu/board.h"
#include "emu/cycle_period.h"
#include "emu/elf_image.h"
#include "sim/world.h"

namespace {

// BARO_EMU_DEFAULT_SECONDS is printed with %d, so it must stay an int although main keeps the
// duration as a double.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: emu-bench [--seconds S] [IMAGE]\n"
               "Runs IMAGE (default: the firmware build's baro.elf) on the emulated board for S\n"
               "device seconds (default %d) without pacing and prints its figures.\n",
               BARO_EMU_DEFAULT_SECONDS);
}

}  // namespace

// Makes three runs, each on a fresh world and board: one for the figures, with event log and
// console capture, then two that are only timed. Everything printed apart from the two speeds
// comes from the first run.
int main(int argc, char** argv) {
  double seconds = BARO_EMU_DEFAULT_SECONDS;
  std::string path = BARO_FIRMWARE_ELF;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--seconds") {
      char* end = nullptr;
      // When --seconds is the last argument, end stays null and the check below rejects it like a
      // malformed value.
      if (i + 1 < argc) seconds = std::strtod(argv[++i], &end);
      // The character at end must be the terminator, so "60x" is refused. The range is written as
      // a negated condition so that a NaN, which fails every comparison, is refused too.
      if (end == nullptr || *end != 0 || !(seconds >= 2 && seconds <= 3600)) {
        std::fprintf(stderr, "emu-bench: --seconds takes a number from 2 to 3600\n");
        return 2;
      }
    } else if (!arg.starts_with("-")) {
      // A later path replaces an earlier one.
      path = arg;
    } else {
      std::fprintf(stderr, "emu-bench: unknown option %s (accepted: --seconds S, IMAGE)\n",
                   arg.c_str());
      return 2;
    }
  }

  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(path, error);
  if (!image) {
    std::fprintf(stderr, "emu-bench: %s\n", error.c_str());
    return 2;
  }
  char events_path[] = "/tmp/emu-bench-XXXXXX";
  // mkstemp fills in the X's in place and creates the file. Only the name is needed, as the event
  // log opens it by path, so the descriptor is closed at once.
  const int fd = mkstemp(events_path);
  if (fd < 0) {
    std::fprintf(stderr, "emu-bench: cannot create a temporary event log\n");
    return 1;
  }
  close(fd);

  auto event_log = sim::EventLog::open(events_path, error);
  if (!event_log) {
    std::fprintf(stderr, "emu-bench: %s\n", error.c_str());
    return 1;
  }
  std::string console;
  emu::Status status = emu::Status::running;
  double wall_s = 0;
  std::uint64_t instructions = 0, cycles = 0, skipped = 0, repeated = 0;
  std::uint32_t stack_peak = 0;
  emu::FunctionStats compensation;
  // Null when the image has no such symbol; the run then goes on without a profile and the report
  // says so. The firmware keeps compensate() out of line, so its calls can be counted at one
  // address.
  const emu::Symbol* compensate = image->find_function("compensate(");
  {
    sim::World world(sim::WorldSettings{}, std::move(event_log));
    emu::BoardConfig config;
    config.world = &world;
    config.usart1 = [&console](std::uint8_t byte) { console.push_back(static_cast<char>(byte)); };
    emu::Board board(*image, config);
    if (compensate != nullptr) board.profile_function(compensate->value);
    status = board.run_until(static_cast<sim::Nanos>(seconds * sim::ns_per_s));
    board.finish();
    // The figures are copied out because the board ends with this block, as does the world that
    // holds the event log read further down.
    instructions = board.instructions();
    cycles = board.cycles();
    skipped = board.skipped_instructions();
    repeated = board.repeated_instructions();
    stack_peak = board.stack_peak();
    compensation = board.function_stats();
  }
  // The speed as baro-emu runs: no event log, and long enough to time.
  const double speed_seconds = std::max(seconds, 600.0);
  {
    sim::World world;
    emu::BoardConfig config;
    config.world = &world;
    emu::Board board(*image, config);
    // The clock starts after the world and the board are built, so only the emulation itself is
    // timed.
    const auto start = std::chrono::steady_clock::now();
    if (board.run_until(static_cast<sim::Nanos>(speed_seconds * sim::ns_per_s)) !=
        emu::Status::running) {
      // A timed run only ever turns the status into a failure and never sets it back to running,
      // so a stop in an earlier run still reaches the check below.
      status = emu::Status::fault;
    }
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // And with a full RX flood, which interrupts at every character time.
  constexpr double flood_seconds = 60;
  double flood_wall_s = 0;
  {
    sim::World world;
    emu::BoardConfig config;
    config.world = &world;
    config.rx_flood = 1;
    emu::Board board(*image, config);
    const auto start = std::chrono::steady_clock::now();
    if (board.run_until(static_cast<sim::Nanos>(flood_seconds * sim::ns_per_s)) !=
        emu::Status::running) {
      status = emu::Status::fault;
    }
    flood_wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::ifstream in(events_path);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) events.push_back(line);
  // Removed ahead of the status check, so the failing path leaves no temporary file.
  std::remove(events_path);
  if (status != emu::Status::running) {
    std::fprintf(stderr, "emu-bench: the image stopped before the end of the run\n");
    return 1;
  }

  std::printf("emulated board, %s, %.0f device seconds\n", path.c_str(), seconds);
  std::printf(
      "  speed without pacing: %.0f x real time (%.0f device s in %.2f s wall, no event log;"
      " goal >= 1000)\n",
      speed_seconds / wall_s, speed_seconds, wall_s);
  std::printf("  with a full RX flood: %.0f x real time (%.0f device s in %.2f s wall)\n",
              flood_seconds / flood_wall_s, flood_seconds, flood_wall_s);
  std::printf("  instructions %llu, cycles %llu (%.1f MHz average)\n",
              static_cast<unsigned long long>(instructions),
              static_cast<unsigned long long>(cycles), static_cast<double>(cycles) / seconds / 1e6);
  // skipped counts the instructions jumped over, so the difference is what was executed singly.
  // With 1000 instructions, 900 of them skipped, over 2 s, it prints 50 per device second.
  std::printf(
      "  run one by one: %.0f instructions per device second; the rest jumped over in"
      " busy waits, %.1f %% of all in whole repetitions\n",
      static_cast<double>(instructions - skipped) / seconds,
      100.0 * static_cast<double>(repeated) / static_cast<double>(instructions));
  std::printf("  stack peak: %u bytes (goal <= 1024)\n", stack_peak);
  // Also keeps the averages below from dividing by zero calls.
  if (compensate == nullptr || compensation.calls == 0) {
    std::printf("  compensation: no call of compensate( ) seen\n");
  } else {
    std::printf(
        "  per compensation (%llu calls): %.0f instructions, %.0f cycles\n",
        static_cast<unsigned long long>(compensation.calls),
        static_cast<double>(compensation.instructions) / static_cast<double>(compensation.calls),
        static_cast<double>(compensation.cycles) / static_cast<double>(compensation.calls));
  }

  const emu::CycleFigures f = emu::measure_cycle(events, console);
  // Too few cycles is not a failure, so the exit status stays 0. Returning here also guards
  // periods[0] and the division by the count.
  if (f.periods.empty()) {
    std::printf("  cycle period: too few cycles to measure\n");
    return 0;
  }
  double low = f.periods[0], high = f.periods[0], sum = 0;
  for (double p : f.periods) {
    low = std::min(low, p);
    high = std::max(high, p);
    sum += p;
  }
  const double mean = sum / static_cast<double>(f.periods.size());
  std::printf("  cycle period: %.6f s mean (%.6f to %.6f over %zu cycles)\n", mean, low, high,
              f.periods.size());
  // The 1.033 s is the sum of the firmware's delays in a cycle: 5 + 1 ms for the temperature, 26 +
  // 1 ms for the pressure at oversampling setting 3, and 1000 ms at the end. It is fixed text, so
  // it must be changed by hand along with any of these.
  std::printf(
      "  lower bound: %.6f s = 1.033 s waits + %.0f console bytes at 115200 baud +"
      " %.0f bus bits at 100 kHz\n",
      f.lower_bound, f.console_bytes, f.bus_bits);
  // A mean of 1.100 s against a bound of 1.000 s prints as +10.000 % and +100000 us.
  std::printf(
      "  period against the bound: %+.3f %% (%+.0f us); less the output and STOP that"
      " overlap the waits: %.6f s\n",
      (mean / f.lower_bound - 1) * 100, (mean - f.lower_bound) * 1e6, f.overlapped_bound);
  return 0;
}
