// The lines at the pins: what a released line's rise, a level's length and the pins' modes
// make of the levels the controller, the targets and port B see.
#include "devices/i2c_lines.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace emu {
namespace {

// The errata's recovery for the BUSY lock, as line levels (SCL, SDA) made by hand with the
// controller off: both high, SDA low, SCL low, SCL high, SDA high.
constexpr std::array<std::pair<bool, bool>, 5> errata_levels{
    {{true, true}, {true, false}, {false, false}, {true, false}, {true, true}}};

// A released line reads high once it has risen to 0.7 VDD, RC ln(1/0.3) = 566 ns after it was
// let go by a pin (RC 470 ns; a target's release is followed in time only where a clock pulse
// made it); lines fall at once. A target sees a level only when it lasts the standard mode's
// minimum: SCL low 4.7 us, high 4.0 us (the same minimums decide whether a level of the
// errata's sequence counts).
constexpr sim::Nanos low_min_ns = 4700;
constexpr sim::Nanos high_min_ns = 4000;

}  // namespace

// The pins and targets at t: a line pulled low falls at once; one let go rises, unless a
// push-pull output drives it high, at once.
[[gnu::always_inline]] inline void I2cLines::look(sim::Nanos t, bool pe) {
  for (const bool is_scl : {true, false}) {
    Wire& w = is_scl ? scl_ : sda_;
    const bool target = held_by_target(is_scl, t);
    const bool pushed = is_scl ? m_.pins.scl_push_pull : m_.pins.sda_push_pull;
    if (pushed && !pin_low(is_scl) && target) {
      return m_.stop_finding(std::string(is_scl ? "PB10 (I2C2 SCL)" : "PB11 (I2C2 SDA)") +
                             " driven high as a push-pull output while a target holds the line "
                             "low: the output fights the target (an I2C line is driven low "
                             "only, open-drain)");
    }
    const bool pulled = pin_low(is_scl) || target;
    if (pulled) {
      w.rising = false;
      if (w.high) change(w, false, t, pe);
    } else if (pushed) {
      w.rising = false;
      if (!w.high) change(w, true, t, pe);
    } else if (w.pulled && w.by_pin) {
      let_go(w, t);
    } else if (w.pulled) {
      // Only a target held it, and let go at a moment not followed here (the end of a
      // fault window): the line has risen since.
      w.pulled = false;
      w.rising = false;
      if (!w.high) change(w, true, t, pe);
    }
    w.pulled = pulled;
    w.by_pin = pin_low(is_scl);
  }
}

[[gnu::always_inline]] inline void I2cLines::let_go(Wire& w, sim::Nanos t) {
  w.pulled = false;
  if (w.high) return;
  w.rising = true;
  w.released = t;
}

// The time the targets see the next clock pulse: SCL read high for the minimum high time
// after a low that lasted the minimum low time, SCL made by hand (the controller's pulses
// are its bus steps).
[[gnu::always_inline]] inline sim::Nanos I2cLines::pulse_at() const {
  if (!scl_.high || pulse_seen_ || !low_long_enough_) return no_time;
  return scl_.since + high_min_ns;
}

// A line changes as the pins read it: SCL's edges for the clock pulses, SDA falling while
// SCL is high (a START made by hand), and the errata's sequence of levels.
[[gnu::always_inline]] inline void I2cLines::change(Wire& w, bool high, sim::Nanos t, bool pe) {
  const bool scl_before = scl_.high;
  const sim::Nanos held = t >= level_since_ ? t - level_since_ : 0;
  w.high = high;
  w.since = t;
  if (&w == &scl_) {
    if (high) {
      low_long_enough_ = t - low_since_ >= low_min_ns;
      pulse_seen_ = !scl_by_hand_;
    } else {
      low_since_ = t;
    }
  } else if (!high && scl_.high && m_.pins.sda_gpio_output && m_.pins.sda_driven_low) {
    bus().start_by_hand(t);
  }
  // The level just left counts as a step of the errata's sequence only if it lasted.
  const bool lasted = held >= (scl_before ? high_min_ns : low_min_ns);
  const std::pair<bool, bool> now{scl_.high, sda_.high};
  const bool by_hand = by_hand_ && !pe;
  const int last = static_cast<int>(errata_levels.size()) - 1;
  if (by_hand && lasted && errata_step_ >= 0 && errata_step_ < last &&
      errata_levels[static_cast<std::size_t>(errata_step_) + 1] == now) {
    ++errata_step_;
  } else {
    errata_step_ = by_hand && now == errata_levels[0] ? 0 : -1;
  }
  level_since_ = t;
}

// The errata's sequence complete, its last level (both high) held long enough by t.
bool I2cLines::errata_complete(sim::Nanos t) const {
  return errata_step_ == static_cast<int>(errata_levels.size()) - 1 &&
         t - level_since_ >= high_min_ns;
}

[[gnu::always_inline]] inline void I2cLines::schedule() {
  const sim::Nanos next = std::min({scl_.rise_end(), sda_.rise_end(), pulse_at()});
  due_ = next == no_time ? never : m_.cycle_at(next);
  if (due_ != never) m_.schedule(due_);
}

// The entry on every read of the pins: the steps above stay inlined in it.
void I2cLines::settle(sim::Nanos t, bool pe) {
  for (;;) {
    const sim::Nanos pulse = pulse_at();
    const sim::Nanos next = std::min({scl_.rise_end(), sda_.rise_end(), pulse});
    if (next > t) break;
    if (next == pulse) {
      // SCL has been low and high long enough: the targets see one clock pulse.
      pulse_seen_ = true;
      const bool held = bus().sda_low(next);
      bus().clock_pulse(next);
      if (held && !bus().sda_low(next) && !pin_low(false)) let_go(sda_, next);
    } else {
      Wire& w = next == scl_.rise_end() ? scl_ : sda_;
      w.rising = false;
      change(w, true, next, pe);
    }
  }
  look(t, pe);
  schedule();
}

// What happened up to t happened with the pins as they were.
void I2cLines::pins_changed(sim::Nanos t, bool pe) {
  settle(t, pe);
  const I2cPins& p = m_.pins;
  const bool was_by_hand = by_hand_;
  by_hand_ = p.scl_gpio_output && p.sda_gpio_output;
  scl_by_hand_ = p.scl_gpio_output;
  if (was_by_hand && !by_hand_) {
    // The pins handed back: the sequence is over, done or not.
    if (!pe && errata_complete(t)) errata_done_ = true;
    errata_step_ = -1;
  } else if (by_hand_ && !was_by_hand && !pe && scl_.high && sda_.high) {
    // Both lines just set up as outputs, high: the errata's sequence may begin.
    errata_step_ = 0;
    level_since_ = std::max(scl_.since, sda_.since);
  }
}

}  // namespace emu
