// The command line of baro-log.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "baro_log/output.h"
#include "sim/scenario.h"

namespace baro_log {

struct Options {
  std::optional<std::string> port;  // a serial port, else `input`
  int baud = 115200;
  std::string input = "-";            // a file, or "-" for standard input
  std::optional<std::string> output;  // the readings ("-": standard output)
  Format format = Format::csv;
  bool live = false;
  std::optional<std::string> plot;
  double sea_level_pa = 101325.0;
  std::optional<int> oversampling;  // pinned; else any of the four
  // --truth FILE: the air the readings came from, read while the options are parsed.
  std::shared_ptr<const sim::Scenario> truth;
  std::string truth_path;
  std::optional<double> truth_start_s;  // --truth-start: the first cycle's conversion time
  bool help = false;
  bool version = false;

  // Where the readings go: none with --live unless --output or --csv names a place.
  std::optional<std::string> output_target() const;
};

// The options, or a one-line message naming the bad option and what it accepts.
struct ParsedOptions {
  Options options;
  std::string error;
};

ParsedOptions parse_options(std::span<const std::string_view> args);

std::string_view help_text();

}  // namespace baro_log
