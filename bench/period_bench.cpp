// Prints the application's cycle period on the host board against its lower bound: the
// cycle's waits, its console bytes at 115200 baud and its bus bytes at 100 kHz, less the last
// two characters of each of its two bursts, which the transmit buffer sends while the program
// goes on.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_board.h"
#include "sim/world.h"

int main() {
  sim::World world;  // the default air

  std::string console;
  std::vector<sim::Nanos> line_starts;
  host::RunConfig config;
  config.world = &world;
  constexpr double seconds = 60;
  config.stop_at = static_cast<sim::Nanos>(seconds * 1e9);
  config.console = [&](std::uint8_t byte) {
    console.push_back(static_cast<char>(byte));
    // Of all the console text only the result line has a capital T.
    if (byte == 'T') line_starts.push_back(host::now());
  };
  const auto wall = std::chrono::steady_clock::now();
  host::run_application(config);
  const double wall_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

  if (line_starts.size() < 3) {
    std::fprintf(stderr, "period_bench: too few result lines\n");
    return 1;
  }
  // One cycle's console bytes: from one result line's start to the next.
  const std::size_t first = console.find("Temperatura");
  const std::size_t second = console.find("Temperatura", first + 1);
  const double cycle_bytes = static_cast<double>(second - first);
  // Nine bits a byte, and a bit each for START, repeated START and STOP: two writes of 29
  // bits, a register pair read of 48 and a pressure word read of 57.
  constexpr int bus_bits = 29 + 48 + 29 + 57;
  constexpr double char_ms = 10 / 115200.0 * 1e3;
  constexpr int overlapped_chars = 2 * 2;
  const double lower_ms = 1033 + (cycle_bytes - overlapped_chars) * char_ms + bus_bits * 0.01;
  const double period_ms = static_cast<double>(line_starts.back() - line_starts[1]) / 1e6 /
                           static_cast<double>(line_starts.size() - 2);
  std::printf(
      "host board: cycle period %.4f ms, lower bound %.4f ms (%+.3f %%): %.0f console bytes, %d "
      "bus bits\n",
      period_ms, lower_ms, (period_ms / lower_ms - 1) * 100, cycle_bytes, bus_bits);
  std::printf("host board: %.0f device seconds in %.2f wall ms\n", seconds, wall_s * 1e3);
  return 0;
}
