// Prints what the models cost on this machine: solving the forward model after a setting
// change, and one sensor read transaction on the bus with and without the event log, and with
// air that changes at every conversion.
#include <chrono>
#include <cstdio>
#include <string>

#include "sim/bmp085.h"
#include "sim/bus.h"
#include "sim/events.h"
#include "sim/scenario.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double ns_per_call(int calls, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  const std::chrono::duration<double, std::nano> took = Clock::now() - start;
  return took.count() / calls;
}

// The firmware's pressure read: the command, then the three data bytes after a restart.
void pressure_cycle(sim::Bus& bus, sim::Nanos t) {
  std::uint8_t byte = 0;
  bus.start(t);
  bus.address(t, 0x77 << 1);
  bus.write(t, 0xF4);
  bus.write(t, 0xF4);
  bus.stop(t);
  t += 26 * sim::ns_per_ms;
  bus.start(t);
  bus.address(t, 0x77 << 1);
  bus.write(t, 0xF6);
  bus.start(t);
  bus.address(t, 0x77 << 1 | 1);
  for (int i = 0; i < 3; ++i) bus.read(t, i < 2, byte);
  bus.stop(t);
}

}  // namespace

int main() {
  sim::Bmp085 sensor;
  volatile std::uint32_t sink = 0;
  const double solve = ns_per_call(2000, [&](int i) {
    sensor.set_air(-40 + (i % 125), 30000 + 40 * i);  // a new setting each time
    sink = sensor.forward_ut() + sensor.forward_up(3);
  });
  std::printf("forward model, UT and UP after a setting change: %.1f us\n", solve / 1000);

  sim::Bus quiet;
  sim::Bmp085 quiet_sensor;
  quiet.attach(quiet_sensor);
  const double bare = ns_per_call(
      200000, [&](int i) { pressure_cycle(quiet, static_cast<sim::Nanos>(i) * sim::ns_per_s); });
  std::printf("pressure command and read (2 transactions), no event log: %.0f ns\n", bare);

  // A climb of 1.5 m/s, flown again every 2000 s: every conversion, a second apart, samples a
  // pressure about 18 Pa from the last one's (and a new temperature every few seconds).
  std::string scenario_error;
  const auto climb = sim::Scenario::parse(
      "time_s,temperature_c,altitude_m\n0,15,0\n2000,-4.5,3000\n", "climb", scenario_error);
  if (!climb) {
    std::fprintf(stderr, "sim_bench: %s\n", scenario_error.c_str());
    return 1;
  }
  sim::Bus changing;
  sim::Bmp085 changing_sensor;
  changing_sensor.set_scenario(&*climb);
  changing.attach(changing_sensor);
  const double moving = ns_per_call(200000, [&](int i) {
    pressure_cycle(changing, static_cast<sim::Nanos>(i % 2000) * sim::ns_per_s);
  });
  std::printf("pressure command and read (2 transactions), new air at each conversion: %.0f ns\n",
              moving);

  std::string error;
  const std::string path = "/tmp/sim_bench_events.jsonl";
  auto log = sim::EventLog::open(path, error);
  if (!log) {
    std::fprintf(stderr, "sim_bench: %s\n", error.c_str());
    return 1;
  }
  sim::Bus logged(log.get());
  sim::Bmp085 logged_sensor;
  logged.attach(logged_sensor);
  const double with_log = ns_per_call(
      200000, [&](int i) { pressure_cycle(logged, static_cast<sim::Nanos>(i) * sim::ns_per_s); });
  log.reset();
  std::remove(path.c_str());
  std::printf("pressure command and read (2 transactions), with event log: %.0f ns\n", with_log);
  return sink == 0xFFFFFFFF ? 1 : 0;
}
