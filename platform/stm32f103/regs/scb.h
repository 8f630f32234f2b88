// Cortex-M3 system control block: pending flags, the priority grouping, the system handler
// priorities.
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct Scb {
  rw32 CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1, SHPR2, SHPR3, SHCSR, CFSR, HFSR;
};
static_assert(offsetof(Scb, SHPR1) == 0x18 && offsetof(Scb, HFSR) == 0x2C);

inline Scb& scb() { return at<Scb, 0xE000'ED00>(); }

inline constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
inline constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
// A write to AIRCR takes effect only with this key in its upper half; PRIGROUP (bits 10:8) 0
// gives every priority bit to the group, so that a higher priority always preempts.
inline constexpr uint32_t AIRCR_VECTKEY = 0x05FAu << 16;

// The priority fields that exist: MemManage, BusFault, UsageFault (SHPR1); SVCall (SHPR2);
// DebugMonitor, PendSV, SysTick (SHPR3). The other bytes are reserved.
inline constexpr uint32_t SHPR1_FIELDS = 0x00FF'FFFF;
inline constexpr uint32_t SHPR2_FIELDS = 0xFF00'0000;
inline constexpr uint32_t SHPR3_FIELDS = 0xFFFF'00FF;

}  // namespace reg
