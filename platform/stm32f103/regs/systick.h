// Cortex-M3 system timer.
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct SysTick {
  rw32 CTRL, LOAD, VAL, CALIB;
};
static_assert(offsetof(SysTick, CALIB) == 0x0C);

inline SysTick& systick() { return at<SysTick, 0xE000'E010>(); }

inline constexpr uint32_t SYSTICK_CTRL_ENABLE = 1u << 0;
// Without this bit the counter still runs and reloads, but reaching zero does not raise the
// SysTick exception.
inline constexpr uint32_t SYSTICK_CTRL_TICKINT = 1u << 1;
inline constexpr uint32_t SYSTICK_CTRL_CLKSOURCE = 1u << 2;  // core clock

}  // namespace reg
