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

// Clock-ready flags and switches come within a few milliseconds; this is about 50 ms at the
// 8 MHz HSI (5.6 ms at 72 MHz, where only the switch back to the HSI is waited for). A flag
// that never comes is reported as a failed assertion.
constexpr uint32_t CLOCK_READY_CYCLES = 400'000;

volatile uint32_t ms_ticks = 0;

// Polls an RCC register until the bits under mask read value; false at the bound.
bool rcc_reads(const volatile uint32_t& r, uint32_t mask, uint32_t value) {
  return wait_until([&r, mask, value] { return (r & mask) == value; }, CLOCK_READY_CYCLES);
}

bool cr_flag(uint32_t flag) { return rcc_reads(reg::rcc().CR, flag, flag); }

bool pll_in_use() {
  return rcc_reads(reg::rcc().CFGR, reg::RCC_CFGR_SWS_MASK, reg::RCC_CFGR_SWS_PLL);
}

// Whatever ran before may have left the PLL running and driving SYSCLK. Its source and
// multiplier can be written only while it is off, and it cannot be turned off while it is the
// system clock: so the core goes back to the HSI first (the switch waits for the HSI to be
// ready, and takes effect when SWS shows it), then the PLL is stopped.
bool on_hsi_with_pll_off() {
  reg::Rcc& rcc = reg::rcc();
  rcc.CR |= reg::RCC_CR_HSION;
  rcc.CFGR &= ~reg::RCC_CFGR_SW_MASK;
  if (!rcc_reads(rcc.CFGR, reg::RCC_CFGR_SWS_MASK, reg::RCC_CFGR_SWS_HSI)) return false;
  rcc.CR &= ~reg::RCC_CR_PLLON;
  return rcc_reads(rcc.CR, reg::RCC_CR_PLLRDY, 0);
}

void start_clocks() {
  BARO_ASSERT(on_hsi_with_pll_off());
  reg::Rcc& rcc = reg::rcc();
  rcc.CR |= reg::RCC_CR_HSEON;
  BARO_ASSERT(cr_flag(reg::RCC_CR_HSERDY));

  // Flash needs two wait states above 48 MHz; set them before the clock goes up.
  reg::flash().ACR = reg::FLASH_ACR_LATENCY_2 | reg::FLASH_ACR_PRFTBE;

  rcc.CFGR = reg::RCC_CFGR_PLLSRC_HSE | reg::RCC_CFGR_PLLMUL_9 | reg::RCC_CFGR_HPRE_DIV1 |
             reg::RCC_CFGR_PPRE1_DIV2 | reg::RCC_CFGR_PPRE2_DIV1 | reg::RCC_CFGR_SW_HSI;
  rcc.CR |= reg::RCC_CR_PLLON;
  BARO_ASSERT(cr_flag(reg::RCC_CR_PLLRDY));

  rcc.CFGR = (rcc.CFGR & ~reg::RCC_CFGR_SW_MASK) | reg::RCC_CFGR_SW_PLL;
  BARO_ASSERT(pll_in_use());
}

void set_all_priorities_lowest() {
  reg::scb().AIRCR = reg::AIRCR_VECTKEY;  // PRIGROUP 0, whatever it was left at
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

void stop_interrupts() {
  asm volatile("cpsid i" ::: "memory");
  reg::systick().CTRL = 0;
  for (uint32_t first = 0; first < reg::IRQ_COUNT; first += 32) {
    const uint32_t lines = reg::IRQ_COUNT - first;
    const uint32_t mask = lines >= 32 ? 0xFFFF'FFFFu : (1u << lines) - 1;
    reg::nvic().ICER[first / 32] = mask;
    reg::nvic().ICPR[first / 32] = mask;
  }
  reg::scb().ICSR = reg::ICSR_PENDSTCLR | reg::ICSR_PENDSVCLR;
}

void reset_peripherals() {
  reg::Rcc& rcc = reg::rcc();
  constexpr uint32_t apb2 = reg::RCC_APB2_AFIO | reg::RCC_APB2_IOPA | reg::RCC_APB2_IOPB |
                            reg::RCC_APB2_IOPC | reg::RCC_APB2_USART1;
  constexpr uint32_t apb1 = reg::RCC_APB1_USART2 | reg::RCC_APB1_I2C2;
  rcc.APB2RSTR = apb2;
  rcc.APB2RSTR = 0;
  rcc.APB1RSTR = apb1;
  rcc.APB1RSTR = 0;
  rcc.APB1ENR = 0;
  rcc.APB2ENR = 0;
}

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
  // The cycle counter first: the clock-ready waits are measured on it. Nothing is assumed of
  // the state the chip was left in: interrupts stay masked, and the peripherals come out of
  // their reset, until the vectors, the clocks and the priorities are set.
  board::start_cycle_counter();
  board::stop_interrupts();
  board::reset_peripherals();
  board::start_clocks();
  board::set_all_priorities_lowest();
  board::start_tick();
  asm volatile(
      "msr basepri, %0\n"
      "cpsie i" ::"r"(0)
      : "memory");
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
