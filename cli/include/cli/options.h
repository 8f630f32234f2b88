// The command line of baro-sim and baro-emu: one table of options, from which both the parser
// and the help text come.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bmp085.h"
#include "sim/bmp085_math.h"
#include "sim/bus.h"
#include "sim/scenario.h"

namespace cli {

enum class Runner { sim, emu };

// "baro-sim" or "baro-emu".
const char* tool_name(Runner runner);

struct RunOptions {
  std::optional<double> seconds;  // device seconds; empty: until interrupted
  bool realtime = false;
  double temperature_c = sim::default_temperature_c;  // -40 to 85
  double pressure_pa = sim::default_pressure_pa;      // 30000 to 110000
  // --world FILE: air that changes (sim/scenario.h), read while the options are parsed; in
  // place of --temperature and --pressure.
  std::shared_ptr<const sim::Scenario> world;
  std::string world_path;
  sim::Calibration calibration = sim::datasheet_calibration;
  std::optional<std::uint16_t> raw_ut;  // 0..65535
  std::optional<std::uint32_t> raw_up;  // 0..16777215
  std::uint64_t seed = sim::default_seed;
  std::vector<sim::FaultWindow> faults;   // --fault KIND[@FROM[-TO]], seconds, repeatable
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

// ---- the table ---------------------------------------------------------------------------

// The tools that take an option; the other one refuses it by name.
struct Tools {
  bool sim;
  bool emu;
  bool has(Runner runner) const { return runner == Runner::sim ? sim : emu; }
};
inline constexpr Tools both_tools{true, true};
inline constexpr Tools emu_only{false, true};

class OptionReader;

// One option: how it is written, which tools take it, what its messages say it accepts, how
// its value is read into the options, and its lines in --help.
struct Option {
  std::string_view name = {};         // "--seconds"
  std::string_view placeholder = {};  // its value as --help writes it ("S"); empty: it takes none
  Tools tools = both_tools;
  bool repeats = false;  // each one adds a value; any other option is given once
  // What the message of a missing or bad value says after "; ": "accepted: -40 to 85 (degC)".
  // An option that takes no value is accepted alone.
  const char* accepted = nullptr;
  // Reads the value (empty for an option that takes none) into reader.options(); false after
  // reporting a bad one through the reader. nullptr: answered before any option is read
  // (--help, --version), so that a value given to it is an unknown option.
  bool (*read)(OptionReader& reader, std::string_view value) = nullptr;
  // Its text in --help: lines separated by '\n', each after the first under the first.
  const char* help = nullptr;
  const char* emu_help = nullptr;    // baro-emu's text, when it says more; nullptr: the same
  std::string_view short_name = {};  // "-h": shown before the name in --help
};

// Every option, in the order of --help.
std::span<const Option> option_table();

// What an option's reader reads through: the options being filled and the messages of a bad
// value, each naming the option and ending with what it accepts.
class OptionReader {
 public:
  OptionReader(const Option& option, RunOptions& options, std::string& error)
      : option_(option), options_(options), error_(error) {}

  RunOptions& options() { return options_; }

  // A number in [lo, hi], or in (lo, hi] when above_lo.
  bool number(std::string_view text, double lo, double hi, double& out, bool above_lo = false);
  bool integer(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t& out);
  // A file name, which may not be empty.
  bool file_name(std::string_view text, std::string& out);

  // "NAME: WHAT; ACCEPTED". Returns false, for a reader to return.
  bool refuse(std::string_view what);
  // "NAME: 'TEXT' WHAT; ACCEPTED".
  bool refuse_value(std::string_view text, std::string_view what);
  // "NAME: MESSAGE", for a message that says itself what is accepted.
  bool fail(std::string_view message);

 private:
  const Option& option_;
  RunOptions& options_;
  std::string& error_;
};

}  // namespace cli
