// Board bring-up: the 72 MHz clock tree, interrupt priorities, the millisecond tick, delay().

#include "clock.h"

#include "board.h"
#include "fault.h"
#include "regs/flash.h"
#include "regs/nvic.h"
#include "regs/rcc.h"
#include "regs/scb.h"
#include "regs/systick.h"

namespace board {
namespace {

// Clock-ready flags come within a few milliseconds; this is about 50 ms at the 8 MHz reset
// clock. A flag that never comes is reported as a failed assertion.
constexpr uint32_t CLOCK_READY_CYCLES = 400'000;

volatile uint32_t ms_ticks = 0;

bool cr_flag(uint32_t flag) {
  return wait_until([flag] { return (reg::rcc().CR & flag) != 0; }, CLOCK_READY_CYCLES);
}

bool pll_in_use() {
  return wait_until(
      [] { return (reg::rcc().CFGR & reg::RCC_CFGR_SWS_MASK) == reg::RCC_CFGR_SWS_PLL; },
      CLOCK_READY_CYCLES);
}

void start_clocks() {
  reg::Rcc& rcc = reg::rcc();
  rcc.CR |= reg::RCC_CR_HSEON;
  BARO_ASSERT(cr_flag(reg::RCC_CR_HSERDY));

  // Flash needs two wait states above 48 MHz; set them before the clock goes up.
  reg::flash().ACR = reg::FLASH_ACR_LATENCY_2 | reg::FLASH_ACR_PRFTBE;

  rcc.CFGR = reg::RCC_CFGR_PLLSRC_HSE | reg::RCC_CFGR_PLLMUL_9 | reg::RCC_CFGR_HPRE_DIV1 |
             reg::RCC_CFGR_PPRE1_DIV2 | reg::RCC_CFGR_PPRE2_DIV1;
  rcc.CR |= reg::RCC_CR_PLLON;
  BARO_ASSERT(cr_flag(reg::RCC_CR_PLLRDY));

  rcc.CFGR = (rcc.CFGR & ~reg::RCC_CFGR_SW_MASK) | reg::RCC_CFGR_SW_PLL;
  BARO_ASSERT(pll_in_use());
}

void set_all_priorities_lowest() {
  const uint8_t lowest = reg::nvic_priority(reg::PRIORITY_LOWEST);
  for (uint32_t irq = 0; irq < reg::IRQ_COUNT; ++irq) reg::nvic().IPR[irq] = lowest;
  const uint32_t every_byte = 0x0101'0101u * lowest;
  reg::scb().SHPR1 = every_byte & reg::SHPR1_FIELDS;
  reg::scb().SHPR2 = every_byte & reg::SHPR2_FIELDS;
  reg::scb().SHPR3 = every_byte & reg::SHPR3_FIELDS;
}

void start_tick() {
  reg::SysTick& tick = reg::systick();
  tick.LOAD = CYCLES_PER_MS - 1;
  tick.VAL = 0;
  tick.CTRL = reg::SYSTICK_CTRL_CLKSOURCE | reg::SYSTICK_CTRL_TICKINT | reg::SYSTICK_CTRL_ENABLE;
}

}  // namespace

uint32_t millis() { return ms_ticks; }

uint32_t sysclk_hz() {
  const bool pll = (reg::rcc().CFGR & reg::RCC_CFGR_SWS_MASK) == reg::RCC_CFGR_SWS_PLL;
  return pll ? SYSCLK_HZ : HSI_HZ;
}

uint32_t apb1_hz() {
  const bool halved = (reg::rcc().CFGR & reg::RCC_CFGR_PPRE1_MASK) == reg::RCC_CFGR_PPRE1_DIV2;
  return halved ? sysclk_hz() / 2 : sysclk_hz();
}

uint32_t apb2_hz() { return sysclk_hz(); }

}  // namespace board

extern "C" void SysTick_Handler() { board::ms_ticks = board::ms_ticks + 1; }

void init() {
  // The cycle counter first: the clock-ready waits are measured on it.
  board::start_cycle_counter();
  board::start_clocks();
  board::set_all_priorities_lowest();
  board::start_tick();
}

void delay(uint32_t ms) {
  // Each millisecond is 72 000 cycles from the end of the last one, so nothing drifts.
  uint32_t start = board::cycles_now();
  for (; ms > 0; --ms) {
    while (board::cycles_since(start) < board::CYCLES_PER_MS) {
    }
    start += board::CYCLES_PER_MS;
  }
}
