// The application's sensor settings, defined once for the firmware, the host models and the
// console reader. Plain constants only: the firmware includes this without a host library.
#pragma once

#include <stdint.h>

// A test build may choose another setting with -DBARO_OVERSAMPLING=N.
#ifndef BARO_OVERSAMPLING
#define BARO_OVERSAMPLING 3
#endif

namespace baro {

// The BMP085's oversampling setting (0 to 3): the pressure command is 0x34 + (oss << 6), the
// conversion averages 2^oss samples, and the pressure word is read >> (8 - oss).
inline constexpr int oversampling = BARO_OVERSAMPLING;
static_assert(oversampling >= 0 && oversampling <= 3, "the BMP085 has oversampling 0 to 3");

// The number of settings the sensor knows.
inline constexpr int oversampling_settings = 4;

// The pause after each cycle's result line.
inline constexpr uint32_t cycle_wait_ms = 1000;

}  // namespace baro
