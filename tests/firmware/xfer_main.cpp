// A firmware image that puts the board's I2C driver through every reception length it offers
// and reports each transfer on the console: its result, the time it took and the bytes, so
// that the emulated board can check the driver's sequences and, with bus faults injected,
// its error, time-out and recovery paths. Every 20 ms it reads 1, 2, 3, 4 and 6 bytes from
// the sensor's first calibration register, one line a transfer:
//   "len 3 -> 2 in 412 us: 1 152 255"
#include "board.h"
#include "clock.h"

[[gnu::constructor]] void premain() { init(); }

int main() {
  Serial1.begin(115200);
  i2c_master_enable(I2C2, 0);
  static constexpr uint16_t lengths[] = {1, 2, 3, 4, 6};
  for (;;) {
    for (const uint16_t length : lengths) {
      uint8_t reg = 0xAA;
      uint8_t data[6] = {};
      i2c_msg msgs[2] = {{0x77, 0, 1, 0, &reg}, {0x77, I2C_MSG_READ, length, 0, data}};
      const uint32_t start = board::cycles_now();
      const int32_t result = i2c_master_xfer(I2C2, msgs, 2);
      const uint32_t us = board::cycles_since(start) / board::CYCLES_PER_US;
      Serial1.print("len ");
      Serial1.print(length);
      Serial1.print(" -> ");
      Serial1.print(result);
      Serial1.print(" in ");
      Serial1.print(us);
      Serial1.print(" us:");
      for (uint16_t i = 0; i < length; ++i) {
        Serial1.print(" ");
        Serial1.print(data[i]);
      }
      Serial1.println("");
    }
    delay(20);
  }
}
