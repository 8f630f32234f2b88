// USART1 (the console) and USART2 (the assert report): polled transmit, and for USART1 a
// receive interrupt that keeps incoming bytes in a small ring.

#include "regs/usart.h"

#include <cstdint>

#include "clock.h"
#include "hardware_serial.h"
#include "regs/gpio.h"
#include "regs/nvic.h"
#include "regs/rcc.h"
#include "serial.h"

namespace {

struct UsartPort {
  uintptr_t base;
  uint32_t (*clock_hz)();
  uint32_t apb2_enable;  // the port's clock and its pins' port, GPIOA
  uint32_t apb1_enable;
  uint8_t tx_pin;  // on GPIOA
  uint8_t rx_pin;
  bool receives;
  reg::Irq irq;
};

constexpr UsartPort usart1_port = {
    reg::USART1_BASE, board::apb2_hz, reg::RCC_APB2_IOPA | reg::RCC_APB2_USART1, 0, 9, 10, true,
    reg::Irq::USART1};
constexpr UsartPort usart2_port = {
    reg::USART2_BASE, board::apb1_hz, reg::RCC_APB2_IOPA, reg::RCC_APB1_USART2, 2, 3, false,
    reg::Irq::USART2};

constexpr uint32_t MAX_BAUD = 4'500'000;
constexpr uint32_t BITS_PER_CHARACTER = 10;  // 8N1 with its start bit
// A free transmit register is at most one character time away; allow a few.
constexpr uint32_t WAIT_CHARACTERS = 4;

reg::Usart& regs(const UsartPort& port) { return *reinterpret_cast<reg::Usart*>(port.base); }

// Bytes that arrive on the console's RX line. Nothing reads them (the application takes no
// input), so once the ring is full every further byte is dropped.
struct RxRing {
  static constexpr uint32_t SIZE = 32;
  uint8_t bytes[SIZE];
  uint32_t head;  // next slot to write
  uint32_t tail;  // next slot a reader would take
  void push(uint8_t byte) {
    const uint32_t next = (head + 1) % SIZE;
    if (next == tail) return;
    bytes[head] = byte;
    head = next;
  }
};

RxRing usart1_rx;

}  // namespace

struct usart_dev {
  const UsartPort* port;
  uint32_t wait_cycles;  // bound on a transmit wait; 0 until begin()
};

namespace {

// False when the port was never opened, or the flag did not come within the bound.
bool wait_for(const usart_dev* dev, uint32_t flag) {
  if (dev->wait_cycles == 0) return false;
  const reg::Usart& usart = regs(*dev->port);
  return board::wait_until([&usart, flag] { return (usart.SR & flag) != 0; }, dev->wait_cycles);
}

}  // namespace

usart_dev usart1 = {&usart1_port, 0};
usart_dev usart2 = {&usart2_port, 0};
HardwareSerial Serial1(&usart1);

void HardwareSerial::begin(uint32_t baud) {
  if (baud == 0 || baud > MAX_BAUD) return;
  const UsartPort& port = *dev_->port;
  reg::rcc().APB2ENR |= port.apb2_enable;
  reg::rcc().APB1ENR |= port.apb1_enable;
  reg::gpio_configure(reg::gpioa(), port.tx_pin,
                      reg::GPIO_CNF_ALTERNATE_PUSH_PULL | reg::GPIO_OUTPUT_50MHZ);
  if (port.receives) {
    reg::gpio_configure(reg::gpioa(), port.rx_pin, reg::GPIO_CNF_INPUT_FLOATING | reg::GPIO_INPUT);
  }

  reg::Usart& usart = regs(port);
  usart.BRR = reg::usart_brr(port.clock_hz(), baud);
  usart.CR1 = reg::USART_CR1_UE | reg::USART_CR1_TE |
              (port.receives ? reg::USART_CR1_RE | reg::USART_CR1_RXNEIE : 0);
  dev_->wait_cycles = WAIT_CHARACTERS * BITS_PER_CHARACTER * (board::sysclk_hz() / baud);
  if (port.receives) reg::nvic_enable(port.irq, reg::PRIORITY_LOWEST);
}

void HardwareSerial::write(uint8_t byte) {
  // A port that was never opened, or whose transmitter never frees, loses the byte.
  if (wait_for(dev_, reg::USART_SR_TXE)) regs(*dev_->port).DR = byte;
}

void usart_drain(usart_dev* dev) { wait_for(dev, reg::USART_SR_TC); }

extern "C" void USART1_IRQHandler() {
  reg::Usart& usart = regs(usart1_port);
  // Reading SR, then DR clears RXNE and an overrun alike, so the line always drops.
  if ((usart.SR & (reg::USART_SR_RXNE | reg::USART_SR_ORE)) != 0) {
    usart1_rx.push(static_cast<uint8_t>(usart.DR));
  }
}
