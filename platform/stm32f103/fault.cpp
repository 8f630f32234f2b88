// The fault path and the assert report.

#include "fault.h"

#include "clock.h"
#include "hardware_serial.h"
#include "regs/gpio.h"
#include "regs/nvic.h"
#include "regs/rcc.h"
#include "regs/systick.h"
#include "serial.h"

namespace {

constexpr uint32_t LED_PIN = 15;  // on GPIOC
constexpr uint32_t REPORT_BAUD = 9600;

void stop_interrupts() {
  asm volatile("cpsid i" ::: "memory");
  reg::systick().CTRL = 0;
  for (uint32_t first = 0; first < reg::IRQ_COUNT; first += 32) {
    const uint32_t lines = reg::IRQ_COUNT - first;
    const uint32_t mask = lines >= 32 ? 0xFFFF'FFFFu : (1u << lines) - 1;
    reg::nvic().ICER[first / 32] = mask;
    reg::nvic().ICPR[first / 32] = mask;
  }
}

// Resets every peripheral the board uses and gates their clocks, but for the LED's port.
void stop_peripherals() {
  reg::Rcc& rcc = reg::rcc();
  constexpr uint32_t apb2 = reg::RCC_APB2_IOPA | reg::RCC_APB2_IOPB | reg::RCC_APB2_USART1;
  constexpr uint32_t apb1 = reg::RCC_APB1_USART2 | reg::RCC_APB1_I2C2;
  rcc.APB2RSTR = apb2;
  rcc.APB2RSTR = 0;
  rcc.APB1RSTR = apb1;
  rcc.APB1RSTR = 0;
  rcc.APB1ENR = 0;
  rcc.APB2ENR = reg::RCC_APB2_IOPC;
}

}  // namespace

extern "C" void fault_path() {
  stop_interrupts();
  stop_peripherals();
  board::start_cycle_counter();
  const uint32_t half_period_cycles = board::sysclk_hz() / 4;  // 250 ms
  reg::Gpio& led = reg::gpioc();
  reg::gpio_configure(led, LED_PIN, reg::GPIO_CNF_OUTPUT_PUSH_PULL | reg::GPIO_OUTPUT_2MHZ);
  for (;;) {
    reg::gpio_set(led, LED_PIN);
    board::wait_cycles(half_period_cycles);
    reg::gpio_clear(led, LED_PIN);
    board::wait_cycles(half_period_cycles);
  }
}

void assert_failed(const char* expr, const char* file, uint32_t line) {
  asm volatile("cpsid i" ::: "memory");
  HardwareSerial report(&usart2);
  report.begin(REPORT_BAUD);
  report.print("ERROR: FAILED ASSERT(");
  report.print(expr);
  report.print("): ");
  report.print(file);
  report.print(": ");
  report.print(static_cast<int32_t>(line));
  report.print("\n\r");
  usart_drain(&usart2);
  fault_path();
}
