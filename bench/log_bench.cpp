// Prints how fast the console parser reads: a week on the balcony is about 600 000 cycles.
#include <chrono>
#include <cstdio>

#include "log_fixture.h"

int main() {
  constexpr int cycles = 100000;
  const logtest::Capture c = logtest::make_capture(cycles);
  baro_log::Parser parser;
  std::size_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t chunk = 4096;
  for (std::size_t at = 0; at < c.text.size(); at += chunk) {
    parser.feed(std::string_view(c.text).substr(at, chunk));
    rows += parser.take_rows().size();
  }
  parser.finish();
  rows += parser.take_rows().size();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mib = static_cast<double>(c.text.size()) / (1024.0 * 1024.0);
  std::printf(
      "baro-log parser: %d cycles, %.1f MiB in %.3f s: %.1f MiB/s, %.0f cycles/s (%zu rows)\n",
      cycles, mib, seconds, mib / seconds, cycles / seconds, rows);
  return rows == static_cast<std::size_t>(cycles) ? 0 : 1;
}
