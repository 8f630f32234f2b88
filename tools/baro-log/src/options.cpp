#include "baro_log/options.h"

#include <charconv>
#include <vector>

#include "baro_log/plot.h"
#include "baro_log/serial.h"

namespace baro_log {

std::optional<std::string> Options::csv_target() const {
  if (csv) return csv;
  if (live) return std::nullopt;
  return std::string("-");
}

std::string_view help_text() {
  return R"(Usage: baro-log [OPTIONS] [FILE|-]
Reads the console stream of a baro board (or of baro-emu, baro-sim) into checked
readings: CSV, a line per reading, a plot, and a summary at the end.

Input, one of:
  FILE             a capture of the console; "-" or none: standard input
  --port DEV       a serial port, read raw at 8N1 without flow control
  --baud N         the port's rate, a standard one from 1200 to 4000000 (default 115200)

Output:
  --csv FILE       the CSV ("-": standard output); default standard output, none with --live
  --live           one line per reading on standard output as it arrives
  --plot FILE      temperature and pressure drawn into FILE (.png or .svg) at the end
  --sea-level PA   sea-level pressure for the altitude, 50000 to 120000 (default 101325)
  -h, --help       this text

CSV: cycle,time_s,temperature_c,pressure_pa,altitude_m,status
  time_s     receive time in seconds since start; empty when reading a regular file
  status     ok           traces intact and the line equals their compensation
             unverified   traces intact, no calibration block read yet to check against
             sensor-error the board reported a failed transfer
             corrupt      a damaged line (its byte offset is on standard error)
The summary (counts, minimum, maximum, mean) goes to standard error at the end of input
or on Ctrl-C.
Exit status: 0 done; 1 the CSV, the live view or the plot could not be written;
2 bad usage or input.
)";
}

namespace {

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one branch per option
ParsedOptions parse_options(std::span<const std::string_view> args) {
  ParsedOptions out;
  Options& o = out.options;
  std::vector<std::string_view> files;
  bool only_files = false;
  for (std::size_t i = 0; i < args.size() && out.error.empty(); ++i) {
    std::string_view arg = args[i] == "-h" ? std::string_view("--help") : args[i];
    if (only_files || arg == "-" || !arg.starts_with("--")) {
      if (!only_files && arg.size() > 1 && arg[0] == '-' && arg != "-") {
        out.error = "unknown option " + std::string(arg) + " (see --help)";
        break;
      }
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    std::string_view name = arg, value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "--help" || name == "--live") {
      if (has_value) {
        out.error = std::string(name) + " takes no value";
        break;
      }
      (name == "--help" ? o.help : o.live) = true;
      continue;
    }
    if (name != "--port" && name != "--baud" && name != "--csv" && name != "--plot" &&
        name != "--sea-level") {
      out.error = "unknown option " + std::string(name) + " (see --help)";
      break;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        out.error = std::string(name) + " needs a value";
        break;
      }
      value = args[++i];
    }
    if (name == "--port") {
      if (value.empty()) out.error = "--port needs a device, such as /dev/ttyUSB0";
      o.port = std::string(value);
    } else if (name == "--baud") {
      const auto baud = number<int>(value);
      if (!baud || !baud_supported(*baud)) {
        out.error =
            "--baud takes a standard rate from 1200 to 4000000 (such as 9600, 57600, "
            "115200, 921600), not '" +
            std::string(value) + "'";
      } else {
        o.baud = *baud;
      }
    } else if (name == "--csv") {
      if (value.empty()) out.error = "--csv needs a file name or -";
      o.csv = std::string(value);
    } else if (name == "--plot") {
      if (!plot_format(value)) {
        out.error =
            "--plot takes a file name ending in .png or .svg, not '" + std::string(value) + "'";
      }
      o.plot = std::string(value);
    } else {
      const auto pa = number<double>(value);
      if (!pa || !(*pa >= 50000 && *pa <= 120000)) {
        out.error = "--sea-level takes a pressure in Pa from 50000 to 120000, not '" +
                    std::string(value) + "'";
      } else {
        o.sea_level_pa = *pa;
      }
    }
  }
  if (!out.error.empty() || o.help) return out;
  if (files.size() > 1) {
    out.error = "one input at most, not '" + std::string(files[0]) + "' and '" +
                std::string(files[1]) + "'";
  } else if (!files.empty() && o.port) {
    out.error = "give --port or an input file, not both";
  } else if (!files.empty()) {
    if (files[0].empty()) out.error = "the input file name is empty";
    o.input = std::string(files[0]);
  }
  if (out.error.empty() && o.live && o.csv == "-") {
    out.error = "--live writes to standard output; give --csv a file name";
  }
  return out;
}

}  // namespace baro_log
