// The board's two I2C2 lines at the pins PB10 (SCL) and PB11 (SDA): 4.7 kOhm pull-ups and
// about 100 pF of bus capacitance. A released line rises through the pull-up; a level held
// shorter than the standard mode's minimum is not seen by the targets. Lines driven by hand
// through port B make clock pulses and a START the targets see, and the errata's recovery
// sequence for the BUSY lock is followed level by level. The controller's own steps reach the
// bus by themselves: these are the levels around them.
#pragma once

#include <cstdint>
#include <limits>

#include "core/machine.h"
#include "sim/world.h"

namespace emu {

class I2cLines {
 public:
  explicit I2cLines(Machine& m) : m_(m) {}

  // Brings the lines up to time t: the rises that end and the clock pulses that a target
  // sees on the way, in their order, then the pins and targets as they are at t. pe: the
  // controller enabled (the errata's sequence counts only with it off).
  void settle(sim::Nanos t, bool pe);
  // The lines driven by hand through port B, and the pins' modes, changed at t.
  void pins_changed(sim::Nanos t, bool pe);

  // The lines as the pins read them at the last settle.
  bool scl_high() const { return scl_.high; }
  bool sda_high() const { return sda_.high; }
  // The cycle of the next rise's end or clock pulse (never: none).
  std::uint64_t due() const { return due_; }

  // The errata's sequence done since the controller went off: handed back complete, or
  // complete by t with the pins still driven by hand.
  bool errata_recovered(sim::Nanos t) const {
    return errata_done_ || (by_hand_ && errata_complete(t));
  }
  // The recovery taken by a reset (SWRST): it counts once.
  void errata_used() { errata_done_ = false; }
  // The controller on: whatever the sequence had reached is over.
  void errata_abandoned() {
    errata_done_ = false;
    errata_step_ = -1;
  }

 private:
  static constexpr sim::Nanos no_time = std::numeric_limits<sim::Nanos>::max();
  static constexpr sim::Nanos rise_ns = 566;

  // One bus line at the pins.
  struct Wire {
    bool pulled = false;      // held low (by the pin or a target) at the last look
    bool by_pin = false;      // the pin among them
    bool high = true;         // as the pins read it
    bool rising = false;      // let go at released, high once it has risen
    sim::Nanos released = 0;  // when it was let go
    sim::Nanos since = 0;     // when it last changed as read
    sim::Nanos rise_end() const { return rising ? released + rise_ns : no_time; }
  };

  sim::Bus& bus() { return m_.world().bus(); }
  bool pin_low(bool scl) const { return scl ? m_.pins.scl_driven_low : m_.pins.sda_driven_low; }
  bool held_by_target(bool scl, sim::Nanos t) { return scl ? bus().scl_low(t) : bus().sda_low(t); }
  void look(sim::Nanos t, bool pe);
  static void let_go(Wire& w, sim::Nanos t);
  sim::Nanos pulse_at() const;
  void change(Wire& w, bool high, sim::Nanos t, bool pe);
  bool errata_complete(sim::Nanos t) const;
  void schedule();

  Machine& m_;
  // The lines at the pins, and what the targets have seen of SCL: when it last went low,
  // whether that low lasted, and whether the high since has made its pulse.
  Wire scl_, sda_;
  sim::Nanos low_since_ = 0;
  bool low_long_enough_ = false;
  bool pulse_seen_ = true;
  sim::Nanos level_since_ = 0;  // the two lines' levels since
  bool by_hand_ = false;        // both pins general-purpose outputs
  bool scl_by_hand_ = false;    // PB10 one
  // How far the errata's sequence has got since the controller went off (-1: not begun;
  // errata_done_: complete).
  int errata_step_ = -1;
  bool errata_done_ = false;
  std::uint64_t due_ = never;
};

}  // namespace emu
