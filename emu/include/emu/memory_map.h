// The STM32F103VE's memory map as the emulated board lays it out.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr std::uint32_t flash_base = 0x0800'0000;
inline constexpr std::uint32_t flash_size = 512 * 1024;
inline constexpr std::uint32_t sram_base = 0x2000'0000;
inline constexpr std::uint32_t sram_size = 64 * 1024;

// System memory (the ROM boot loader), one 4 KiB page as the emulated board maps it.
inline constexpr std::uint32_t system_memory_base = 0x1FFF'F000;
inline constexpr std::uint32_t system_memory_size = 0x1000;

inline constexpr std::uint32_t peripheral_base = 0x4000'0000;
inline constexpr std::uint32_t peripheral_size = 0x2'4000;  // APB1, APB2 and AHB up to FLASH
inline constexpr std::uint32_t scs_base = 0xE000'E000;      // SysTick, NVIC, SCB
inline constexpr std::uint32_t dwt_base = 0xE000'1000;

// The interrupt lines, from the same list the firmware's vector table is built from.
namespace irq_line {
enum : int {
#define BARO_IRQ(number, name) name = (number),
#include "irqs.def"
#undef BARO_IRQ
  count
};
}  // namespace irq_line

// Exception numbers.
inline constexpr int exc_hard_fault = 3;
inline constexpr int exc_systick = 15;
inline constexpr int irq_base = 16;
inline constexpr int irq_count = irq_line::count;
inline constexpr int exception_count = irq_base + irq_count;
inline constexpr int irq_i2c2_ev = irq_line::I2C2_EV;
inline constexpr int irq_i2c2_er = irq_line::I2C2_ER;
inline constexpr int irq_usart1 = irq_line::USART1;
inline constexpr int irq_usart2 = irq_line::USART2;
static_assert(irq_count == 60, "the high-density line has 60 interrupt lines");

}  // namespace emu
