/*
 * Turns the command line into an Options record, or into one error message that says what would
 * have been accepted. A single pass over the arguments sorts them into options and input files and
 * checks each value as it is met. What depends on several options together is checked after the
 * pass, because they may come in any order. The caller must look at the error first: when it is
 * set, the options may be half filled.
 */
#include "baro_log/options.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

#include "baro_log/plot.h"
#include "baro_log/serial.h"
#include "sim/text.h"

namespace baro_log {

// An explicit output wins, even beside --live. With --live alone there is no target, so the
// records are not written and standard output is left to the live view; otherwise the target is
// "-", standard output.
std::optional<std::string> Options::output_target() const {
  if (output) return output;
  if (live) return std::nullopt;
  return std::string("-");
}

// The ranges and defaults quoted here are plain text, tied to nothing: a change to a limit in
// parse_options, such as the 50000 to 120000 of --sea-level, has to be made here too.
std::string_view help_text() {
  return R"(usage: baro-log [OPTIONS] [FILE|-]

Reads the console stream of a baro board (or of baro-emu, baro-sim) into checked
readings: CSV or JSON lines, a line per reading, a plot, and a summary at the end.

Options take their value as --opt VALUE or --opt=VALUE, and each is given once.

Input, one of:
  FILE               a capture of the console; "-" or none: standard input
  --port DEV         a serial port, read raw at 8N1 without flow control
  --baud N           the port's rate, a standard one from 1200 to 4000000 (default 115200)

Output:
  --output FILE      the readings ("-": standard output); default standard output, none
                     with --live
  --format F         csv (default) or jsonl: one JSON object a reading, the CSV's fields
  --csv FILE         the same as --output FILE --format csv
  --live             one line per reading on standard output as it arrives
  --plot FILE        temperature and pressure drawn into FILE (.png or .svg) at the end
  --sea-level PA     sea-level pressure for the altitude, 50000 to 120000 (default 101325)
  --oversampling N   check result lines under the sensor's setting N (0 to 3) only;
                     default: any of the four, the one found named in the summary
  --truth FILE       the air the readings came from, in the CSV format of --world
                     (baro-sim, baro-emu): each reading is matched to the air at its
                     cycle's conversion time; the true values are added to each record,
                     drawn in the plot, and the errors are summed up at the end
  --truth-start S    the device time of the first cycle's pressure conversion, 0 to 1e9 s
                     (default 0.0992: the firmware's, for a capture from the board's reset)
  -h, --help         show this text
  --version          show the version

CSV: cycle,time_s,temperature_c,pressure_pa,altitude_m,status
     (with --truth also conversion_s,true_temperature_c,true_pressure_pa,true_altitude_m)
  time_s     receive time in seconds since start, from a serial port, or from a pipe
             whose results come no faster than the board writes them; else empty
  status     ok           traces intact and the line equals their compensation
             unverified   traces intact, no calibration block read yet to check against
             sensor-error the board reported a failed transfer
             corrupt      a damaged line (its byte offset is on standard error)
The summary (counts, minimum, maximum, mean, the time axis and the oversampling setting)
goes to standard error at the end of input or on Ctrl-C.

Exit status: 0 done, with at least one reading; 1 the readings, the live view or the plot
could not be written (a closed standard output included); 2 bad usage or input, or an
output that is another file of the run; 3 no valid reading (none ok or unverified);
4 the input was lost (a port that went away, a read error). When several apply: 1, then 4,
then 3.
)";
}

