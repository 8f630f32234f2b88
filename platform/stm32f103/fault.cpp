// The fault path and the assert report.

#include "fault.h"

#include "clock.h"
#include "hardware_serial.h"
#include "regs/gpio.h"
#include "regs/rcc.h"
#include "serial.h"

namespace {

constexpr uint32_t LED_PIN = 15;  // on GPIOC
constexpr uint32_t REPORT_BAUD = 9600;

// Every peripheral reset and gated, but for the LED's port.
void stop_peripherals() {
  board::reset_peripherals();
  // The reset above gated every clock; GPIOC needs its own back before its registers accept the
  // LED setup.
  reg::rcc().APB2ENR = reg::RCC_APB2_IOPC;
}

}  // namespace

extern "C" void fault_path() {
  board::stop_interrupts();
  stop_peripherals();
  // With the counter stopped wait_cycles would never return, so this path does not rely on init()
  // having started it.
  board::start_cycle_counter();
  // A quarter of the clock in use: 18 000 000 cycles at 72 MHz, 2 000 000 on the 8 MHz HSI.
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
  // The fault path resets USART2, which would cut off characters still being sent.
  usart_drain(&usart2);
  fault_path();
}
