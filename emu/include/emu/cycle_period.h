// The firmware's measurement cycle as seen in a run's console bytes and event log: its period
// from one result line to the next, and the bounds it must lie within.
#pragma once

#include <string>
#include <vector>

namespace emu {

struct CycleFigures {
  std::vector<double> periods;  // seconds, between the ends of consecutive result lines
  double console_bytes = 0;     // one cycle's console bytes
  double bus_bits = 0;          // one cycle's bus bits: START, RESTART, STOP 1, a byte 9
  // 1.033 s of waits + the console bytes at 115200 baud + the bus bits at 100 kHz.
  double lower_bound = 0;
  // The same less what the chip overlaps with the following wait: the two characters left
  // in the transmit data and shift registers after each burst of output, and the STOP
  // condition after each transfer.
  double overlapped_bound = 0;
};

// events: the run's event log lines; console: its USART1 bytes. Empty periods when the run
// holds fewer than three result lines.
CycleFigures measure_cycle(const std::vector<std::string>& events, const std::string& console);

}  // namespace emu
