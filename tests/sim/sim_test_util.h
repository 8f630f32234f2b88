// Helpers for the model tests: a bus master that runs whole transactions, and event files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace sim::test {

// Runs transactions the way a board's master does: each step at one instant.
struct Master {
  Bus& bus;

  // STOP, or when SDA is held low and none can be made, the controller's reset at the
  // transfer's time bound.
  void end(Nanos now) {
    if (bus.stop(now) != Outcome::ack) bus.abort(now, "reset");
  }

  // START, address (write), bytes, STOP. Returns the outcome of every step but the STOP.
  std::vector<Outcome> write(Nanos now, std::uint8_t addr7,
                             const std::vector<std::uint8_t>& bytes) {
    std::vector<Outcome> outcomes{bus.start(now), bus.address(now, addr7 << 1)};
    for (const std::uint8_t b : bytes) outcomes.push_back(bus.write(now, b));
    end(now);
    return outcomes;
  }

  // START, address (write), reg, RESTART, address (read), n bytes (the last NACKed), STOP.
  std::vector<std::uint8_t> read(Nanos now, std::uint8_t addr7, std::uint8_t reg, std::size_t n) {
    bus.start(now);
    bus.address(now, addr7 << 1);
    bus.write(now, reg);
    bus.start(now);
    bus.address(now, static_cast<std::uint8_t>(addr7 << 1 | 1));
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bus.read(now, i + 1 < n, bytes[i]);
    end(now);
    return bytes;
  }
};

// A file name in the test's temporary folder, removed at the end of the test. The process
// id keeps it apart from the same test's file in another process (ctest runs tests side by
// side).
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_(testing::TempDir() + std::to_string(getpid()) + "-" + name) {}
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace sim::test