namespace {

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "96x" ends early and is refused, as are an empty text, leading blanks, a leading "+" and a value
// too large for T. For a double it does accept "nan" and "inf", which the callers' range checks
// have to refuse.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string bad_value(std::string_view name, std::string_view value, std::string_view accepted) {
  return std::string(name) + ": " + sim::quoted(value) +
         " is not accepted; accepted: " + std::string(accepted);
}

}  // namespace

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one branch per option
ParsedOptions parse_options(std::span<const std::string_view> args) {
  ParsedOptions out;
  Options& o = out.options;
  std::vector<std::string_view> files;
  // Set by a bare "--": the arguments after it are taken as files, even those that begin with a
  // dash.
  bool only_files = false;
  bool csv_given = false, format_given = false;
  std::vector<std::string_view> seen;  // the options given so far
  // The loop ends as soon as an error is set, so the value branches below can set out.error
  // without leaving the loop themselves.
  for (std::size_t i = 0; i < args.size() && out.error.empty(); ++i) {
    std::string_view arg = args[i] == "-h" ? std::string_view("--help") : args[i];
    if (only_files || arg == "-" || !arg.starts_with("--")) {
      if (!only_files && arg.size() > 1 && arg[0] == '-' && arg != "-") {
        out.error = "unknown option " + sim::quoted(arg) + "; accepted: the options of --help";
        break;
      }
      // An empty argument lands here as well and is refused after the loop, where the input file
      // name is checked.
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    std::string_view name = arg, value;
    bool has_value = false;
    // Split at the first "=", so the value may hold more of them: "--output=a=b.csv" gives the
    // name "--output" and the value "a=b.csv".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // A second value would silently replace the first.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      out.error = std::string(name) + ": given twice; accepted: each option once";
      break;
    }
    // Repeating --help or --version changes nothing, so these two are not recorded.
    if (name != "--help" && name != "--version") seen.push_back(name);
    if (name == "--help" || name == "--live" || name == "--version") {
      // Tests for the "=" and not for an empty value, so "--live=" is refused too.
      if (has_value) {
        out.error =
            std::string(name) + ": takes no value; accepted: " + std::string(name) + " alone";
        break;
      }
      (name == "--help" ? o.help : name == "--live" ? o.live : o.version) = true;
      continue;
    }
    // This list and the chain of branches below must agree. The last branch takes whatever name is
    // left, so an option added here without a branch of its own would be read as --sea-level.
    static constexpr std::string_view with_value[] = {
        "--port", "--baud",      "--csv",          "--output", "--format",
        "--plot", "--sea-level", "--oversampling", "--truth",  "--truth-start"};
    if (std::find(std::begin(with_value), std::end(with_value), name) == std::end(with_value)) {
      out.error = "unknown option " + sim::quoted(name) + "; accepted: the options of --help";
      break;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        out.error = std::string(name) + ": missing value; accepted: see --help";
        break;
      }
      // The next argument is the value whatever it looks like, which is what lets "--output -"
      // work. Stepping i keeps it from being read again as a file or an option.
      value = args[++i];
    }
    if (name == "--port") {
      if (value.empty()) out.error = bad_value(name, value, "a device, such as /dev/ttyUSB0");
      o.port = std::string(value);
    } else if (name == "--baud") {
      const auto baud = number<int>(value);
      if (!baud || !baud_supported(*baud)) {
        out.error = bad_value(name, value,
                              "a standard rate from 1200 to 4000000, such as 9600, 57600, "
                              "115200, 921600");
      } else {
        o.baud = *baud;
      }
    } else if (name == "--csv" || name == "--output") {
      if (value.empty())
        out.error = bad_value(name, value, "a file name, or - for standard output");
      // Both names fill o.output. The check for repeated names can't see a mix of the two, so it
      // is caught here.
      if (o.output) out.error = "--csv and --output: give one place for the readings";
      o.output = std::string(value);
      csv_given = csv_given || name == "--csv";
    } else if (name == "--format") {
      if (value == "csv") {
        o.format = Format::csv;
      } else if (value == "jsonl") {
        o.format = Format::jsonl;
      } else {
        out.error = bad_value(name, value, "csv or jsonl");
      }
      format_given = true;
    } else if (name == "--plot") {
      // The extension is checked now because it selects the gnuplot format; "air.jpg" is refused
      // before any input is read.
      if (!plot_format(value))
        out.error = bad_value(name, value, "a file name ending in .png or .svg");
      o.plot = std::string(value);
    } else if (name == "--truth") {
      std::string error;
      // The scenario is loaded while parsing, so an unreadable one is a usage error before the
      // input is opened. The path is kept beside it for the later check that no output overwrites
      // the truth file.
      auto scenario = sim::Scenario::load(std::string(value), error);
      if (!scenario) {
        out.error = "--truth: " + error;
      } else {
        o.truth = std::make_shared<const sim::Scenario>(std::move(*scenario));
        o.truth_path = std::string(value);
      }
    } else if (name == "--truth-start") {
      const auto s = number<double>(value);
      // Written as "not inside the range" because each comparison with NaN is false: "nan" fails
      // this test, while "*s < 0 || *s > 1e9" would let it through.
      if (!s || !(*s >= 0 && *s <= 1e9)) {
        out.error = bad_value(name, value, "device seconds from 0 to 1e9");
      } else {
        o.truth_start_s = s;
      }
    } else if (name == "--oversampling") {
      const auto oss = number<int>(value);
      // Without this option o.oversampling stays empty, which lets the parser accept a line that
      // fits any of the four settings.
      if (!oss || *oss < 0 || *oss > 3) {
        out.error = bad_value(name, value, "0, 1, 2 or 3");
      } else {
        o.oversampling = oss;
      }
    } else {
      // --sea-level, the one name of the list not handled above. The negated range refuses NaN
      // here as well.
      const auto pa = number<double>(value);
      if (!pa || !(*pa >= 50000 && *pa <= 120000)) {
        out.error = bad_value(name, value, "a pressure in Pa from 50000 to 120000");
      } else {
        o.sea_level_pa = *pa;
      }
    }
  }
  // Help and version skip the checks across options, so "--help a b" shows the help instead of
  // complaining about two inputs. An error found in the loop still comes first.
  if (!out.error.empty() || o.help || o.version) return out;
  if (files.size() > 1) {
    out.error = "one input at most, not " + sim::quoted(files[0]) + " and " +
                sim::quoted(files[1]) + "; accepted: a file, - or --port DEV";
  } else if (!files.empty() && o.port) {
    out.error = "--port: give --port or an input file, not both";
  } else if (!files.empty()) {
    if (files[0].empty()) out.error = "the input file name is empty; accepted: a file or -";
    o.input = std::string(files[0]);
  }
  // "--csv FILE --format csv" is redundant but consistent and passes; jsonl contradicts the name
  // of --csv.
  if (out.error.empty() && csv_given && format_given && o.format != Format::csv) {
    out.error = "--csv writes CSV; accepted: --output FILE with --format jsonl";
  }
  if (out.error.empty() && o.truth_start_s && !o.truth) {
    out.error = "--truth-start: has no truth to match; accepted: with --truth FILE";
  }
  // Records and live lines would be mixed on one stream. An empty o.output is not equal to "-", so
  // --live alone passes.
  if (out.error.empty() && o.live && o.output == "-") {
    out.error = "--live: writes to standard output; accepted: --output or --csv with a file name";
  }
  return out;
}

}  // namespace baro_log
