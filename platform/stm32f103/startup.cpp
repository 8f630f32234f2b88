// Vector table and reset: interrupts masked, VTOR, memory set up, static constructors, then
// main.

#include <cstdint>

#include "fault.h"
#include "regs/irq.h"
#include "regs/scb.h"

// Placed by the linker script, under the names it gives them.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern uint32_t _estack[];
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
using Constructor = void (*)();
extern Constructor __init_array_start[], __init_array_end[];
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

int main();

extern "C" {

[[noreturn]] void Reset_Handler();
void SysTick_Handler() noexcept __attribute__((weak, alias("fault_entry")));

// A fault may come from a broken stack, so the fault path starts on a fresh one.
[[gnu::naked]] void fault_entry() {
  asm volatile(
      "ldr r0, =_estack\n"
      "mov sp, r0\n"
      "b fault_path\n");
}

// A driver that uses an interrupt defines its handler; every other line is a fault.
#define BARO_IRQ(number, name) \
  void name##_IRQHandler() noexcept __attribute__((weak, alias("fault_entry")));
#include "stm32f103/irqs.def"
#undef BARO_IRQ

}  // extern "C"

namespace {

using Handler = void (*)();

struct VectorTable {
  uint32_t* initial_sp;
  Handler handlers[reg::SYSTEM_EXCEPTION_COUNT - 1 + reg::IRQ_COUNT];
};

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one line per interrupt line
constexpr uint32_t count_irqs() {
  uint32_t n = 0;
#define BARO_IRQ(number, name) n = (number) == n ? n + 1 : 0xFFFF'FFFF;
#include "stm32f103/irqs.def"
#undef BARO_IRQ
  return n;
}
static_assert(count_irqs() == reg::IRQ_COUNT, "the interrupt list is complete and in order");

}  // namespace

// Cortex-M3 exceptions 1 to 15 (NMI, faults, reserved slots, SVCall, PendSV), then the IRQs.
extern "C" [[gnu::section(".isr_vector"), gnu::used]] const VectorTable vector_table = {
    _estack,
    {
        Reset_Handler,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        fault_entry,
        SysTick_Handler,
#define BARO_IRQ(number, name) name##_IRQHandler,
#include "stm32f103/irqs.def"
#undef BARO_IRQ
    },
};

namespace {

template <typename T>
uint32_t bytes_between(const T* begin, const T* end) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(end) -
                               reinterpret_cast<uintptr_t>(begin));
}

}  // namespace

extern "C" void Reset_Handler() {
  // Whatever ran before may have left interrupts enabled at their sources: none is taken until
  // init() has set the vectors, the clocks and the priorities, and unmasks them.
  asm volatile("cpsid i" ::: "memory");
  // Started by the ROM boot loader's Go command, address 0 maps system memory and holds the
  // boot loader's vectors: exceptions come through this table only once VTOR points at it.
  reg::scb().VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&vector_table));

  const uint32_t data_words = bytes_between(_sdata, _edata) / sizeof(uint32_t);
  for (uint32_t i = 0; i < data_words; ++i) _sdata[i] = _sidata[i];
  const uint32_t bss_words = bytes_between(_sbss, _ebss) / sizeof(uint32_t);
  for (uint32_t i = 0; i < bss_words; ++i) _sbss[i] = 0;

  // The linker script puts the board's own constructors first, then the application's.
  const uint32_t constructors =
      bytes_between(__init_array_start, __init_array_end) / sizeof(Constructor);
  for (uint32_t i = 0; i < constructors; ++i) __init_array_start[i]();

  main();
  fault_path();  // main never returns
}
