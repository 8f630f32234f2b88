// Console captures built from the firmware's console formats, and the parser run over them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "baro_log/parser.h"
#include "console_text.h"

namespace logtest {

// A capture of the console: the calibration block (optional) and `cycles` measurement
// cycles whose readings all differ, so that a row can be matched to the cycle it came from.
struct Capture {
  std::string text;
  std::vector<std::size_t> cycle_at;   // offset of each cycle's first byte
  std::vector<std::size_t> result_at;  // offset of each cycle's result line
  std::vector<sim::Reading> readings;  // the true reading of each cycle
};

inline std::uint16_t ut_of(int cycle) { return static_cast<std::uint16_t>(27898 + 7 * cycle); }
inline std::uint32_t raw_up_of(int cycle) {
  return ((190744u + 13u * static_cast<std::uint32_t>(cycle)) << 5) |
         (static_cast<std::uint32_t>(cycle) & 31u);
}

inline Capture make_capture(int cycles, const sim::Calibration& cal = sim::datasheet_calibration,
                            bool with_calibration = true) {
  Capture c;
  if (with_calibration) c.text = expected::calibration_block(cal);
  for (int i = 0; i < cycles; ++i) {
    c.cycle_at.push_back(c.text.size());
    c.text += expected::traces(ut_of(i), raw_up_of(i));
    c.result_at.push_back(c.text.size());
    const sim::Reading r = sim::compensate(cal, ut_of(i), raw_up_of(i) >> 5);
    c.text += expected::result_line(r.temperature, r.pressure);
    c.readings.push_back(r);
  }
  return c;
}

// The cycles of a clean console stream as the board wrote it: each cycle starts at the
// temperature trace before its result line.
inline Capture capture_of(std::string text) {
  Capture c;
  constexpr std::string_view result = "Temperatura ", second = ", Pressure ";
  for (std::size_t at = text.find(result); at != std::string::npos;
       at = text.find(result, at + 1)) {
    c.cycle_at.push_back(text.rfind("nbyte:2", text.rfind("nbyte:3", at)));
    c.result_at.push_back(at);
    const std::size_t p = text.find(second, at);
    c.readings.push_back(sim::Reading{std::stoi(text.substr(at + result.size())),
                                      std::stoi(text.substr(p + second.size()))});
  }
  c.text = std::move(text);
  return c;
}

struct Parsed {
  std::vector<baro_log::Row> rows;
  std::vector<baro_log::Problem> problems;
};

// Feeds `text` cut at the given offsets (ascending), then ends the input.
inline Parsed parse_cut(std::string_view text, const std::vector<std::size_t>& cuts) {
  baro_log::Parser parser;
  Parsed out;
  std::size_t from = 0;
  auto take = [&] {
    for (auto& r : parser.take_rows()) out.rows.push_back(r);
    for (auto& p : parser.take_problems()) out.problems.push_back(p);
  };
  for (std::size_t cut : cuts) {
    parser.feed(text.substr(from, cut - from));
    take();
    from = cut;
  }
  parser.feed(text.substr(from));
  parser.finish();
  take();
  return out;
}

inline Parsed parse(std::string_view text) { return parse_cut(text, {}); }

}  // namespace logtest
