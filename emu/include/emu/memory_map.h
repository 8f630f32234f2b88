// The STM32F103VE's memory map as the emulated board lays it out.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr std::uint32_t flash_base = 0x0800'0000;
inline constexpr std::uint32_t flash_size = 512 * 1024;
inline constexpr std::uint32_t sram_base = 0x2000'0000;
inline constexpr std::uint32_t sram_size = 64 * 1024;

inline constexpr std::uint32_t peripheral_base = 0x4000'0000;
inline constexpr std::uint32_t peripheral_size = 0x2'4000;  // APB1, APB2 and AHB up to FLASH
inline constexpr std::uint32_t scs_base = 0xE000'E000;      // SysTick, NVIC, SCB
inline constexpr std::uint32_t dwt_base = 0xE000'1000;

// Exception numbers.
inline constexpr int exc_hard_fault = 3;
inline constexpr int exc_systick = 15;
inline constexpr int irq_base = 16;
inline constexpr int irq_count = 60;
inline constexpr int exception_count = irq_base + irq_count;
inline constexpr int irq_i2c2_ev = 33;
inline constexpr int irq_i2c2_er = 34;
inline constexpr int irq_usart1 = 37;
inline constexpr int irq_usart2 = 38;

}  // namespace emu
