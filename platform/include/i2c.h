// I2C master transfers on the board's sensor bus.
#pragma once

#include <cstdint>

struct i2c_msg {
  uint16_t addr;     // 7-bit target address
  uint16_t flags;    // I2C_MSG_READ, or 0 for a write
  uint16_t length;   // bytes to move
  uint16_t xferred;  // bytes moved, set by the board
  uint8_t* data;     // caller's buffer, used only during i2c_master_xfer
};

inline constexpr uint16_t I2C_MSG_READ = 0x1;

struct i2c_dev;
extern i2c_dev* const I2C2;

// Frees a stuck bus, then resets the controller for 100 kHz standard mode. Flags are ignored.
void i2c_master_enable(i2c_dev* dev, uint32_t flags);

// One write (num 1), or a write then a read joined by a repeated START (num 2).
// Returns num when the transfer has ended, -1 on a NACK, a bus error, lost arbitration or
// when its time bound runs out; the controller is idle again either way.
int32_t i2c_master_xfer(i2c_dev* dev, i2c_msg* msgs, uint16_t num);
