// Cortex-M3 data watchpoint unit: the cycle counter, and the debug register that powers it.
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct Dwt {
  rw32 CTRL, CYCCNT;
};
static_assert(offsetof(Dwt, CYCCNT) == 0x04);

inline Dwt& dwt() { return at<Dwt, 0xE000'1000>(); }
inline rw32& demcr() { return at<rw32, 0xE000'EDFC>(); }

inline constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;
inline constexpr uint32_t DEMCR_TRCENA = 1u << 24;

}  // namespace reg
