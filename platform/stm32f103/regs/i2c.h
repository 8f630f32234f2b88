// Inter-integrated circuit interface (I2C2 only on this board).
#pragma once

#include <cstddef>

#include "regs/mmio.h"

namespace reg {

struct I2c {
  rw32 CR1, CR2, OAR1, OAR2, DR, SR1, SR2, CCR, TRISE;
};
static_assert(offsetof(I2c, TRISE) == 0x20);

inline I2c& i2c2() { return at<I2c, 0x4000'5800>(); }

inline constexpr uint32_t I2C_CR1_PE = 1u << 0;
inline constexpr uint32_t I2C_CR1_START = 1u << 8;
inline constexpr uint32_t I2C_CR1_STOP = 1u << 9;
inline constexpr uint32_t I2C_CR1_ACK = 1u << 10;
inline constexpr uint32_t I2C_CR1_POS = 1u << 11;
inline constexpr uint32_t I2C_CR1_SWRST = 1u << 15;

inline constexpr uint32_t I2C_CR2_FREQ_MASK = 0x3Fu << 0;  // APB1 clock in MHz
inline constexpr uint32_t I2C_CR2_ITERREN = 1u << 8;
inline constexpr uint32_t I2C_CR2_ITEVTEN = 1u << 9;
// TXE and RXNE interrupt only with both ITBUFEN and ITEVTEN set; ITEVTEN alone covers the SB,
// ADDR, STOPF and BTF events.
inline constexpr uint32_t I2C_CR2_ITBUFEN = 1u << 10;

inline constexpr uint32_t I2C_SR1_SB = 1u << 0;
// Cleared by reading SR1 and then SR2, not by writing to it.
inline constexpr uint32_t I2C_SR1_ADDR = 1u << 1;
inline constexpr uint32_t I2C_SR1_BTF = 1u << 2;
inline constexpr uint32_t I2C_SR1_STOPF = 1u << 4;
inline constexpr uint32_t I2C_SR1_RXNE = 1u << 6;
inline constexpr uint32_t I2C_SR1_TXE = 1u << 7;
inline constexpr uint32_t I2C_SR1_BERR = 1u << 8;
inline constexpr uint32_t I2C_SR1_ARLO = 1u << 9;
inline constexpr uint32_t I2C_SR1_AF = 1u << 10;
inline constexpr uint32_t I2C_SR1_OVR = 1u << 11;
// One test of SR1 against this mask catches a bus error, lost arbitration, a missing acknowledge
// or an overrun. Software clears these flags by writing zero to them.
inline constexpr uint32_t I2C_SR1_ERRORS = I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF | I2C_SR1_OVR;

inline constexpr uint32_t I2C_SR2_MSL = 1u << 0;
inline constexpr uint32_t I2C_SR2_BUSY = 1u << 1;
inline constexpr uint32_t I2C_SR2_TRA = 1u << 2;

// A 36 MHz APB1 clock and a 100 kHz bus need 36'000'000 / (2 * 100'000) = 180, which fits the 12
// bits.
inline constexpr uint32_t I2C_CCR_MASK = 0xFFFu;  // standard mode: F/S (bit 15) clear

}  // namespace reg
