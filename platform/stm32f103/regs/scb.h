// Cortex-M3 system control block: the system handler priorities.
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct Scb {
  rw32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1, SHPR2, SHPR3, SHCSR, CFSR, HFSR;
};
static_assert(offsetof(Scb, SHPR1) == 0x18 && offsetof(Scb, HFSR) == 0x2C);

inline Scb& scb() { return at<Scb, 0xE000'ED00>(); }

// The priority fields that exist: MemManage, BusFault, UsageFault (SHPR1); SVCall (SHPR2);
// DebugMonitor, PendSV, SysTick (SHPR3). The other bytes are reserved.
inline constexpr uint32_t SHPR1_FIELDS = 0x00FF'FFFF;
inline constexpr uint32_t SHPR2_FIELDS = 0xFF00'0000;
inline constexpr uint32_t SHPR3_FIELDS = 0xFFFF'00FF;

}  // namespace reg
