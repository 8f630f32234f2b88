// The BMP085's integer compensation, for host-side models and tools.
#pragma once

#include <array>
#include <cstdint>

#include "baro/settings.h"

namespace sim {

// The eleven factory coefficients, in register order (0xAA to 0xBE).
struct Calibration {
  std::int16_t ac1, ac2, ac3;
  std::uint16_t ac4, ac5, ac6;
  std::int16_t b1, b2, mb, mc, md;

  // As the sensor stores them: eleven big-endian words from 0xAA.
  std::array<std::uint16_t, 11> words() const;
  static Calibration from_words(const std::array<std::uint16_t, 11>& words);
};

// The worked example of the sensor's data sheet.
inline constexpr Calibration datasheet_calibration{408,  -72, -14383, 32741, 32757, 23153,
                                                   6190, 4,   -32768, -8711, 2868};

// The setting the application runs at.
inline constexpr int oversampling = baro::oversampling;

struct Reading {
  std::int32_t temperature;  // 0.1 degC
  std::int32_t pressure;     // Pa
};

// ut: the raw temperature word; up: the raw pressure word already shifted right by
// (8 - oversampling). Wrapping 32-bit arithmetic, a zero divisor gives 0.
Reading compensate(const Calibration& cal, std::uint32_t ut, std::uint32_t up);
// The same at oversampling oss (0 to 3; only its low two bits count): up is then the raw
// word >> (8 - oss).
Reading compensate(const Calibration& cal, std::uint32_t ut, std::uint32_t up, int oss);

// The other way, for sensor models: the raw temperature word whose compensated temperature
// is nearest to temperature (0.1 degC), and the aligned pressure word at oss (the raw word
// >> (8 - oss)) whose pressure, with that ut, is nearest to pressure_pa. Found by bisection
// over the range where the compensation rises with the word; when the value lies out of its
// reach, the nearest over all words.
std::uint16_t raw_ut_for(const Calibration& cal, std::int32_t temperature);
std::uint32_t raw_up_for(const Calibration& cal, std::uint32_t ut, std::int32_t pressure_pa,
                         int oss);

}  // namespace sim
