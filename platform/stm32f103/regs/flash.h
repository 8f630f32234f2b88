// Flash interface: wait states and prefetch.
#pragma once

#include "regs/mmio.h"

namespace reg {

struct Flash {
  rw32 ACR;
};

inline Flash& flash() { return at<Flash, 0x4002'2000>(); }

inline constexpr uint32_t FLASH_ACR_LATENCY_2 = 2u << 0;  // two wait states, above 48 MHz
inline constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;

}  // namespace reg
