// The bus faults in words: their kinds' names and a window as KIND[@FROM[-TO]] in seconds, the
// form the command line's --fault and the debugger's fault command both take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/bus.h"

namespace sim {

// What a message says a fault window may be, after "; ".
inline constexpr const char* fault_accepted =
    "accepted: KIND[@FROM[-TO]] with KIND one of absent, nack-data, bus-error, "
    "arbitration-lost, stuck-sda, busy-lock, stuck-scl and 0 <= FROM <= TO in seconds";

// A fault window from its text. Empty optional, with one line in error naming what is
// accepted, when the text is not one.
std::optional<FaultWindow> parse_fault_window(std::string_view text, std::string& error);

// The fault kinds by name: "absent", "nack-data", ...
const char* fault_kind_name(FaultKind kind);

}  // namespace sim
