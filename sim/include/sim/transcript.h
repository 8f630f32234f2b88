// The text of the bus transcript, one event line per transaction:
//   {"t":1.034123000,"type":"i2c","ops":["START","0x77 W ACK","0xF4 ACK","0x2E ACK","STOP"]}
// t is the device time of the transaction's first START. The bus builds its lines with these
// functions; tests use them to build the lines they expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"

namespace sim::transcript {

inline constexpr std::string_view start = "START";
inline constexpr std::string_view restart = "RESTART";
inline constexpr std::string_view stop = "STOP";
// The master asked for a STOP but SDA was held low: no STOP went out.
inline constexpr std::string_view stop_held = "STOP HELD";

// "0x77 W ACK", "0x77 R NACK": the 7-bit address, the direction and the answer.
std::string address(std::uint8_t addr7, bool read, bool ack);
// "0xF4 ACK": a data byte, written or read, and its acknowledge (for a read: the master's).
std::string byte(std::uint8_t value, bool ack);
// "FAULT bus-error", "FAULT arbitration-lost", "FAULT busy" (for an outcome that is a fault).
std::string fault(Outcome outcome);
// "ABORT <why>"
std::string abort(std::string_view why);

// The members of a transaction's event: "ops":["START",...]
std::string fields(const std::vector<std::string>& ops);
// The whole event line (without its newline).
std::string line(Nanos t, const std::vector<std::string>& ops);

}  // namespace sim::transcript
