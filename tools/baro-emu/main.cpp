// baro-emu: the firmware image on the emulated board, wired to the simulated sensor.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/run.h"
#include "cli/tool.h"
#include "emu/board.h"
#include "emu/elf_image.h"
#include "emu/flash_file.h"
#include "emu/gdb_link.h"
#include "emu/runner.h"
#include "emu/terminal.h"
#include "sim/world.h"

namespace {

// Exit statuses.
constexpr int exit_usage = 2;
// Returned when the run ends in a fault, and also when the board cannot be constructed from the
// image and configuration.
constexpr int exit_fault = 3;
constexpr int exit_finding = 4;

// Splits the report at each newline so that every line gets the program prefix, while `what`
// labels just the first. With `what` "finding: " and the report "a\nb", the first pass finds the
// newline at 1 and prints "finding: a", then begin becomes 2, no newline is found and "b" ends the
// loop.
void print_report(const char* what, const std::string& report) {
  std::size_t begin = 0;
  bool first = true;
  // The `<=` lets an empty report through once, so it still prints a line with the prefix and
  // `what`.
  while (begin <= report.size()) {
    const std::size_t end = report.find('\n', begin);
    const std::string line = report.substr(begin, end == std::string::npos ? end : end - begin);
    std::fprintf(stderr, "baro-emu: %s%s\n", first ? what : "", line.c_str());
    first = false;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
}

void say(std::string_view line) {
  // A string_view need not end in a null byte, so the length goes along as the precision.
  std::fprintf(stderr, "baro-emu: %.*s\n", static_cast<int>(line.size()), line.data());
}

// The console as a participant of the run: what it gathered goes out at the end.
class ConsoleEnd final : public emu::Participant {
 public:
  // Keeps a reference, so the console must outlive this object; main declares it first.
  explicit ConsoleEnd(cli::ConsoleOut& console) : console_(console) {}
  void finish() override { console_.flush(); }

 private:
  cli::ConsoleOut& console_;
};

// The options of the serial port and the flash file that cannot go together, said on stderr.
bool serial_options_fit(const cli::RunOptions& options) {
  // Each check returns at its first conflict, so one message is printed even when both apply.
  if (options.boot == "loader" && !options.serial_pty) {
    std::fputs(
        "baro-emu: --boot loader: the ROM boot loader answers on USART1; accepted: with "
        "--serial pty\n",
        stderr);
    return false;
  }
  if (options.boot == "loader" && !options.left.empty()) {
    std::fputs(
        "baro-emu: --left with --boot loader: the ROM boot loader starts from reset and its Go "
        "resets the peripherals; accepted: --left with --boot flash or --boot go\n",
        stderr);
    return false;
  }
  return true;
}

// What earlier code left in the chip, from every --left; false (said on stderr) for a state
// that is not one.
bool start_state(const cli::RunOptions& options, emu::StartState& left) {
  std::string error;
  // Every text is parsed into the same `left`, in command-line order, and the first bad one stops
  // the loop.
  for (const std::string& text : options.left) {
    if (!emu::parse_start_state(text, left, error)) {
      std::fprintf(stderr, "baro-emu: --left: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cli::guard_standard_streams();
  const cli::ParseResult parsed = cli::parse_run_options(cli::Runner::emu, argc, argv);
  // Help and version are answered before the options are looked at, so they work even when parsing
  // yielded none.
  if (parsed.help) {
    std::fputs(cli::help_text(cli::Runner::emu).c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::puts(cli::version_line("baro-emu").c_str());
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "baro-emu: %s\n", parsed.error.c_str());
    return exit_usage;
  }
  const cli::RunOptions& options = *parsed.options;

  std::string error;
  emu::StartState left;
  if (!start_state(options, left)) return exit_usage;
  // Starts as an empty image, not as nullopt, so a run without an image path passes the check
  // below; nullopt then means that load_elf failed.
  std::optional<emu::Image> image = emu::Image{};
  if (!options.image.empty()) image = emu::load_elf(options.image, error);
  if (!image) {
    std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
    return exit_usage;
  }
  if (!serial_options_fit(options)) return exit_usage;
  // Both arms become an optional: no path gives an empty vector that counts as present, and a
  // missing value means the read failed.
  auto flash = options.flash_path.empty() ? std::vector<std::uint8_t>{}
                                          : emu::read_flash_file(options.flash_path, error);
  if (!flash) {
    std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
    return exit_usage;
  }
  // An optional lets the world be built inside the try and still live to the end of main. The
  // board gets a pointer to it through the config, so it is declared before the board and
  // destroyed after it.
  std::optional<sim::World> world;
  try {
    world.emplace(cli::world_settings(options), cli::open_outputs(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baro-emu: %s\n", e.what());
    return exit_usage;
  }

  emu::BoardConfig config;
  config.world = &*world;
  config.rx_flood = options.rx_flood;
  config.exception_events = options.exception_events;
  // Any other value of the option falls through to flash.
  config.boot = options.boot == "go"       ? emu::Boot::go
                : options.boot == "loader" ? emu::Boot::loader
                                           : emu::Boot::flash;
  config.left = left;
  config.flash = std::move(*flash);
  std::optional<emu::Terminal> terminal;
  if (options.serial_pty) {
    try {
      terminal.emplace();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "baro-emu: %s\n", e.what());
      return exit_usage;
    }
    std::fprintf(stderr, "baro-emu: USART1 on %s\n", terminal->path().c_str());
    config.usart1_rx_line = true;
    // Loader bytes go to the terminal alone, not to the console. No check is needed here, as this
    // is set once the terminal exists.
    config.usart1_loader = [&terminal](std::uint8_t byte) { terminal->put(byte); };
  }
  // Paced runs show each byte as it comes; others write whole lines in large blocks.
  cli::ConsoleOut console(options.realtime);
  // Captures the optional itself by reference, so whether there is a terminal is tested at each
  // byte.
  config.usart1 = [&console, &terminal](std::uint8_t byte) {
    console.put(byte);
    if (terminal) terminal->put(byte);
  };
  config.usart2_line = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  config.warning = say;

  std::optional<emu::Board> board;
  try {
    board.emplace(*image, config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baro-emu: %s\n", e.what());
    return exit_fault;
  }

  // The cast drops any fraction of a nanosecond: 2.5 seconds becomes 2500000000. Without a limit
  // the run's end is `forever`.
  const sim::Nanos end =
      options.seconds ? static_cast<sim::Nanos>(*options.seconds * sim::ns_per_s) : sim::forever;
  emu::Runner runner(*board, {end, options.realtime});
  emu::Runner::catch_interrupts();
  ConsoleEnd console_end(console);
  runner.add(console_end);
  std::optional<emu::TerminalPort> terminal_port;
  if (terminal) {
    terminal_port.emplace(*terminal, *board, say);
    runner.add(*terminal_port);
  }
  std::optional<emu::DebugPort> debugger;
  if (options.gdb_port) {
    debugger.emplace(*board, options.gdb_wait, say);
    // The port is opened before the run starts, so a failure ends the program with the usage
    // status and nothing has been emulated.
    if (!debugger->listen(*options.gdb_port, error)) {
      std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
      return exit_usage;
    }
    const char* waits = !options.gdb_wait ? ""
                        : config.boot == emu::Boot::loader
                            ? " (the board waits in its ROM boot loader for a debugger)"
                            : " (the board waits at its reset vector for a debugger)";
    // Prints the port the debugger reports, not the option's value, and flushes so the line is out
    // before run() takes over.
    std::fprintf(stderr, "baro-emu: debugger port 127.0.0.1:%u%s\n", debugger->port(), waits);
    std::fflush(stderr);
    runner.add(*debugger);
  }
  const emu::Status status = runner.run();
  // From here to the switch the steps run whatever the status, so a run that faulted still
  // finishes its outputs and saves its flash.
  runner.finish();
  int output_status = cli::finish_outputs("baro-emu", options, *world);
  // Saves the board's flash to the file it was read from; a failed write replaces the status from
  // finish_outputs with 1.
  if (!options.flash_path.empty() &&
      !emu::write_flash_file(options.flash_path, board->flash(), error)) {
    std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
    output_status = 1;
  }
  // A fault or finding outranks an output error: if the flash write failed and the board faulted,
  // the exit status is 3, not 1.
  switch (status) {
    case emu::Status::fault:
      print_report("", board->report());
      return exit_fault;
    case emu::Status::finding:
      print_report("finding: ", board->report());
      return exit_finding;
    // The run ended with neither fault nor finding, so the outputs decide the exit status.
    case emu::Status::running:
      break;
  }
  return output_status;
}
