// The board interface on a PC: console bytes go to a sink, I2C transfers drive the simulated
// bus, and waits advance a virtual clock. Device time moves as on the real board: the core
// clock (72 MHz) counts it, the console's characters leave a data register and a shift
// register at the line rate while the program goes on, each bus bit takes 10 us at 100 kHz,
// and the program's own instructions take the cycles given below.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>

#include "sim/bus.h"

namespace sim {
class World;
}

namespace host {

// Thrown out of the application when device time reaches the end of the run.
struct RunEnd {};

struct RunConfig {
  sim::World* world = nullptr;                // bus, sensor and event log
  std::function<void(std::uint8_t)> console;  // every USART1 byte, as its stop bit ends
  sim::Nanos stop_at = sim::forever;          // device time at which the run ends
  bool realtime = false;                      // pace device time to the wall clock
  // Ends the run at the next wait when set (by a signal handler).
  const volatile std::sig_atomic_t* interrupted = nullptr;
};

// The core clock: device time is counted in its cycles.
inline constexpr std::uint64_t core_hz = 72'000'000;
inline constexpr std::uint64_t cycles_per_ms = core_hz / 1000;
// One character on the console's line, 8N1 with its start bit: ten bit times of the divider
// the USART gets for `baud` from the core clock (rounded to the nearest whole cycle).
constexpr std::uint64_t console_char_cycles(std::uint32_t baud) {
  return 10 * ((core_hz + baud / 2) / baud);
}

// The time bound of one I2C transfer: it fails with -1 when the bus stays busy this long.
inline constexpr sim::Nanos transfer_bound_ns = 2 * sim::ns_per_ms;
inline constexpr sim::Nanos bus_bit_ns = 10'000;  // 100 kHz
// Freeing a stuck bus by hand: each line level held for a phase, SCL pulses of two phases,
// and how many before giving up (a target cut off mid-byte needs nine at most).
inline constexpr sim::Nanos recovery_phase_ns = 10'000;
inline constexpr int recovery_pulses_max = 9;

// Runs the application (setup, then loop for ever) on the host board until the run ends.
// Returns the device time at the end.
sim::Nanos run_application(const RunConfig& config);

// The board set up for a run at device time 0 without starting the application, so that a
// test can call the application's functions itself. One at a time.
class Session {
 public:
  explicit Session(const RunConfig& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Device time of the run in progress.
sim::Nanos now();

}  // namespace host
