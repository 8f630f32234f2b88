// The BMP085's integer compensation at oversampling 3, for host-side models and tools.
#pragma once

#include <array>
#include <cstdint>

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
inline constexpr Calibration datasheet_calibration{408,  -72, -14383, 32741,  32757, 23153,
                                                   6190, 4,   -32768, -8711, 2868};

inline constexpr int oversampling = 3;

struct Reading {
  std::int32_t temperature;  // 0.1 degC
  std::int32_t pressure;     // Pa
};

// ut: the raw temperature word; up: the raw pressure word already shifted right by
// (8 - oversampling). Wrapping 32-bit arithmetic, a zero divisor gives 0.
Reading compensate(const Calibration& cal, std::uint32_t ut, std::uint32_t up);

}  // namespace sim
