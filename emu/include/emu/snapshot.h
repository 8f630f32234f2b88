// The whole state of an emulated board at one moment, as a debugger sees it between runs:
// every core register, all of SRAM, every readable word of every peripheral, the device
// time and the instruction and cycle counts. Two snapshots of runs that should agree are
// compared field by field and the first difference is named in words.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/debug_access.h"
#include "sim/bus.h"

namespace emu {

class Board;

struct PeripheralWord {
  std::string device;  // the peripheral's name, as DebugAccess::peripheral_names() gives it
  std::string name;    // the register's, or the last named one's with the offset from it
  std::uint32_t address = 0;
  std::uint32_t value = 0;
};

struct Snapshot {
  sim::Nanos t = 0;
  std::uint64_t instructions = 0;
  std::uint64_t cycles = 0;
  std::array<std::uint32_t, DebugAccess::register_count> regs{};
  std::vector<std::uint8_t> sram;
  // Every word of each peripheral's block that reads (in address order); a word the model
  // does not have is left out.
  std::vector<PeripheralWord> peripherals;
};

// Reads the board as it stands. Changes nothing the program could see: registers that clear
// or advance when the CPU reads them are read as a debugger reads them.
Snapshot take_snapshot(Board& board);

// The name of a core register in DebugAccess's numbering ("r3", "xpsr", "basepri").
const char* register_name(int n);

// Empty when the two agree; otherwise the first difference in the order time, counts, core
// registers, SRAM, peripherals, e.g. "r3 0x00000004 against 0x00000005 at 12.500 us".
std::string first_difference(const Snapshot& a, const Snapshot& b);

// Device time for messages: "12.500 us", "3.000125 ms", "2.000000000 s".
std::string format_time(sim::Nanos t);

}  // namespace emu
