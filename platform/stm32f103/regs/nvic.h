// Cortex-M3 nested vectored interrupt controller.
#pragma once

#include <cstddef>

#include "regs/irq.h"
#include "regs/mmio.h"

namespace reg {

struct Nvic {
  rw32 ISER[8];
  uint32_t reserved0[24];
  rw32 ICER[8];
  uint32_t reserved1[24];
  rw32 ISPR[8];
  uint32_t reserved2[24];
  rw32 ICPR[8];
  uint32_t reserved3[24];
  rw32 IABR[8];
  uint32_t reserved4[56];
  volatile uint8_t IPR[240];  // one byte per IRQ, priority in the upper nibble
};
static_assert(offsetof(Nvic, ICER) == 0x80 && offsetof(Nvic, ICPR) == 0x180);
static_assert(offsetof(Nvic, IPR) == 0x300);

inline Nvic& nvic() { return at<Nvic, 0xE000'E100>(); }

// Four priority bits, kept in the upper nibble of each priority byte.
constexpr uint8_t nvic_priority(uint8_t level) { return static_cast<uint8_t>(level << 4); }
inline constexpr uint8_t PRIORITY_HIGHEST = 0;
inline constexpr uint8_t PRIORITY_LOWEST = 15;

inline uint32_t irq_word(Irq irq) { return static_cast<uint32_t>(irq) / 32; }
inline uint32_t irq_bit(Irq irq) { return 1u << (static_cast<uint32_t>(irq) % 32); }

inline void nvic_enable(Irq irq, uint8_t level) {
  nvic().IPR[static_cast<uint32_t>(irq)] = nvic_priority(level);
  nvic().ISER[irq_word(irq)] = irq_bit(irq);
}

inline void nvic_disable(Irq irq) {
  nvic().ICER[irq_word(irq)] = irq_bit(irq);
  nvic().ICPR[irq_word(irq)] = irq_bit(irq);
}

}  // namespace reg
