// air-bench: the whole chain against the truth. Replays a scenario (by default the climb of
// the examples) to the firmware image on the emulated board and prints how far its readings
// are from the air they were sampled from, and how far behind the air they come.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/board.h"
#include "emu/elf_image.h"
#include "sim/scenario.h"
#include "sim/world.h"

namespace {

// One result line of the console, in the integer units the firmware prints: "Temperatura 215,
// Pressure 101325" becomes 215 (21.5 degC) and 101325. shown_s is in seconds, converted from the
// nanosecond stamp of the byte.
struct Reading {
  int temperature;  // 0.1 degC
  int pressure;     // Pa
  double shown_s;   // device time its line's last byte went out
};

// The result lines of the console, with the device time of each byte.
std::vector<Reading> readings(const std::string& console, const std::vector<sim::Nanos>& times) {
  std::vector<Reading> out;
  constexpr std::string_view head = "Temperatura ", middle = ", Pressure ";
  const char* const end = console.data() + console.size();
  for (std::size_t at = console.find(head); at != std::string::npos;
       at = console.find(head, at + 1)) {
    Reading r{};
    // from_chars accepts a leading minus, so readings below zero parse too, and it stops at the
    // first character that is not a digit, where the middle piece has to follow.
    const auto t = std::from_chars(console.data() + at + head.size(), end, r.temperature);
    if (t.ec != std::errc() || std::string_view(t.ptr, end).substr(0, middle.size()) != middle)
      continue;
    const auto p = std::from_chars(t.ptr + middle.size(), end, r.pressure);
    // The firmware ends the result line without a line break, so only a further byte after the
    // digits proves the number complete. A number that reaches the end of the capture could be
    // 1013 of 101325 and is dropped.
    if (p.ec != std::errc() || p.ptr == end) continue;  // a line the run's end cut
    // p.ptr is one past the last digit, so the index less one is the stamp of that digit.
    r.shown_s =
        static_cast<double>(times[static_cast<std::size_t>(p.ptr - console.data()) - 1]) * 1e-9;
    out.push_back(r);
  }
  return out;
}

// The start times of the conversions of one kind, from the event log.
std::vector<double> conversions(const std::vector<std::string>& events, std::string_view kind) {
  std::vector<double> out;
  const std::string tag = "\"type\":\"conversion\",\"kind\":\"" + std::string(kind) + "\"";
  for (const std::string& line : events) {
    // The time is the number that starts at the sixth character of the line; stod stops at the
    // first character after it and throws if there is no number.
    if (line.find(tag) != std::string::npos) out.push_back(std::stod(line.substr(5)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments argc != 3 already decides, so argv[1] is not looked at when it is null.
  if (argc != 3 || std::string_view(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: air-bench IMAGE SCENARIO.csv\n"
                 "Replays the scenario to IMAGE on the emulated board and prints the error of its\n"
                 "readings against the air and their lag behind it.\n");
    return argc == 2 ? 0 : 2;
  }
  const std::string path = argv[1], world_path = argv[2];
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(path, error);
  if (!image) {
    std::fprintf(stderr, "air-bench: %s\n", error.c_str());
    return 2;
  }
  auto scenario = sim::Scenario::load(world_path, error);
  if (!scenario) {
    std::fprintf(stderr, "air-bench: %s\n", error.c_str());
    return 2;
  }
  // The process id in the name keeps runs at the same time from writing to one log.
  const auto events_path = std::filesystem::temp_directory_path() /
                           ("air-bench-" + std::to_string(::getpid()) + ".jsonl");

  sim::WorldSettings settings;
  settings.scenario = std::make_shared<const sim::Scenario>(std::move(*scenario));
  auto event_log = sim::EventLog::open(events_path.string(), error);
  if (!event_log) {
    std::fprintf(stderr, "air-bench: %s\n", error.c_str());
    return 1;
  }
  // Three seconds past the scenario's end leave time for readings sampled near the end to reach
  // the console.
  const double seconds = settings.scenario->end_s() + 3;
  std::string console;
  std::vector<sim::Nanos> times;
  emu::Status status = emu::Status::running;
  {
    // The world takes over the event log, and both it and the board are gone at the end of this
    // block, before the log file is read back.
    sim::World world(settings, std::move(event_log));
    emu::BoardConfig config;
    config.world = &world;
    // The callback has to be in the config before the board exists, so it reaches the board's
    // clock through this pointer. It must be set before run_until, or the first console byte would
    // dereference null.
    const emu::Board* clock = nullptr;
    config.usart1 = [&](std::uint8_t byte) {
      // Byte and stamp are appended together, which keeps the two containers index for index as
      // readings() needs them.
      console.push_back(static_cast<char>(byte));
      times.push_back(clock->now());
    };
    emu::Board board(*image, config);
    clock = &board;
    status = board.run_until(static_cast<sim::Nanos>(seconds * sim::ns_per_s));
    board.finish();
  }
  std::vector<std::string> events;
  {
    std::ifstream in(events_path);
    for (std::string line; std::getline(in, line);) events.push_back(line);
  }
  // Removed before the status is checked, so a run that stopped early leaves no file behind
  // either.
  std::filesystem::remove(events_path);
  if (status != emu::Status::running) {
    std::fprintf(stderr, "air-bench: the image stopped before the end of the run\n");
    return 1;
  }

  const sim::Scenario& air = *settings.scenario;
  const std::vector<Reading> shown = readings(console, times);
  const std::vector<double> pressure_at = conversions(events, "pressure");
  const std::vector<double> temperature_at = conversions(events, "temperature");
  const std::size_t n = shown.size();
  // Reading k is paired with conversion k of each kind, which holds as long as every cycle prints
  // a result line. Conversions may outnumber readings, as the run can end between a conversion and
  // its line, but not the reverse. Two readings are the least that give one replaced by another.
  if (n < 2 || pressure_at.size() < n || temperature_at.size() < n) {
    std::fprintf(stderr, "air-bench: %zu readings for %zu conversions\n", n, pressure_at.size());
    return 1;
  }
  const auto altitude = [](double pa) { return sim::standard_altitude_m(pa); };

  double worst_alt = 0, sum_alt = 0, worst_pa = 0, worst_temp = 0;
  // lag_min starts far above any lag in seconds, so the first reading replaces it.
  double lag_min = 1e9, lag_max = 0, lag_sum = 0, age_max = 0;
  double worst_shown = 0, worst_held = 0, fastest = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Reading& r = shown[k];
    // The truth is taken at the start of the conversion, separately for pressure and temperature,
    // so these errors leave out the delay until the line is shown.
    const double truth_pa = air.at_seconds(pressure_at[k]).pressure_pa;
    const double e = std::abs(altitude(r.pressure) - altitude(truth_pa));
    worst_alt = std::max(worst_alt, e);
    sum_alt += e;
    worst_pa = std::max(worst_pa, std::abs(r.pressure - truth_pa));
    worst_temp = std::max(worst_temp, std::abs(r.temperature / 10.0 -
                                               air.at_seconds(temperature_at[k]).temperature_c));

    const double lag = r.shown_s - pressure_at[k];
    lag_min = std::min(lag_min, lag);
    lag_max = std::max(lag_max, lag);
    lag_sum += lag;
    // The same reading against the air at the moment its line is complete, so here the lag counts
    // as error.
    worst_shown = std::max(worst_shown, std::abs(altitude(r.pressure) -
                                                 altitude(air.at_seconds(r.shown_s).pressure_pa)));
    // Shown until the next reading replaces it: the air it is compared with, millisecond by
    // millisecond.
    if (k + 1 < n) {
      const double until = shown[k + 1].shown_s;
      age_max = std::max(age_max, until - pressure_at[k]);
      // Millisecond steps, counted in whole steps so that no rounding adds up.
      const auto steps = static_cast<long>(std::ceil((until - r.shown_s) * 1e3));
      for (long i = 0; i < steps; ++i) {
        const double t = r.shown_s + static_cast<double>(i) * 1e-3;
        worst_held = std::max(
            worst_held, std::abs(altitude(r.pressure) - altitude(air.at_seconds(t).pressure_pa)));
      }
    }
  }
  // The altitude change over one whole second is the speed in m/s; movement up and down within a
  // second cancels out.
  for (long second = 0; static_cast<double>(second) < air.end_s(); ++second) {
    const auto t = static_cast<double>(second);
    fastest = std::max(fastest, std::abs(altitude(air.at_seconds(t + 1).pressure_pa) -
                                         altitude(air.at_seconds(t).pressure_pa)));
  }

  std::printf("the chain against the truth: %s on the emulated board, %s, %.0f device s\n",
              world_path.c_str(), path.c_str(), seconds);
  std::printf(
      "  %zu readings; altitudes of both by the standard atmosphere; the air moves up to %.1f "
      "m/s\n",
      n, fastest);
  std::printf(
      "  against the air at each conversion: altitude error largest %.2f m, mean %.3f m "
      "(pressure largest %.1f Pa); temperature largest %.3f degC\n",
      worst_alt, sum_alt / static_cast<double>(n), worst_pa, worst_temp);
  std::printf(
      "  lag: a reading appears %.1f ms after its pressure conversion started (%.1f to %.1f ms); "
      "replaced by the next, it is up to %.3f s old\n",
      lag_sum / static_cast<double>(n) * 1e3, lag_min * 1e3, lag_max * 1e3, age_max);
  std::printf(
      "  against the air of the moment: altitude error largest %.2f m when a reading appears, "
      "%.2f m while it is the latest\n",
      worst_shown, worst_held);
  return 0;
}
