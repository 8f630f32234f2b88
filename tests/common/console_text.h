// The console text the firmware must write, built from its formats, for byte-exact checks.
#pragma once

#include <cstdint>
#include <string>

#include "sim/bmp085_math.h"

namespace expected {

// The first byte is the high one: 108 and 250 give 108 * 256 + 250 = 27898. The value line ends LF
// CR while the lines before it end CR LF, so the order of the two characters matters in a
// byte-exact check.
inline std::string pair_trace(std::uint8_t msb, std::uint8_t lsb) {
  const int value = (msb << 8) | lsb;
  return "nbyte:2\r\n" + std::to_string(msb) + "." + std::to_string(lsb) + ".\r\n" +
         "retvalue readreg int ival:" + std::to_string(value) + " retval:" + std::to_string(value) +
         "\n\r";
}

// Bits above 23 are dropped. 6103808 splits into 93, 35 and 0. No line end follows the value, so
// the next text runs on in the same line.
inline std::string pressure_trace(std::uint32_t raw) {
  const unsigned msb = (raw >> 16) & 0xFF, lsb = (raw >> 8) & 0xFF, xlsb = raw & 0xFF;
  const std::uint32_t value = (msb << 16) | (lsb << 8) | xlsb;
  return "nbyte:3\r\n" + std::to_string(msb) + "." + std::to_string(lsb) + "." +
         std::to_string(xlsb) + ".\r\n" + "retvalue:" + std::to_string(value) + " " +
         std::to_string(value);
}

inline std::string calibration_block(const sim::Calibration& cal) {
  static const char* const labels[] = {
      "AC1: ", "AC2: ", "AC3: ", "AC4: ", "AC5: ", "AC6: ", "B1: ", "B2: ", "MB: ", "MC: ", "MD: "};
  const auto words = cal.words();
  // Labels, words and values are matched by index, so the three must keep one order. The trace
  // prints the word as 0 to 65535, this list the field's own value.
  const long values[] = {cal.ac1, cal.ac2, cal.ac3, cal.ac4, cal.ac5, cal.ac6,
                         cal.b1,  cal.b2,  cal.mb,  cal.mc,  cal.md};
  std::string text = "Reading Calibration Data\r\n";
  for (int i = 0; i < 11; ++i) {
    text += pair_trace(static_cast<std::uint8_t>(words[i] >> 8),
                       static_cast<std::uint8_t>(words[i] & 0xFF));
    text += labels[i] + std::to_string(values[i]) + "\r\n";
  }
  return text;
}

inline std::string traces(std::uint16_t ut, std::uint32_t raw_up) {
  return pair_trace(static_cast<std::uint8_t>(ut >> 8), static_cast<std::uint8_t>(ut & 0xFF)) +
         pressure_trace(raw_up);
}

inline std::string result_line(std::int32_t temperature, std::int32_t pressure) {
  return "Temperatura " + std::to_string(temperature) + ", Pressure " + std::to_string(pressure);
}

inline std::string cycle(const sim::Calibration& cal, std::uint16_t ut, std::uint32_t raw_up) {
  // The trace shows all 24 bits, but the compensation takes the reading shifted down: at
  // oversampling 0, 6103808 would become 23843.
  const sim::Reading r = sim::compensate(cal, ut, raw_up >> (8 - sim::oversampling));
  return traces(ut, raw_up) + result_line(r.temperature, r.pressure);
}

inline const std::string sensor_error = "Sensor error\r\n";

}  // namespace expected
