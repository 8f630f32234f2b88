/*
 * Sets up the simulated bus and sensor from the settings, then attaches the sensor once it is
 * configured.
 */
#include "sim/world.h"

#include <utility>

namespace sim {

World::World(const WorldSettings& settings, std::unique_ptr<EventLog> events)
    : scenario_(settings.scenario), events_(std::move(events)), bus_(events_.get()) {
  bus_.set_faults(settings.faults);
  sensor_.set_air(settings.temperature_c, settings.pressure_pa);
  sensor_.set_scenario(scenario_.get());
  // The world owns the log; bus and sensor share a plain pointer to it.
  sensor_.set_event_log(events_.get());
  sensor_.set_calibration(settings.calibration);
  sensor_.set_raw_ut(settings.raw_ut);
  sensor_.set_raw_up(settings.raw_up);
  sensor_.set_seed(settings.seed);
  bus_.attach(sensor_);
}

}  // namespace sim
