// General-purpose I/O ports: four configuration bits a pin.
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct Gpio {
  rw32 CRL, CRH, IDR, ODR, BSRR, BRR;
};
// BRR is the last register, so its offset also shows that no word before it is missing.
static_assert(offsetof(Gpio, BRR) == 0x14);

inline Gpio& gpioa() { return at<Gpio, 0x4001'0800>(); }
inline Gpio& gpiob() { return at<Gpio, 0x4001'0C00>(); }
inline Gpio& gpioc() { return at<Gpio, 0x4001'1000>(); }

// MODE (bits 1:0) and CNF (bits 3:2) of one pin.
inline constexpr uint32_t GPIO_INPUT = 0x0;
inline constexpr uint32_t GPIO_OUTPUT_2MHZ = 0x2;
inline constexpr uint32_t GPIO_OUTPUT_50MHZ = 0x3;
inline constexpr uint32_t GPIO_CNF_INPUT_FLOATING = 0x1 << 2;
inline constexpr uint32_t GPIO_CNF_OUTPUT_PUSH_PULL = 0x0 << 2;
inline constexpr uint32_t GPIO_CNF_OUTPUT_OPEN_DRAIN = 0x1 << 2;
inline constexpr uint32_t GPIO_CNF_ALTERNATE_PUSH_PULL = 0x2 << 2;
inline constexpr uint32_t GPIO_CNF_ALTERNATE_OPEN_DRAIN = 0x3 << 2;

inline void gpio_configure(Gpio& port, uint32_t pin, uint32_t config) {
  // CRL configures pins 0 to 7 and CRH pins 8 to 15. Pin 10 selects CRH with shift (10 % 8) * 4 =
  // 8, so bits 11:8 are replaced.
  rw32& cr = pin < 8 ? port.CRL : port.CRH;
  const uint32_t shift = (pin % 8) * 4;
  // config must fit in four bits, or it would spill into the next pin's field.
  cr = (cr & ~(0xFu << shift)) | (config << shift);
}

// BSRR acts only on bits written as one, so one store changes this pin without a read-modify-write
// of ODR.
inline void gpio_set(Gpio& port, uint32_t pin) { port.BSRR = 1u << pin; }
inline void gpio_clear(Gpio& port, uint32_t pin) { port.BRR = 1u << pin; }
inline bool gpio_read(const Gpio& port, uint32_t pin) { return ((port.IDR >> pin) & 1u) != 0; }

}  // namespace reg
