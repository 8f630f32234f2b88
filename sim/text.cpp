/*
 * Turns whole texts into numbers and quotes texts for messages. Both parsers return nullopt for
 * empty text or leftover characters, but replace a well-formed number outside the type's range
 * with a substitute instead of refusing it.
 */
#include "sim/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace sim {

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value as it was; strtod tells an overflow (HUGE_VAL) from an
    // underflow (zero or a subnormal) of the same text.
    const double rounded = std::strtod(std::string(text).c_str(), nullptr);
    // 1e-400 ends here as 0; 1e400 goes on to become infinity, and -1e400 minus infinity.
    if (std::abs(rounded) < 1) return 0.0;
    return std::copysign(std::numeric_limits<double>::infinity(), rounded);
  }
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_wide_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars accepts no sign but a minus, so the first character tells which limit was passed:
    // -9223372036854775809 gives the minimum.
    return text[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string quoted(std::string_view text) {
  std::string out(1, '\'');
  for (const char c : text) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  out += '\'';
  return out;
}

}  // namespace sim
