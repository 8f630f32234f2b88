// The BUSY lock of the chip's I2C controller (the errata's analog filter lock): the filter
// latches BUSY with both lines idle, and no START can go out. It is the controller's state,
// not the wire's: each model of the controller keeps its own latch, fed by the bus's
// busy-lock fault windows. The lock holds from a window's start until the errata's recovery
// runs after the window's end; inside the window it comes back at once.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/bus.h"

namespace sim {

class BusyLock {
 public:
  bool locked(const Bus& bus, Nanos now) const {
    const std::vector<FaultWindow>& windows = bus.faults();
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (windows[i].kind == FaultKind::busy_lock && windows[i].from <= now && !cleared(i))
        return true;
    }
    return false;
  }

  // The errata's recovery has run: it clears the lock of every window already closed.
  void recover(const Bus& bus, Nanos now) {
    const std::vector<FaultWindow>& windows = bus.faults();
    if (cleared_.size() < windows.size()) cleared_.resize(windows.size(), false);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (windows[i].kind == FaultKind::busy_lock && windows[i].to <= now) cleared_[i] = true;
    }
  }

 private:
  bool cleared(std::size_t window) const { return window < cleared_.size() && cleared_[window]; }

  // By the bus's window index: a window added later has never been cleared.
  std::vector<bool> cleared_;
};

}  // namespace sim
