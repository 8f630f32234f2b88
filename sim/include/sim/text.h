// Values as the texts read by the models and their tools carry them (an option, a debugger's
// command): whole strings as numbers, and a value shown in a one-line message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The whole string as a finite number; no leading '+' or blanks. A number too large for a
// double is infinite (so out of range for whatever reads it), one too small is zero.
std::optional<double> parse_double(std::string_view text);

// The whole string as an integer; one beyond 64 bits is the nearest of the two extremes, so
// that a caller's range check calls a huge value out of range rather than not a number.
std::optional<std::int64_t> parse_wide_int(std::string_view text);

// The value as a message shows it: quoted, control characters as '?' so that the message
// stays one line.
std::string quoted(std::string_view text);

}  // namespace sim
