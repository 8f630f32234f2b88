// The STM32F103VE's memory map as the emulated board lays it out.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace emu {

inline constexpr std::uint32_t flash_base = 0x0800'0000;
inline constexpr std::uint32_t flash_size = 512 * 1024;
inline constexpr std::uint32_t sram_base = 0x2000'0000;
inline constexpr std::uint32_t sram_size = 64 * 1024;

inline constexpr std::uint32_t flash_page_size = 2048;  // high-density: 256 pages of 2 KiB
inline constexpr std::uint32_t flash_pages = flash_size / flash_page_size;

// System memory (the ROM boot loader), one 4 KiB page as the emulated board maps it: the boot
// loader's 2 KiB (whose last words hold the flash size and the unique ID), then the option
// bytes.
inline constexpr std::uint32_t system_memory_base = 0x1FFF'F000;
inline constexpr std::uint32_t system_memory_size = 0x1000;
inline constexpr std::uint32_t boot_loader_size = 0x800;
inline constexpr std::uint32_t flash_size_register = 0x1FFF'F7E0;  // F_SIZE: 16 bits, in KiB
inline constexpr std::uint32_t unique_id_base = 0x1FFF'F7E8;       // 96 bits
inline constexpr std::uint32_t option_bytes_base = 0x1FFF'F800;
inline constexpr std::uint32_t option_bytes_size =
    16;  // RDP, USER, Data0-1, WRP0-3 and complements
inline constexpr std::uint32_t dbgmcu_base = 0xE004'2000;
inline constexpr std::uint32_t device_id = 0x414;                 // high-density
inline constexpr std::uint32_t idcode = 0x1003'0000 | device_id;  // revision Y

inline constexpr std::uint32_t peripheral_base = 0x4000'0000;
inline constexpr std::uint32_t peripheral_size = 0x2'4000;  // APB1, APB2 and AHB up to FLASH
inline constexpr std::uint32_t scs_base = 0xE000'E000;      // SysTick, NVIC, SCB
inline constexpr std::uint32_t dwt_base = 0xE000'1000;

// The blocks of registers (base, size): every access there goes to a device model.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> register_windows{
    {{peripheral_base, peripheral_size},
     {scs_base, 0x1000},
     {dwt_base, 0x1000},
     {dbgmcu_base, 0x1000}}};

// The interrupt lines, from the same list the firmware's vector table is built from.
namespace irq_line {
// NOLINTNEXTLINE(readability-enum-initial-value,cert-int09-c): count follows the last line
enum : int {
#define BARO_IRQ(number, name) name = (number),
#include "stm32f103/irqs.def"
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
