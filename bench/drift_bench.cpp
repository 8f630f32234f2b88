// drift-bench: how well the host board of baro-sim keeps the emulated board's time. Runs the
// application on the host board and the image on the emulated board for the same device time
// and air, and prints how far apart the two put each result line's last byte: at the first
// line, per cycle on average, and at worst; and whether the consoles are equal byte for byte.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/board.h"
#include "emu/elf_image.h"
#include "host/host_board.h"
#include "sim/scenario.h"
#include "sim/world.h"

namespace {

struct Console {
  std::string bytes;
  std::vector<sim::Nanos> times;  // device time of each byte's stop bit
};

// Device times of the last byte of each result line ("Temperatura ..., Pressure N") that ends
// before byte `limit`.
std::vector<sim::Nanos> result_ends(const Console& c, std::size_t limit) {
  std::vector<sim::Nanos> ends;
  constexpr std::string_view head = "Temperatura ", middle = ", Pressure ";
  const std::size_t size = std::min(limit, c.bytes.size());
  for (std::size_t at = c.bytes.find(head); at != std::string::npos && at < size;
       at = c.bytes.find(head, at + 1)) {
    std::size_t end = c.bytes.find(middle, at);
    if (end == std::string::npos) break;
    end += middle.size();
    if (end < size && c.bytes[end] == '-') ++end;
    while (end < size && c.bytes[end] >= '0' && c.bytes[end] <= '9') ++end;
    if (end >= size) break;  // the line may still be going out, or the consoles part in it
    ends.push_back(c.times[end - 1]);
  }
  return ends;
}

sim::WorldSettings settings_for(const std::shared_ptr<const sim::Scenario>& scenario) {
  sim::WorldSettings s;
  s.scenario = scenario;
  return s;
}

Console run_host(const sim::WorldSettings& settings, sim::Nanos stop_at) {
  Console c;
  sim::World world(settings);
  host::RunConfig config;
  config.world = &world;
  config.stop_at = stop_at;
  config.console = [&c](std::uint8_t byte) {
    c.bytes.push_back(static_cast<char>(byte));
    c.times.push_back(host::now());
  };
  host::run_application(config);
  return c;
}

std::optional<Console> run_emulated(const emu::Image& image, const sim::WorldSettings& settings,
                                    sim::Nanos stop_at) {
  Console c;
  sim::World world(settings);
  emu::BoardConfig config;
  config.world = &world;
  const emu::Board* clock = nullptr;
  config.usart1 = [&](std::uint8_t byte) {
    c.bytes.push_back(static_cast<char>(byte));
    c.times.push_back(clock->now());
  };
  emu::Board board(image, config);
  clock = &board;
  const emu::Status status = board.run_until(stop_at);
  board.finish();
  if (status != emu::Status::running) return std::nullopt;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::string_view(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: drift-bench IMAGE SECONDS [SCENARIO.csv]\n"
                 "Runs the application on baro-sim's host board and IMAGE on the emulated board\n"
                 "for SECONDS of device time and prints how far apart their clocks are.\n");
    return argc == 2 ? 0 : 2;
  }
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(argv[1], error);
  if (!image) {
    std::fprintf(stderr, "drift-bench: %s\n", error.c_str());
    return 2;
  }
  char* rest = nullptr;
  const double seconds = std::strtod(argv[2], &rest);
  if (rest == argv[2] || *rest != '\0' || !(seconds > 0 && seconds <= 86400)) {
    std::fprintf(stderr, "drift-bench: SECONDS must be a number above 0 and up to 86400\n");
    return 2;
  }
  std::shared_ptr<const sim::Scenario> scenario;
  std::string air = "the default air";
  if (argc == 4) {
    auto loaded = sim::Scenario::load(argv[3], error);
    if (!loaded) {
      std::fprintf(stderr, "drift-bench: %s\n", error.c_str());
      return 2;
    }
    scenario = std::make_shared<const sim::Scenario>(std::move(*loaded));
    air = argv[3];
  }
  const sim::WorldSettings settings = settings_for(scenario);
  const auto stop_at = static_cast<sim::Nanos>(seconds * static_cast<double>(sim::ns_per_s));
  const Console host_console = run_host(settings, stop_at);
  const std::optional<Console> emu_console = run_emulated(*image, settings, stop_at);
  if (!emu_console) {
    std::fprintf(stderr, "drift-bench: the image stopped on the emulated board\n");
    return 1;
  }
  // Compared up to where the consoles part, if they do.
  const auto parted = std::mismatch(host_console.bytes.begin(), host_console.bytes.end(),
                                    emu_console->bytes.begin(), emu_console->bytes.end());
  const auto same = static_cast<std::size_t>(parted.first - host_console.bytes.begin());
  const bool equal = host_console.bytes == emu_console->bytes;
  const std::vector<sim::Nanos> host_ends = result_ends(host_console, same);
  const std::vector<sim::Nanos> emu_ends = result_ends(*emu_console, same);
  const std::size_t n = std::min(host_ends.size(), emu_ends.size());
  if (n < 2) {
    std::fprintf(stderr, "drift-bench: too few result lines to compare\n");
    return 1;
  }
  // Host board minus emulated board, in ns: positive when the host board is later.
  const auto apart = [](sim::Nanos h, sim::Nanos e) {
    return static_cast<double>(h) - static_cast<double>(e);
  };
  double largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    largest = std::max(largest, std::fabs(apart(host_ends[i], emu_ends[i])));
  }
  const double first_byte = apart(host_console.times.front(), emu_console->times.front());
  const double drift =
      (apart(host_ends[n - 1], emu_ends[n - 1]) - apart(host_ends[0], emu_ends[0])) /
      static_cast<double>(n - 1);
  const std::string consoles =
      equal ? "equal byte for byte"
            : "equal for " + std::to_string(same) + " bytes, up to " +
                  std::to_string(
                      static_cast<double>(
                          host_console.times[std::min(same, host_console.times.size() - 1)]) *
                      1e-9) +
                  " s";
  std::printf(
      "boards' clocks, %s, %.0f s: first console byte %+.0f ns apart (host board minus "
      "emulated board); cycle %+.1f ns, at most %.1f us apart, over %zu cycles; consoles %s\n",
      air.c_str(), seconds, first_byte, drift, largest * 1e-3, n - 1, consoles.c_str());
  return 0;
}
