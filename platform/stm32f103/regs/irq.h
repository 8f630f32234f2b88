// Interrupt numbers, generated from the board's interrupt list.
#pragma once

#include <cstdint>

namespace reg {

enum class Irq : uint8_t {
#define BARO_IRQ(number, name) name = (number),
#include "stm32f103/irqs.def"
#undef BARO_IRQ
};

inline constexpr uint32_t IRQ_COUNT = 60;
inline constexpr uint32_t SYSTEM_EXCEPTION_COUNT = 16;  // initial SP and 15 core exceptions

}  // namespace reg
