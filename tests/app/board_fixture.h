// Runs the application on the host board with the simulated sensor and records what the
// console receives, and when.
#pragma once

#include <string>
#include <vector>

#include "host/host_board.h"
#include "sim/world.h"

struct Recording {
  std::string console;
  std::vector<sim::Nanos> byte_times;  // device time of each console byte

  // Device times at which each result line ("Temperatura ...") starts.
  std::vector<sim::Nanos> result_times() const {
    std::vector<sim::Nanos> times;
    for (auto at = console.find("Temperatura"); at != std::string::npos;
         at = console.find("Temperatura", at + 1)) {
      times.push_back(byte_times[at]);
    }
    return times;
  }
};

inline host::RunConfig recording_config(sim::World& world, Recording& rec, double seconds) {
  host::RunConfig config;
  config.world = &world;
  config.stop_at = static_cast<sim::Nanos>(seconds * 1e9);
  config.console = [&rec](std::uint8_t byte) {
    rec.console.push_back(static_cast<char>(byte));
    rec.byte_times.push_back(host::now());
  };
  return config;
}

inline Recording run_for(sim::World& world, double seconds) {
  Recording rec;
  host::run_application(recording_config(world, rec, seconds));
  return rec;
}

inline Recording run_for(const sim::WorldSettings& settings, double seconds) {
  sim::World world(settings);
  return run_for(world, seconds);
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
