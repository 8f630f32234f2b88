/*
 * Measures the period of the firmware's cycle from the event lines and works out lower bounds for
 * it from the console text and the I2C traffic. The end times of the result lines give the
 * periods; one cycle's characters and bus bits, added to the fixed waits, give the bounds. With
 * too little recorded, the figures come back without periods or bounds.
 */
#include "emu/cycle_period.h"

#include <cstdlib>

namespace emu {
namespace {

constexpr double waits_s = 1.033;  // 5 + 1 + 26 + 1 + 1000 ms
// Ten bit times a character (start, eight data, stop) at 115200 baud, about 86.8 us.
constexpr double char_s = 10 / 115200.0;
constexpr double bit_s = 1 / 100'000.0;
constexpr int calibration_reads = 11;
constexpr int transfers_per_cycle = 4;
constexpr int bursts_per_cycle = 2;  // the temperature trace; the pressure trace and result

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

bool has(const std::string& line, const std::string& what) {
  return line.find(what) != std::string::npos;
}

}  // namespace

CycleFigures measure_cycle(const std::vector<std::string>& events, const std::string& console) {
  CycleFigures f;
  std::vector<double> ends;
  std::vector<std::string> transfers;
  for (const std::string& e : events) {
    // A result line runs on into the next cycle's first trace line, which ends it.
    if (has(e, "\"type\":\"console\"") && has(e, "Temperatura") && has(e, "nbyte:2\"}")) {
      ends.push_back(std::strtod(e.c_str() + e.find("\"t\":") + 4, nullptr));
    }
    if (has(e, "\"type\":\"i2c\"")) transfers.push_back(e.substr(e.find("\"ops\":[")));
  }
  const std::size_t first = console.find("Temperatura");
  const std::size_t second =
      first == std::string::npos ? first : console.find("Temperatura", first + 1);
  // Three ends give at least two periods, and the transfers must reach past the calibration reads
  // to one whole cycle, indexes 11 to 14.
  if (ends.size() < 3 || second == std::string::npos ||
      transfers.size() < calibration_reads + transfers_per_cycle) {
    return f;
  }
  for (std::size_t i = 1; i < ends.size(); ++i) f.periods.push_back(ends[i] - ends[i - 1]);
  for (int i = calibration_reads; i < calibration_reads + transfers_per_cycle; ++i) {
    const std::string& ops = transfers[i];
    // The steps are quoted strings in a list, so there is one more of them than there are ","
    // separators.
    const double steps = static_cast<double>(count(ops, "\",\"") + 1);
    const double conditions = static_cast<double>(count(ops, "START") + count(ops, "STOP"));
    // A START or STOP takes one bit time, another step nine: eight bits and the acknowledge. Six
    // steps with one START and one STOP make 2 + 9 * 4 = 38 bits.
    f.bus_bits += conditions + 9 * (steps - conditions);
  }
  f.console_bytes = static_cast<double>(second - first);
  f.lower_bound = waits_s + f.console_bytes * char_s + f.bus_bits * bit_s;
  // Allows for overlap between the waits and the transmissions: two characters for each of two
  // bursts and one bit for each of four transfers, 347 us + 40 us less.
  f.overlapped_bound = f.lower_bound - 2 * bursts_per_cycle * char_s - transfers_per_cycle * bit_s;
  return f;
}

}  // namespace emu
