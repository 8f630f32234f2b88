// The console's fixed texts: the application writes them, the console reader (baro-log)
// recognises lines by them, and each is spelled here once. A value line is given as the
// application's format; the reader takes its fixed pieces from that.
//
// Plain pointers to string literals: the firmware includes this with no library, no heap and
// no static constructor, and each text stays a literal, merged and placed with the others (an
// array object of its own would move it).
#pragma once

namespace baro::console {

// The calibration block: its heading line, then for each coefficient its read's trace and a
// report line, the label and the value.
inline constexpr const char* calibration_heading = "Reading Calibration Data";
inline constexpr int coefficient_count = 11;
// In the order of the sensor's PROM, from 0xAA.
inline constexpr const char* coefficient_labels[coefficient_count] = {
    "AC1: ", "AC2: ", "AC3: ", "AC4: ", "AC5: ", "AC6: ", "B1: ", "B2: ", "MB: ", "MC: ", "MD: "};

// A register read's trace: a line of the byte count after this prefix, a line of the received
// bytes each followed by byte_end, then the value line.
inline constexpr const char* byte_count_prefix = "nbyte:";
inline constexpr const char* byte_end = ".";
// The value line of a two-byte read: the value assembled, then the word.
inline constexpr const char* pair_value_format = "retvalue readreg int ival:%d retval:%d\n\r";
// The value line of the three-byte pressure read, with no line end after it.
inline constexpr const char* word_value_format = "retvalue:%ld %ld";

// A cycle's end: its result line (0.1 degC, Pa), with no line end after it, or the error line.
inline constexpr const char* result_format = "Temperatura %d, Pressure %d";
inline constexpr const char* sensor_error = "Sensor error";

}  // namespace baro::console
