/*
 * Turns the command line of either simulator into a result that carries the options, a request for
 * help or the version, or one error line. A single pass over the arguments hands each option to a
 * dispatcher, which fetches its text, checks syntax and range, and stores it; rules that join
 * several options run after the pass, so the order on the line does not matter to them. The first
 * failure ends the parse, with its message held in the parser until the pass returns it. The table
 * of fault kinds serves both directions, text to window and kind to name. The help text is written
 * out by hand, so limits changed in the code must be changed there too.
 */
#include "sim/options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace sim {
namespace {

// At this limit 1e9 s is 1e18 ns, against about 9.2e18 for the largest signed 64-bit value. It
// bounds --seconds and both ends of a fault window, and it is also the yardstick for a negligible
// --rx-flood.
constexpr double max_seconds = 1e9;  // keeps every time in nanoseconds well inside 64 bits
// One character on the console's line: ten bits at 115200 baud.
constexpr double console_char_s = 10.0 / 115200;

// One pairing of a kind with its spelling, read by parse_fault_window from name to kind and by
// fault_kind_name from kind to name.
struct FaultName {
  FaultKind kind;
  const char* name;
};
// Each kind and each name appears once, so a search gives the same answer in either direction. A
// new kind needs a row here and a larger array size, and also its name in fault_accepted and in
// the help text, which are separate literals.
constexpr std::array<FaultName, 7> fault_names{{{FaultKind::absent, "absent"},
                                                {FaultKind::nack_data, "nack-data"},
                                                {FaultKind::bus_error, "bus-error"},
                                                {FaultKind::arbitration_lost, "arbitration-lost"},
                                                {FaultKind::stuck_sda, "stuck-sda"},
                                                {FaultKind::busy_lock, "busy-lock"},
                                                {FaultKind::stuck_scl, "stuck-scl"}}};

// Written to follow "; ", which parse_fault_window puts between the complaint and this text.
// Parser::option passes it to value() as well, so a missing value and a malformed one end in the
// same words.
constexpr const char* fault_accepted =
    "accepted: KIND[@FROM[-TO]] with KIND one of absent, nack-data, bus-error, "
    "arbitration-lost, stuck-sda, busy-lock, stuck-scl and 0 <= FROM <= TO in seconds";

// Parses a whole string as a finite number; from_chars takes no leading '+' or spaces. A
// number too large for a double is infinite (out of range for every option), one too small
// is zero.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the range error because from_chars moves end past the whole number even when it
  // does not fit: "1e999x" is refused here as not a number, while "1e999" goes on to the overflow
  // case.
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value as it was; strtod tells an overflow (HUGE_VAL) from an
    // underflow (zero or a subnormal) of the same text.
    const double rounded = std::strtod(std::string(text).c_str(), nullptr);
    // The error code is the same for both directions, so size decides: "1e-400" rounds to
    // something below 1 and becomes 0, while "-1e999" gives a huge magnitude and becomes minus
    // infinity on the next line.
    if (std::abs(rounded) < 1) return 0.0;
    return std::copysign(std::numeric_limits<double>::infinity(), rounded);
  }
  // from_chars accepts the words "inf" and "nan" without an error, so they are turned away here.
  // Callers can therefore take an infinity to mean an overflowing number, and need no NaN check
  // before comparing with their limits.
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Strict counterpart of parse_wide_int: a value that does not fit Int gives nothing, just as bad
// text does. --seed uses it because its range is all of uint64_t, which the signed 64-bit parser
// cannot hold.
template <typename Int>
std::optional<Int> parse_int(std::string_view text) {
  Int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An integer, or nothing when the text is not one (range checked by the caller, so that a
// huge value is reported as out of range, not as not a number).
std::optional<std::int64_t> parse_wide_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer is compared before the error code is looked at, so a long run of digits with a
  // letter after it counts as not an integer instead of being clamped.
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched on overflow, so only the sign can tell which extreme is
    // nearer. "99999999999999999999" becomes the int64_t maximum, which then fails the range check
    // of any caller whose upper limit is lower.
    return text[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Rounds to the nearest nanosecond, since a decimal fraction such as 0.1 is not exact in binary
// and plain truncation could land one below. The caller must have limited seconds to max_seconds
// first: llround has no defined result for a value beyond its range.
Nanos to_nanos(double seconds) {
  return static_cast<Nanos>(std::llround(seconds * static_cast<double>(ns_per_s)));
}

// The argument as the error line shows it: quoted, control characters as '?' so that the
// message stays one line.
std::string quoted(std::string_view text) {
  std::string out(1, '\'');
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would otherwise
  // compare as negative and be replaced by '?'.
  for (const char c : text) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  out += '\'';
  return out;
}

// Holds the state of one pass over one command line. The helpers that return bool report failure
// through error(), which stores the message and yields false, so a failed check travels up to
// run() as a plain return. An object serves for one run() call, as next_ is not rewound and
// options_ is moved out at the end.
class Parser {
 public:
  // Keeps the argv pointer and, in seen_, views into its strings, so the arguments must outlive
  // the parser.
  Parser(Runner runner, int argc, const char* const* argv)
      : runner_(runner), argc_(argc), argv_(argv) {}

  ParseResult run();

 private:
  bool option(std::string_view name, std::optional<std::string_view> value);
  // The option's value: after '=' or the next argument.
  std::optional<std::string_view> value(std::string_view name, const char* accepted);
  // A number in [lo, hi], or in (lo, hi] when above_lo.
  bool number(std::string_view name, double lo, double hi, const char* accepted, double& out,
              bool above_lo = false);
  bool integer(std::string_view name, std::int64_t lo, std::int64_t hi, const char* accepted,
               std::int64_t& out);
  bool calibration(std::string_view text);
  bool fault(std::string_view text);
  // Returning false lets a caller store the message and fail in one statement, "return
  // error(...)". Callers that return something else call it first and then return their own empty
  // result.
  bool error(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Runner runner_;
  int argc_;
  const char* const* argv_;
  // Starts at 1 because argv[0] is the program's name. value() also advances it when an option
  // takes the following argument.
  int next_ = 1;
  // The text after '=' in the current argument. An engaged but empty value, as from "--events=",
  // is different from none: the first is a given empty text, the second makes value() look at the
  // next argument.
  std::optional<std::string_view> inline_value_;
  RunOptions options_;
  // A flag of its own because an empty argument also counts as an image argument, so an empty
  // options_.image would not show whether one was given.
  bool have_image_ = false;
  // When both options are given this names the later one, which is enough for the message about a
  // clash with --world.
  const char* air_option_ = nullptr;    // --temperature or --pressure, when given
  const char* raw_option_ = nullptr;    // --raw-ut or --raw-up, when given
  std::vector<std::string_view> seen_;  // the options given so far
  std::string error_;
};

// Runs in three stages: the searches for help and version, the pass that stores options, and the
// checks across options. The result's members are the options, the help flag, the error text and
// the version flag, in that order.
ParseResult Parser::run() {
  // Help wins over any error elsewhere on the line.
  for (int i = 1; i < argc_; ++i) {
    const std::string_view arg = argv_[i];
    // What follows "--" is positional, so a "--help" there is not a request. Before it the search
    // does not know which arguments are values: "--events --help" shows the help.
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") return {std::nullopt, true, "", false};
  }
  // A second search, so that --help wins over --version whichever comes first. Like help, the
  // version is given even when another argument is wrong.
  for (int i = 1; i < argc_; ++i) {
    const std::string_view arg = argv_[i];
    if (arg == "--") break;
    if (arg == "--version") return {std::nullopt, false, "", true};
  }
  bool options_done = false;
  for (; next_ < argc_; ++next_) {
    const std::string_view arg = argv_[next_];
    // A lone "-" and an empty argument are too short to be options and are taken as positional, as
    // is everything after "--".
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      if (runner_ != Runner::emu) {
        error("unexpected argument " + quoted(arg) + "; accepted: options only (see --help)");
        return {std::nullopt, false, error_, false};
      }
      if (have_image_) {
        error("unexpected argument " + quoted(arg) + "; accepted: one image file (ELF)");
        return {std::nullopt, false, error_, false};
      }
      options_.image = arg;
      have_image_ = true;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string_view name = arg;
    // Must be cleared for each argument: a value left from an earlier "--name=value" would
    // otherwise be taken by the next option that asks for one.
    inline_value_.reset();
    // Splits at the first '=' only, so "--left=pll=72" gives the name "--left" and the value
    // "pll=72". Arguments with a single dash are not split.
    if (const auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      inline_value_ = arg.substr(eq + 1);
    }
    // A second value would silently replace the first: only --fault and --left add one more.
    if (name != "--fault" && name != "--left" &&
        std::find(seen_.begin(), seen_.end(), name) != seen_.end()) {
      error(std::string(name) +
            ": given twice; accepted: each option once (--fault and --left repeat)");
      return {std::nullopt, false, error_, false};
    }
    // May move next_ on by one when the option takes the next argument as its value, so that the
    // loop's own step then skips it.
    if (!option(name, inline_value_)) return {std::nullopt, false, error_, false};
    seen_.push_back(name);
  }
  // Left until after the pass so that --gdb-wait may stand before --gdb on the line. The other
  // checks below wait for the same reason.
  if (options_.gdb_wait && !options_.gdb_port) {
    return {std::nullopt, false, "--gdb-wait: needs --gdb PORT; accepted: --gdb PORT --gdb-wait"};
  }
  if (options_.world && air_option_ != nullptr) {
    return {std::nullopt, false,
            std::string("--world and ") + air_option_ +
                " both set the air; accepted: one file for the whole air, or fixed values"};
  }
  if (options_.world && raw_option_ != nullptr) {
    return {std::nullopt, false,
            std::string("--world and ") + raw_option_ +
                " both set what the sensor reads; accepted: the air of a file, or fixed raw "
                "words"};
  }
  // An image is needed only on the emulated board, and there --flash can take its place since the
  // file may already hold the firmware.
  if (runner_ == Runner::emu && !have_image_ && options_.flash_path.empty()) {
    return {std::nullopt, false,
            "missing image; accepted: the firmware's ELF file as argument, or --flash FILE "
            "(the flash it holds)",
            false};
  }
  // Tests the stored share, not whether the option was given: "--rx-flood 0", or a share that
  // option() has rounded down to 0, goes together with --serial.
  if (options_.serial_pty && options_.rx_flood > 0) {
    return {std::nullopt, false,
            "--rx-flood and --serial both feed USART1's RX line; accepted: one of them", false};
  }
  return {std::move(options_), false, "", false};
}

// The returned view points into argv. A following argument is taken whatever it looks like, which
// is what lets "--temperature -5" work.
std::optional<std::string_view> Parser::value(std::string_view name, const char* accepted) {
  if (inline_value_) return inline_value_;
  if (next_ + 1 >= argc_) {
    error(std::string(name) + ": missing value; " + accepted);
    return std::nullopt;
  }
  // Steps onto the value before reading it: with "--seed" at index 3 and "7" at index 4, next_
  // becomes 4 here and the loop in run() goes on at 5.
  return std::string_view(argv_[++next_]);
}

// Writes out only after every check has passed, so a caller may pass a member of options_ directly
// and keep its default on failure. The message is already stored when it returns false, whether
// the value was missing, malformed or out of range.
bool Parser::number(std::string_view name, double lo, double hi, const char* accepted, double& out,
                    bool above_lo) {
  const auto text = value(name, accepted);
  if (!text) return false;
  const auto v = parse_double(*text);
  if (!v) return error(std::string(name) + ": " + quoted(*text) + " is not a number; " + accepted);
  // Overflowing input arrives as an infinity and fails here, so "1e999" is called out of range and
  // not "not a number". With above_lo the lower limit itself is refused: --seconds 0 fails, while
  // --rx-flood 0 passes.
  if (*v < lo || (above_lo && *v == lo) || *v > hi)
    return error(std::string(name) + ": " + quoted(*text) + " is out of range; " + accepted);
  out = *v;
  return true;
}

// Same contract as number(), for whole values. The limits passed in must fit the narrower type the
// caller later casts to, since the cast itself checks nothing.
bool Parser::integer(std::string_view name, std::int64_t lo, std::int64_t hi, const char* accepted,
                     std::int64_t& out) {
  const auto text = value(name, accepted);
  if (!text) return false;
  const auto v = parse_wide_int(*text);
  if (!v)
    return error(std::string(name) + ": " + quoted(*text) + " is not an integer; " + accepted);
  if (*v < lo || *v > hi)
    return error(std::string(name) + ": " + quoted(*text) + " is out of range; " + accepted);
  out = *v;
  return true;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one branch per option
bool Parser::option(std::string_view name, std::optional<std::string_view> inline_value) {
  if (name == "--realtime") {
    if (inline_value) return error("--realtime: takes no value; accepted: --realtime alone");
    options_.realtime = true;
    return true;
  }
  if (name == "--seconds") {
    double s = 0;
    // The final argument makes the lower limit exclusive, so a run has a length above zero.
    if (!number(name, 0, max_seconds, "accepted: device seconds above 0, at most 1e9", s, true))
      return false;
    options_.seconds = s;
    return true;
  }
  if (name == "--temperature") {
    air_option_ = "--temperature";
    return number(name, min_temperature_c, max_temperature_c, "accepted: -40 to 85 (degC)",
                  options_.temperature_c);
  }
  if (name == "--pressure") {
    air_option_ = "--pressure";
    return number(name, min_pressure_pa, max_pressure_pa, "accepted: 30000 to 110000 (Pa)",
                  options_.pressure_pa);
  }
  if (name == "--world") {
    const auto text = value(name, "accepted: a CSV file (see --help)");
    if (!text) return false;
    std::string message;
    // The file is read during parsing, so a bad row ends the parse with the one-line message from
    // Scenario::load, placed after the option's name.
    auto scenario = Scenario::load(std::string(*text), message);
    if (!scenario) return error("--world: " + message);
    options_.world = std::make_shared<const Scenario>(std::move(*scenario));
    options_.world_path = *text;
    return true;
  }
  if (name == "--raw-ut" || name == "--raw-up") {
    const bool ut = name == "--raw-ut";
    // Stores a literal, not name.data(): a view cut at '=' has no terminator at its end, and run()
    // appends this as a C string.
    raw_option_ = ut ? "--raw-ut" : "--raw-up";
    std::int64_t v = 0;
    // The upper limits are 16 and 24 bits wide, so the casts below to uint16_t and uint32_t lose
    // nothing.
    if (!integer(name, 0, ut ? 0xFFFF : 0xFFFFFF,
                 ut ? "accepted: 0 to 65535" : "accepted: 0 to 16777215", v))
      return false;
    if (ut) {
      options_.raw_ut = static_cast<std::uint16_t>(v);
    } else {
      options_.raw_up = static_cast<std::uint32_t>(v);
    }
    return true;
  }
  if (name == "--seed") {
    constexpr const char* accepted = "accepted: 0 to 18446744073709551615";
    const auto text = value(name, accepted);
    if (!text) return false;
    const auto v = parse_int<std::uint64_t>(*text);
    if (!v) {
      // Parses again just to choose the wording. "-1" and "18446744073709551616" both fail as
      // uint64_t but are integers to parse_wide_int, so they are called out of range, while "abc"
      // is called not an integer.
      const bool integer = parse_wide_int(*text).has_value();
      return error("--seed: " + quoted(*text) +
                   (integer ? " is out of range; " : " is not an integer; ") + accepted);
    }
    options_.seed = *v;
    return true;
  }
  if (name == "--calibration") {
    const auto text = value(name, "accepted: AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD");
    return text && calibration(*text);
  }
  if (name == "--fault") {
    const auto text = value(name, fault_accepted);
    return text && fault(*text);
  }
  if (name == "--events") {
    const auto text = value(name, "accepted: a file name");
    if (!text) return false;
    if (text->empty()) return error("--events: empty file name; accepted: a file name");
    options_.events_path = *text;
    return true;
  }
  if (name == "--rx-flood") {
    if (runner_ != Runner::emu)
      return error("--rx-flood: not an option of baro-sim; accepted: baro-emu only");
    if (!number(name, 0, 1, "accepted: 0 to 1 (share of the line rate)", options_.rx_flood))
      return false;
    // A share so small that its first byte would come after the longest run is no flood (and
    // its byte interval would not fit in the emulator's cycle count).
    if (options_.rx_flood > 0 && console_char_s / options_.rx_flood > max_seconds)
      options_.rx_flood = 0;
    return true;
  }
  if (name == "--gdb") {
    if (runner_ != Runner::emu)
      return error("--gdb: not an option of baro-sim; accepted: baro-emu only");
    std::int64_t port = 0;
    if (!integer(name, 0, 65535, "accepted: a TCP port, 1 to 65535, or 0 for any free port", port))
      return false;
    options_.gdb_port = static_cast<std::uint16_t>(port);
    return true;
  }
  if (name == "--no-exception-events") {
    if (runner_ != Runner::emu)
      return error("--no-exception-events: not an option of baro-sim; accepted: baro-emu only");
    if (inline_value) {
      return error("--no-exception-events: takes no value; accepted: --no-exception-events alone");
    }
    options_.exception_events = false;
    return true;
  }
  if (name == "--gdb-wait") {
    if (runner_ != Runner::emu)
      return error("--gdb-wait: not an option of baro-sim; accepted: baro-emu only");
    if (inline_value) return error("--gdb-wait: takes no value; accepted: --gdb-wait alone");
    options_.gdb_wait = true;
    return true;
  }
  if (name == "--boot") {
    constexpr const char* accepted =
        "accepted: flash (BOOT0 low, the default), loader (the ROM boot loader on USART1) or go "
        "(as the ROM boot loader's Go leaves the chip)";
    if (runner_ != Runner::emu)
      return error("--boot: not an option of baro-sim; accepted: baro-emu only");
    const auto text = value(name, accepted);
    if (!text) return false;
    if (*text != "flash" && *text != "loader" && *text != "go")
      return error("--boot: " + quoted(*text) + " is not a boot mode; " + accepted);
    options_.boot = *text;
    return true;
  }
  if (name == "--serial") {
    constexpr const char* accepted = "accepted: pty (USART1 on a new pseudo-terminal)";
    if (runner_ != Runner::emu)
      return error("--serial: not an option of baro-sim; accepted: baro-emu only");
    const auto text = value(name, accepted);
    if (!text) return false;
    if (*text != "pty") return error("--serial: " + quoted(*text) + " is not a port; " + accepted);
    options_.serial_pty = true;
    return true;
  }
  if (name == "--flash") {
    if (runner_ != Runner::emu)
      return error("--flash: not an option of baro-sim; accepted: baro-emu only");
    const auto text = value(name, "accepted: a file name");
    if (!text) return false;
    if (text->empty()) return error("--flash: empty file name; accepted: a file name");
    options_.flash_path = *text;
    return true;
  }
  if (name == "--left") {
    if (runner_ != Runner::emu)
      return error("--left: not an option of baro-sim; accepted: baro-emu only");
    const auto text = value(name,
                            "accepted: pll=MHZ, primask, usart1, i2c2, systick, or a "
                            "comma-separated list of them");
    if (!text) return false;
    // Appended as one text per option given, with the list neither split nor checked here.
    options_.left.emplace_back(*text);
    return true;
  }
  return error("unknown option " + quoted(name) + "; accepted: the options of --help");
}

// Reads the list item by item and stops at the first bad one, named by its position. The number of
// items is judged at the end, and options_ is changed only when all eleven are good.
bool Parser::calibration(std::string_view text) {
  static constexpr std::array<const char*, 11> names{"AC1", "AC2", "AC3", "AC4", "AC5", "AC6",
                                                     "B1",  "B2",  "MB",  "MC",  "MD"};
  constexpr const char* accepted =
      "accepted: eleven integers AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD; AC4 to AC6 in 0 to "
      "65535, the others in -32768 to 32767";
  std::array<std::uint16_t, 11> words{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Items past the eleventh are counted but not parsed, which keeps the index inside words and
    // lets the message give the true number of values.
    if (count < words.size()) {
      // Positions 3 to 5, counted from 0, are AC4, AC5 and AC6, the three unsigned coefficients.
      const bool is_unsigned = count >= 3 && count <= 5;
      const auto v = parse_wide_int(item);
      if (!v) {
        return error("--calibration: " + std::string(names[count]) + " " + quoted(item) +
                     " is not an integer; " + accepted);
      }
      const std::int64_t lo = is_unsigned ? 0 : -32768;
      const std::int64_t hi = is_unsigned ? 65535 : 32767;
      if (*v < lo || *v > hi) {
        return error("--calibration: " + std::string(names[count]) + " " + quoted(item) +
                     " is out of range; " + accepted);
      }
      // A negative coefficient is kept as its 16-bit two's complement pattern: -1 becomes 0xFFFF.
      // The range check above ensures that no bits are lost.
      words[count] = static_cast<std::uint16_t>(*v);
    }
    ++count;
    // Tested after counting, so the last item is included. A trailing comma leaves one more, empty
    // item: after eleven good values it makes the count 12, and the list is refused.
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (count != words.size()) {
    return error("--calibration: " + quoted(text) + " has " + std::to_string(count) + " values; " +
                 accepted);
  }
  options_.calibration = Calibration::from_words(words);
  return true;
}

// Each call adds one window, so repeated --fault options accumulate in the order given.
bool Parser::fault(std::string_view text) {
  std::string message;
  const auto window = parse_fault_window(text, message);
  if (!window) return error("--fault: " + message);
  options_.faults.push_back(*window);
  return true;
}

}  // namespace

std::optional<FaultWindow> parse_fault_window(std::string_view text, std::string& error) {
  const auto fail = [&](const std::string& what) -> std::optional<FaultWindow> {
    error = what + "; " + fault_accepted;
    return std::nullopt;
  };
  const std::size_t at = text.find('@');
  const std::string_view kind_name = text.substr(0, at);
  const FaultName* found = nullptr;
  for (const FaultName& f : fault_names) {
    if (kind_name == f.name) found = &f;
  }
  if (found == nullptr) return fail("unknown kind " + quoted(kind_name));
  // With no '@' these limits stand and the window covers the whole run.
  FaultWindow window{found->kind, 0, forever};
  if (at != std::string_view::npos) {
    const std::string_view span = text.substr(at + 1);
    const char* const first = span.data();
    const char* const last = first + span.size();
    double from = 0;
    // from_chars stops at the first character that cannot continue the number, which finds the '-'
    // before TO without searching for it. A search would break on an exponent: in "1e-3-5" the
    // first '-' belongs to FROM, which is 0.001.
    auto [end, ec] = std::from_chars(first, last, from);
    if (ec != std::errc() || !std::isfinite(from) || (end != last && *end != '-'))
      return fail(quoted(text) + " has a bad FROM");
    // With no TO, this default lets the two checks below pass for any FROM that is in range. It is
    // not stored: has_to makes the window's end forever instead.
    double to = max_seconds;
    bool has_to = false;
    if (end != last) {
      // Takes everything after the '-', so "2-" has an empty TO and is refused, as is any text
      // after the number.
      const auto t =
          parse_double(std::string_view(end + 1, static_cast<std::size_t>(last - end - 1)));
      if (!t) return fail(quoted(text) + " has a bad TO");
      to = *t;
      has_to = true;
    }
    // Has to come before to_nanos, which needs bounded input; an overflowing TO is infinite here
    // and is refused. A negative TO passes this line but is below any accepted FROM, so the next
    // check catches it.
    if (from < 0 || from > max_seconds || to > max_seconds)
      return fail(quoted(text) + " is out of range");
    if (to < from) return fail(quoted(text) + " ends before it starts");
    window.from = to_nanos(from);
    window.to = has_to ? to_nanos(to) : forever;
  }
  return window;
}

// Returns a string literal, which the caller must not free and which stays valid for the whole
// program. A kind with no row in the table gives "unknown", so the result is never null.
const char* fault_kind_name(FaultKind kind) {
  for (const FaultName& f : fault_names) {
    if (f.kind == kind) return f.name;
  }
  return "unknown";
}

// Builds a new parser for each call, so nothing carries over from one command line to the next.
ParseResult parse_run_options(Runner runner, int argc, const char* const* argv) {
  return Parser(runner, argc, argv).run();
}

// Builds the text in the order it is shown, adding the emulated board's parts where they belong.
// Ranges and defaults are plain words here, not taken from the constants that the parser checks
// against.
std::string help_text(Runner runner) {
  const bool emu = runner == Runner::emu;
  std::string text = emu ? "usage: baro-emu [OPTIONS] IMAGE.elf\n\n"
                           "Runs the firmware image on an emulated board wired to a simulated "
                           "BMP085.\n"
                         : "usage: baro-sim [OPTIONS]\n\n"
                           "Runs the application on the host board with a simulated BMP085.\n";
  text +=
      "Console bytes go to stdout and nothing else; messages go to stderr.\n"
      "\n"
      "Options (--opt VALUE or --opt=VALUE; each once, --fault as often as needed):\n"
      "  --seconds S          device seconds to run, above 0 (default: until interrupted)\n"
      "  --realtime           pace device time to the wall clock\n"
      "  --temperature C      air temperature, -40 to 85 degC (default 21.5)\n"
      "  --pressure PA        air pressure, 30000 to 110000 Pa (default 101325)\n"
      "  --world FILE         air that changes, in place of --temperature, --pressure and the\n"
      "                       raw words: a regular file (CSV, at most 64 MiB) with the header\n"
      "                       time_s,temperature_c,pressure_pa (or altitude_m, by the\n"
      "                       standard atmosphere), rows in increasing time, linear between\n"
      "                       rows, held after the last; each conversion samples the air as\n"
      "                       it starts\n"
      "  --calibration AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD\n"
      "                       the sensor's eleven coefficients: AC4 to AC6 in 0 to 65535,\n"
      "                       the others in -32768 to 32767 (default: the data sheet's)\n"
      "  --raw-ut N           fixed raw temperature word, 0 to 65535\n"
      "  --raw-up N           fixed raw pressure word as read (24 bits), 0 to 16777215\n"
      "  --seed N             seed of the noise in the pressure word's low bits (default 1)\n"
      "  --fault KIND[@FROM[-TO]]\n"
      "                       inject a bus fault from FROM to TO device seconds (default:\n"
      "                       the whole run); repeatable. KIND: absent (nobody answers),\n"
      "                       nack-data (written bytes not acknowledged), bus-error,\n"
      "                       arbitration-lost, stuck-sda (SDA held low until 9 clock pulses),\n"
      "                       busy-lock (the controller's BUSY latched with the bus idle, as\n"
      "                       in the errata; it lasts past the window until the errata's\n"
      "                       recovery), stuck-scl (SCL held low for the whole window)\n"
      "  --events FILE        write JSON lines with device time: console lines, bus\n"
      "                       transactions, sensor conversions with the air they sampled";
  // The --events entry above ends without a newline so that it can be finished here: the emulated
  // board lists further kinds of events, the host board just ends the line.
  text += emu ? ",\n                       exceptions, USART2 text and a summary\n" : "\n";
  if (emu) {
    text +=
        "  --rx-flood F         bytes arrive on USART1 RX at F (0 to 1) of the line rate (a\n"
        "                       share whose first byte would come after 1e9 s is none)\n";
    text +=
        "  --no-exception-events\n"
        "                       leave the exceptions out of --events (for long runs: a tick\n"
        "                       a millisecond)\n";
    text +=
        "  --boot MODE          how the chip starts: flash (default; BOOT0 low, address 0 maps\n"
        "                       flash), loader (BOOT0 high: the ROM boot loader answers on\n"
        "                       USART1, for stm32flash) or go (as the ROM boot loader's Go\n"
        "                       leaves it: address 0 maps system memory, VTOR 0, the image's\n"
        "                       vectors at 0x08000000)\n"
        "  --serial pty         USART1 also on a new pseudo-terminal, whose path is said on\n"
        "                       stderr; what is written to it arrives on USART1 RX\n"
        "  --flash FILE         keep the 512 KiB of flash in FILE (created erased if missing);\n"
        "                       an image given is written into it first, else the chip boots\n"
        "                       what it holds\n"
        "  --gdb PORT           serve a GDB debugger on 127.0.0.1:PORT (0: any free port; the\n"
        "                       port is said on stderr)\n"
        "  --gdb-wait           with --gdb: hold the board at its reset vector until a\n"
        "                       debugger attaches\n";
    // What earlier code left in the chip (emu::StartState).
    text +=
        "  --left STATE[,STATE...]\n"
        "                       start the image from what earlier code (a boot loader, a\n"
        "                       debugger's reset of the core) left in the chip; repeatable, with\n"
        "                       either boot mode. STATE: pll=MHZ (the PLL running from the 8 MHz\n"
        "                       crystal and driving SYSCLK, flash wait states set: 8 to 64 in\n"
        "                       steps of 4, or 72), primask (interrupts masked), usart1 (USART1\n"
        "                       and its pins enabled at 115200 baud), i2c2 (I2C2 and its pins\n"
        "                       enabled at 100 kHz, its interrupts on), systick (SysTick\n"
        "                       interrupting every millisecond)\n";
  }
  text +=
      "  -h, --help           show this text\n"
      "  --version            show the version\n"
      "\n"
      "Exit status: 0 at the end of the run or on an interrupt; 1 when the console stream or\n"
      "the event log could not be written (a closed standard output included); 2 for bad\n"
      "options or an output that is another file of the run (one line on stderr).\n";
  // Continues the list of exit statuses, so it must stay directly after the common part.
  if (emu) {
    text +=
        "3 when the CPU faults or locks up; 4 when the image touches an address or a register\n"
        "bit that no model covers.\n";
  }
  return text;
}

}  // namespace sim
