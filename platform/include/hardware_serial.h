// A board serial port as a Print sink. Each board defines usart_dev and the members below.
#pragma once

#include <cstdint>

#include "print.h"

struct usart_dev;

class HardwareSerial final : public Print {
 public:
  explicit constexpr HardwareSerial(usart_dev* dev) : dev_(dev) {}

  // 8 data bits, no parity, one stop bit. Rates above 4500000 are ignored.
  void begin(uint32_t baud);
  // Waits until the transmit register is free, then stores the byte.
  void write(uint8_t byte) override;
  using Print::write;

 private:
  [[maybe_unused]] usart_dev* dev_;  // the host board has one port and does not look at it
};

extern HardwareSerial Serial1;
