// Reset and clock control.
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct Rcc {
  rw32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR;
};
static_assert(offsetof(Rcc, APB1ENR) == 0x1C);

inline Rcc& rcc() { return at<Rcc, 0x4002'1000>(); }

inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
// Hardware raises a RDY bit once its oscillator or the PLL is stable; wait for it before selecting
// that source as the system clock.
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

inline constexpr uint32_t RCC_CFGR_SW_MASK = 3u << 0;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0u << 0;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 2u << 0;
// SW requests a clock source and SWS, two bits higher, reports the one in use, so a switch is
// complete only when SWS shows the requested value.
inline constexpr uint32_t RCC_CFGR_SWS_MASK = 3u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_HSI = 0u << 2;
inline constexpr uint32_t RCC_CFGR_SWS_PLL = 2u << 2;
inline constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0u << 4;
inline constexpr uint32_t RCC_CFGR_PPRE1_MASK = 7u << 8;
// The field holds a code, not the divisor: 4 divides by two, giving a 36 MHz APB1 from 72 MHz.
inline constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = 4u << 8;
inline constexpr uint32_t RCC_CFGR_PPRE2_DIV1 = 0u << 11;
inline constexpr uint32_t RCC_CFGR_PLLSRC_HSE = 1u << 16;
// The field holds the factor minus two, so 7 multiplies by 9: an 8 MHz input gives 72 MHz.
inline constexpr uint32_t RCC_CFGR_PLLMUL_9 = 7u << 18;

// APB2ENR and APB2RSTR share their bit positions, as do APB1ENR and APB1RSTR.
inline constexpr uint32_t RCC_APB2_AFIO = 1u << 0;
inline constexpr uint32_t RCC_APB2_IOPA = 1u << 2;
inline constexpr uint32_t RCC_APB2_IOPB = 1u << 3;
inline constexpr uint32_t RCC_APB2_IOPC = 1u << 4;
inline constexpr uint32_t RCC_APB2_USART1 = 1u << 14;
inline constexpr uint32_t RCC_APB1_USART2 = 1u << 17;
inline constexpr uint32_t RCC_APB1_I2C2 = 1u << 22;

}  // namespace reg
