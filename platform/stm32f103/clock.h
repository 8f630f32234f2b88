// The clock tree that init() sets up, and waits measured on the core's cycle counter.
#pragma once

#include <cstdint>

#include "regs/dwt.h"

namespace board {

inline constexpr uint32_t HSI_HZ = 8'000'000;  // from reset until init() switches
inline constexpr uint32_t HSE_HZ = 8'000'000;
inline constexpr uint32_t SYSCLK_HZ = 72'000'000;   // HSE x9
inline constexpr uint32_t APB1_HZ = SYSCLK_HZ / 2;  // USART2, I2C2: its limit is 36 MHz
inline constexpr uint32_t CYCLES_PER_MS = SYSCLK_HZ / 1000;
inline constexpr uint32_t CYCLES_PER_US = SYSCLK_HZ / 1'000'000;

// The counter runs only once trace is enabled in DEMCR.
inline void start_cycle_counter() {
  reg::demcr() |= reg::DEMCR_TRCENA;
  reg::dwt().CTRL |= reg::DWT_CTRL_CYCCNTENA;
}

inline uint32_t cycles_now() { return reg::dwt().CYCCNT; }

// Unsigned difference: right across a wrap of the 32-bit counter.
inline uint32_t cycles_since(uint32_t start) { return cycles_now() - start; }

inline void wait_cycles(uint32_t cycles) {
  const uint32_t start = cycles_now();
  while (cycles_since(start) < cycles) {
  }
}

// Polls until ready() holds or `cycles` have gone by; true when ready() held.
template <typename Ready>
bool wait_until(Ready ready, uint32_t cycles) {
  const uint32_t start = cycles_now();
  while (!ready()) {
    if (cycles_since(start) >= cycles) return ready();
  }
  return true;
}

// Interrupts masked, SysTick stopped, every interrupt line disabled and none left pending.
void stop_interrupts();
// Every peripheral the board uses put through its RCC reset, and every peripheral clock off.
void reset_peripherals();

// Milliseconds since init(), counted by the SysTick interrupt.
uint32_t millis();

// The clocks as RCC has them now. A clock that failed to start leaves the core on the HSI,
// and the assert report and the fault path must still keep their rates.
uint32_t sysclk_hz();
uint32_t apb1_hz();  // USART2, I2C2
uint32_t apb2_hz();  // USART1

// Interrupts masked for the lifetime of the object; the previous mask comes back after it.
class IrqLock {
 public:
  // cppcheck-suppress uninitMemberVar ; the mrs instruction sets primask_
  IrqLock() { asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask_)::"memory"); }
  ~IrqLock() { asm volatile("msr primask, %0" ::"r"(primask_) : "memory"); }
  IrqLock(const IrqLock&) = delete;
  IrqLock& operator=(const IrqLock&) = delete;

 private:
  uint32_t primask_;
};

// Keeps the compiler from moving memory accesses across a hand-over to an interrupt handler.
inline void compiler_barrier() { asm volatile("" ::: "memory"); }

}  // namespace board
