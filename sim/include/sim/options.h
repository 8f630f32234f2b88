// The command line shared by baro-sim and baro-emu: one parser, one help text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bmp085_math.h"
#include "sim/bus.h"
#include "sim/scenario.h"

namespace sim {

enum class Runner { sim, emu };

struct RunOptions {
  std::optional<double> seconds;  // device seconds; empty: until interrupted
  bool realtime = false;
  double temperature_c = 21.5;  // -40 to 85
  double pressure_pa = 101325;  // 30000 to 110000
  // --world FILE: air that changes (sim/scenario.h), read while the options are parsed; in
  // place of --temperature and --pressure.
  std::shared_ptr<const Scenario> world;
  std::string world_path;
  Calibration calibration = datasheet_calibration;
  std::optional<std::uint16_t> raw_ut;  // 0..65535
  std::optional<std::uint32_t> raw_up;  // 0..16777215
  std::uint64_t seed = 1;
  std::vector<FaultWindow> faults;        // --fault KIND[@FROM[-TO]], seconds, repeatable
  std::string events_path;                // --events FILE; empty: none
  double rx_flood = 0;                    // baro-emu only: --rx-flood F, 0 to 1
  std::string boot = "flash";             // baro-emu only: --boot flash, go or loader
  bool serial_pty = false;                // baro-emu only: --serial pty
  std::string flash_path;                 // baro-emu only: --flash FILE; empty: none
  bool exception_events = true;           // baro-emu only: off with --no-exception-events
  std::string image;                      // baro-emu only: the ELF path (optional with --flash)
  std::optional<std::uint16_t> gdb_port;  // baro-emu only: --gdb PORT (0: any free port)
  bool gdb_wait = false;                  // baro-emu only: --gdb-wait, halted until attached
  std::vector<std::string> left;          // baro-emu only: each --left value (emu checks them)
};

struct ParseResult {
  std::optional<RunOptions> options;
  bool help = false;
  std::string error;  // one line naming the option and what it accepts; no program name
  bool version = false;
};

// argv[0] is the program name and is skipped. Options take "--opt value" or "--opt=value";
// "--" ends the options. --help or -h anywhere gives help = true; else --version anywhere gives
// version = true.
ParseResult parse_run_options(Runner runner, int argc, const char* const* argv);
std::string help_text(Runner runner);

// A fault window as --fault takes it: KIND[@FROM[-TO]] in seconds. Empty optional, with one
// line in error naming what is accepted, when the text is not one.
std::optional<FaultWindow> parse_fault_window(std::string_view text, std::string& error);

// The fault kinds as written on the command line: "absent", "nack-data", ...
const char* fault_kind_name(FaultKind kind);

}  // namespace sim
