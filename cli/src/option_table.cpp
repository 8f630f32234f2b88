// The options of baro-sim and baro-emu, in the order of --help: each row is how the parser
// reads it and what --help says of it.
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/options.h"
#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/text.h"

namespace cli {
namespace {

// One character on the console's line: ten bits at 115200 baud.
constexpr double console_char_s = 10.0 / 115200;

// Reads no text: the row has no placeholder, so Parser::option has already refused "--realtime=x"
// and passes an empty value here.
bool read_realtime(OptionReader& r, std::string_view) {
  r.options().realtime = true;
  return true;
}

// With above_lo the lower bound itself is out of range: 0 is refused, while the upper bound is
// still accepted. The local takes the number first, and the option is set after the check has
// passed.
bool read_seconds(OptionReader& r, std::string_view text) {
  double s = 0;
  if (!r.number(text, 0, sim::max_seconds, s, /*above_lo=*/true)) return false;
  r.options().seconds = s;
  return true;
}

// Both bounds belong to the range, so -40 and 85 are accepted. number() writes to the field after
// its checks, so a refused value leaves the field as it was.
bool read_temperature(OptionReader& r, std::string_view text) {
  return r.number(text, sim::min_temperature_c, sim::max_temperature_c, r.options().temperature_c);
}

// Whether the value may stand beside --world is not decided here: combination_error() looks at
// that once the whole line is read, so the order of the two options does not matter.
bool read_pressure(OptionReader& r, std::string_view text) {
  return r.number(text, sim::min_pressure_pa, sim::max_pressure_pa, r.options().pressure_pa);
}

// The file is loaded while the options are still being parsed, so one that does not load ends the
// run as a bad option, before any output is opened.
bool read_world(OptionReader& r, std::string_view text) {
  std::string message;
  auto scenario = sim::Scenario::load(std::string(text), message);
  // fail() puts the loader's message straight after the option's name; refuse_value() would add
  // the row's "accepted" text, which says nothing about what is wrong inside the file.
  if (!scenario) return r.fail(message);
  // Shared and const: copies of the options refer to one loaded scenario, and none of them can
  // change it through this pointer.
  r.options().world = std::make_shared<const sim::Scenario>(std::move(*scenario));
  // The name is kept beside the loaded air because open_outputs() has to compare the outputs with
  // this file.
  r.options().world_path = text;
  return true;
}

// A bad value's message says more than a missing one's: the count and each word's range.
constexpr const char* calibration_accepted =
    "accepted: eleven integers AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD; AC4 to AC6 in 0 to 65535, "
    "the others in -32768 to 32767";

// Takes the comma-separated list one item a turn, checking each coefficient as it is reached, and
// counts the items to the end of the text. The options change only when all eleven have passed, so
// a refused list leaves no partial calibration behind.
bool read_calibration(OptionReader& r, std::string_view text) {
  // In the order of the words: an item's index picks both its name for the message and its place
  // in the array.
  static constexpr std::array<const char*, 11> names{"AC1", "AC2", "AC3", "AC4", "AC5", "AC6",
                                                     "B1",  "B2",  "MB",  "MC",  "MD"};
  // Goes through fail() with the longer text, since refuse() would append the row's own shorter
  // one, which gives no ranges.
  const auto refuse = [&r](const std::string& what) {
    return r.fail(what + "; " + calibration_accepted);
  };
  std::array<std::uint16_t, 11> words{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    // Without a further comma the item is the rest of the text. A comma at the very end leaves pos
    // at text.size(), which substr() allows: it yields one more, empty item, checked and counted
    // like the others.
    const std::size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Items past the eleventh are counted but not read. This keeps the index inside both arrays,
    // and a list of twelve is refused for its count whatever the twelfth item holds.
    if (count < words.size()) {
      // Indexes 3 to 5 are AC4, AC5 and AC6, the unsigned coefficients.
      const bool is_unsigned = count >= 3 && count <= 5;
      const auto v = sim::parse_wide_int(item);
      const std::string which = std::string(names[count]) + " " + sim::quoted(item);
      if (!v) return refuse(which + " is not an integer");
      const std::int64_t lo = is_unsigned ? 0 : -32768;
      const std::int64_t hi = is_unsigned ? 65535 : 32767;
      // The range is checked on the wide value, before it is narrowed: 40000 for AC1 is refused
      // here, where the cast alone would keep a bit pattern that reads as -25536.
      if (*v < lo || *v > hi) return refuse(which + " is out of range");
      // A negative coefficient is stored as its two's complement word: -1 becomes 0xFFFF and
      // -32768 becomes 0x8000.
      words[count] = static_cast<std::uint16_t>(*v);
    }
    // Counted before the test for the last item, so that "1,2,3" gives 3; even an empty text
    // counts as one item.
    ++count;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Reached only when the items read were good, so a bad item is reported ahead of a wrong count:
  // "1,x" is refused because AC2 is not an integer, not for having 2 values.
  if (count != words.size())
    return refuse(sim::quoted(text) + " has " + std::to_string(count) + " values");
  r.options().calibration = sim::Calibration::from_words(words);
  return true;
}

// integer() works in 64 bits, hence the local; its upper bound is the largest 16-bit value, so the
// cast loses nothing.
bool read_raw_ut(OptionReader& r, std::string_view text) {
  std::int64_t v = 0;
  if (!r.integer(text, 0, 0xFFFF, v)) return false;
  r.options().raw_ut = static_cast<std::uint16_t>(v);
  return true;
}

// The bound 0xFFFFFF is 16777215, the largest 24-bit value, so the field needs more than 16 bits.
bool read_raw_up(OptionReader& r, std::string_view text) {
  std::int64_t v = 0;
  if (!r.integer(text, 0, 0xFFFFFF, v)) return false;
  r.options().raw_up = static_cast<std::uint32_t>(v);
  return true;
}

// The whole unsigned 64-bit range, beyond what integer() reads.
bool read_seed(OptionReader& r, std::string_view text) {
  std::uint64_t v = 0;
  // For an unsigned type from_chars takes neither a sign nor leading spaces, and it stops at the
  // first character that is no digit. The test of the end pointer is what refuses "12x", from
  // which 12 was read without an error.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    // Parsed again only to choose the wording: "-1" fails above as if it were no number, but it is
    // an integer, so it is reported as out of range.
    const bool integer = sim::parse_wide_int(text).has_value();
    return r.refuse_value(text, integer ? "is out of range" : "is not an integer");
  }
  r.options().seed = v;
  return true;
}

// Each --fault adds a window in the order given, which is why its row is marked as repeating; the
// parser refuses a second use of options that are not.
bool read_fault(OptionReader& r, std::string_view text) {
  std::string message;
  const auto window = sim::parse_fault_window(text, message);
  if (!window) return r.fail(message);
  r.options().faults.push_back(*window);
  return true;
}

// Only an empty name is refused here. The file is not opened until open_outputs() has compared it
// with the other files of the run.
bool read_events(OptionReader& r, std::string_view text) {
  return r.file_name(text, r.options().events_path);
}

bool read_rx_flood(OptionReader& r, std::string_view text) {
  // A character takes 10/115200 s, about 8.68e-5 s, so at share F one comes every 8.68e-5/F s.
  // With F = 1e-14 that is about 8.7e9 s, beyond the 1e9 s limit, and the share becomes 0; with F
  // = 1e-13 it is about 8.7e8 s and the share stays. A share set to 0 also counts as none in
  // combination_error(), so --serial may go with it.
  double& flood = r.options().rx_flood;
  if (!r.number(text, 0, 1, flood)) return false;
  // A share so small that its first byte would come after the longest run is no flood (and
  // its byte interval would not fit in the emulator's cycle count).
  if (flood > 0 && console_char_s / flood > sim::max_seconds) flood = 0;
  return true;
}

// The option switches something off, so being given stores false.
bool read_no_exception_events(OptionReader& r, std::string_view) {
  r.options().exception_events = false;
  return true;
}

// The comparison is exact, so "Flash" is refused. The mode is kept as its word, which code that
// reads it has to compare with these same three spellings.
bool read_boot(OptionReader& r, std::string_view text) {
  if (text != "flash" && text != "loader" && text != "go")
    return r.refuse_value(text, "is not a boot mode");
  r.options().boot = text;
  return true;
}

// "pty" is the one value there is, so a flag is enough to hold it. combination_error() refuses it
// beside a flood above 0, since both would feed the same RX line.
bool read_serial(OptionReader& r, std::string_view text) {
  if (text != "pty") return r.refuse_value(text, "is not a port");
  r.options().serial_pty = true;
  return true;
}

// An empty flash_path means that the option was not given: combination_error() relies on this when
// it lets baro-emu run without an image, so an empty name must not get through.
bool read_flash(OptionReader& r, std::string_view text) {
  return r.file_name(text, r.options().flash_path);
}

// 0 is a valid value here, a request for any free port, and the upper bound fits the 16-bit cast
// exactly.
bool read_gdb(OptionReader& r, std::string_view text) {
  std::int64_t port = 0;
  if (!r.integer(text, 0, 65535, port)) return false;
  r.options().gdb_port = static_cast<std::uint16_t>(port);
  return true;
}

// Just notes the wish. That --gdb is there too is checked after the whole line is read, so the two
// may come in either order.
bool read_gdb_wait(OptionReader& r, std::string_view) {
  r.options().gdb_wait = true;
  return true;
}

// The emulator checks each state when it sets up the chip.
bool read_left(OptionReader& r, std::string_view text) {
  // One entry for each use of the option, with its commas still in it: "--left primask,systick
  // --left usart1" gives two entries, the first still to be split.
  r.options().left.emplace_back(text);
  return true;
}

// A row without a placeholder takes no value; one with a placeholder needs its "accepted" text,
// which the messages for a missing or refused value append. --help and --version have no reader
// because Parser::run() answers them before it reads options. The limits in the texts are written
// out by hand, so a change to a reader's range must be made in "accepted" and "help" as well. The
// fields of a row must follow the order in which Option declares them.
constexpr std::array options{
    Option{.name = "--seconds",
           .placeholder = "S",
           .accepted = "accepted: device seconds above 0, at most 1e9",
           .read = read_seconds,
           .help = "device seconds to run, above 0 (default: until interrupted)"},
    Option{
        .name = "--realtime", .read = read_realtime, .help = "pace device time to the wall clock"},
    Option{.name = "--temperature",
           .placeholder = "C",
           .accepted = "accepted: -40 to 85 (degC)",
           .read = read_temperature,
           .help = "air temperature, -40 to 85 degC (default 21.5)"},
    Option{.name = "--pressure",
           .placeholder = "PA",
           .accepted = "accepted: 30000 to 110000 (Pa)",
           .read = read_pressure,
           .help = "air pressure, 30000 to 110000 Pa (default 101325)"},
    Option{.name = "--world",
           .placeholder = "FILE",
           .accepted = "accepted: a CSV file (see --help)",
           .read = read_world,
           .help = "air that changes, in place of --temperature, --pressure and the\n"
                   "raw words: a regular file (CSV, at most 64 MiB) with the header\n"
                   "time_s,temperature_c,pressure_pa (or altitude_m, by the\n"
                   "standard atmosphere), rows in increasing time, linear between\n"
                   "rows, held after the last; each conversion samples the air as\n"
                   "it starts"},
    Option{.name = "--calibration",
           .placeholder = "AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD",
           .accepted = "accepted: AC1,AC2,AC3,AC4,AC5,AC6,B1,B2,MB,MC,MD",
           .read = read_calibration,
           .help = "the sensor's eleven coefficients: AC4 to AC6 in 0 to 65535,\n"
                   "the others in -32768 to 32767 (default: the data sheet's)"},
    Option{.name = "--raw-ut",
           .placeholder = "N",
           .accepted = "accepted: 0 to 65535",
           .read = read_raw_ut,
           .help = "fixed raw temperature word, 0 to 65535"},
    Option{.name = "--raw-up",
           .placeholder = "N",
           .accepted = "accepted: 0 to 16777215",
           .read = read_raw_up,
           .help = "fixed raw pressure word as read (24 bits), 0 to 16777215"},
    Option{.name = "--seed",
           .placeholder = "N",
           .accepted = "accepted: 0 to 18446744073709551615",
           .read = read_seed,
           .help = "seed of the noise in the pressure word's low bits (default 1)"},
    Option{.name = "--fault",
           .placeholder = "KIND[@FROM[-TO]]",
           .repeats = true,
           .accepted = sim::fault_accepted,
           .read = read_fault,
           .help = "inject a bus fault from FROM to TO device seconds (default:\n"
                   "the whole run); repeatable. KIND: absent (nobody answers),\n"
                   "nack-data (written bytes not acknowledged), bus-error,\n"
                   "arbitration-lost, stuck-sda (SDA held low until 9 clock pulses),\n"
                   "busy-lock (the controller's BUSY latched with the bus idle, as\n"
                   "in the errata; it lasts past the window until the errata's\n"
                   "recovery), stuck-scl (SCL held low for the whole window)"},
    Option{.name = "--events",
           .placeholder = "FILE",
           .accepted = "accepted: a file name",
           .read = read_events,
           .help = "write JSON lines with device time: console lines, bus\n"
                   "transactions, sensor conversions with the air they sampled",
           .emu_help = "write JSON lines with device time: console lines, bus\n"
                       "transactions, sensor conversions with the air they sampled,\n"
                       "exceptions, USART2 text and a summary"},
    Option{.name = "--rx-flood",
           .placeholder = "F",
           .tools = emu_only,
           .accepted = "accepted: 0 to 1 (share of the line rate)",
           .read = read_rx_flood,
           .help = "bytes arrive on USART1 RX at F (0 to 1) of the line rate (a\n"
                   "share whose first byte would come after 1e9 s is none)"},
    Option{.name = "--no-exception-events",
           .tools = emu_only,
           .read = read_no_exception_events,
           .help = "leave the exceptions out of --events (for long runs: a tick\n"
                   "a millisecond)"},
    Option{.name = "--boot",
           .placeholder = "MODE",
           .tools = emu_only,
           .accepted = "accepted: flash (BOOT0 low, the default), loader (the ROM boot loader "
                       "on USART1) or go (as the ROM boot loader's Go leaves the chip)",
           .read = read_boot,
           .help = "how the chip starts: flash (default; BOOT0 low, address 0 maps\n"
                   "flash), loader (BOOT0 high: the ROM boot loader answers on\n"
                   "USART1, for stm32flash) or go (as the ROM boot loader's Go\n"
                   "leaves it: address 0 maps system memory, VTOR 0, the image's\n"
                   "vectors at 0x08000000)"},
    Option{.name = "--serial",
           .placeholder = "pty",
           .tools = emu_only,
           .accepted = "accepted: pty (USART1 on a new pseudo-terminal)",
           .read = read_serial,
           .help = "USART1 also on a new pseudo-terminal, whose path is said on\n"
                   "stderr; what is written to it arrives on USART1 RX"},
    Option{.name = "--flash",
           .placeholder = "FILE",
           .tools = emu_only,
           .accepted = "accepted: a file name",
           .read = read_flash,
           .help = "keep the 512 KiB of flash in FILE (created erased if missing);\n"
                   "an image given is written into it first, else the chip boots\n"
                   "what it holds"},
    Option{.name = "--gdb",
           .placeholder = "PORT",
           .tools = emu_only,
           .accepted = "accepted: a TCP port, 1 to 65535, or 0 for any free port",
           .read = read_gdb,
           .help = "serve a GDB debugger on 127.0.0.1:PORT (0: any free port; the\n"
                   "port is said on stderr)"},
    Option{.name = "--gdb-wait",
           .tools = emu_only,
           .read = read_gdb_wait,
           .help = "with --gdb: hold the board at its reset vector until a\n"
                   "debugger attaches"},
    // What earlier code left in the chip (emu::StartState).
    Option{.name = "--left",
           .placeholder = "STATE[,STATE...]",
           .tools = emu_only,
           .repeats = true,
           .accepted = "accepted: pll=MHZ, primask, usart1, i2c2, systick, or a comma-separated "
                       "list of them",
           .read = read_left,
           .help = "start the image from what earlier code (a boot loader, a\n"
                   "debugger's reset of the core) left in the chip; repeatable, with\n"
                   "either boot mode. STATE: pll=MHZ (the PLL running from the 8 MHz\n"
                   "crystal and driving SYSCLK, flash wait states set: 8 to 64 in\n"
                   "steps of 4, or 72), primask (interrupts masked), usart1 (USART1\n"
                   "and its pins enabled at 115200 baud), i2c2 (I2C2 and its pins\n"
                   "enabled at 100 kHz, its interrupts on), systick (SysTick\n"
                   "interrupting every millisecond)"},
    Option{.name = "--help", .help = "show this text", .short_name = "-h"},
    Option{.name = "--version", .help = "show the version"},
};

}  // namespace

// The table has static storage, so the span, and the pointers to rows that find_option() takes
// from it, stay valid for the whole run.
std::span<const Option> option_table() { return options; }

}  // namespace cli
