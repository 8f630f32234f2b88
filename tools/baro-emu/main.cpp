// baro-emu: the firmware image on the emulated board, wired to the simulated sensor.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "emu/board.h"
#include "emu/elf_image.h"
#include "emu/flash_file.h"
#include "emu/gdb_link.h"
#include "emu/terminal.h"
#include "sim/options.h"
#include "sim/tool.h"
#include "sim/world.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) { interrupted = 1; }

// Exit statuses.
constexpr int exit_usage = 2;
constexpr int exit_fault = 3;
constexpr int exit_unmodelled = 4;

// Runs go in slices of device time so that output and interrupts are timely: short ones when
// paced to the wall clock; unpaced, a second (a few milliseconds of wall time), long enough
// for the idle stretches between readings to be jumped over whole.
constexpr sim::Nanos paced_slice_ns = 10 * sim::ns_per_ms;
constexpr sim::Nanos slice_ns = 10 * sim::ns_per_s;
// With a terminal, unpaced: short enough that its bytes go out and come in promptly.
constexpr sim::Nanos serial_slice_ns = 100 * sim::ns_per_ms;
// The longest wait on the terminal for a byte the ROM boot loader waits for.
constexpr int input_wait_ms = 10;
// The bytes from the terminal the board holds before they arrive on the RX line: at most.
constexpr std::size_t max_pending_input = 4096;

void print_report(const char* what, const std::string& report) {
  std::size_t begin = 0;
  bool first = true;
  while (begin <= report.size()) {
    const std::size_t end = report.find('\n', begin);
    const std::string line = report.substr(begin, end == std::string::npos ? end : end - begin);
    std::fprintf(stderr, "baro-emu: %s%s\n", first ? what : "", line.c_str());
    first = false;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
}

// Hands what was written to the terminal to USART1's RX line, and says once when the
// terminal's setting differs from USART1's. True when there was something.
bool take_input(const emu::Terminal& terminal, emu::Board& board, bool& told_setting) {
  const emu::Terminal::Setting setting = terminal.setting();
  // No more than two slices' worth at the line rate waits in the board: the rest waits in the
  // terminal, which then holds its writer back.
  const std::size_t pending = board.usart1_pending();
  const std::vector<std::uint8_t> in =
      terminal.take_input(pending < max_pending_input ? max_pending_input - pending : 0);
  if (!in.empty()) {
    board.usart1_input(in.data(), in.size(), setting.baud != 0 ? setting.baud : 115200);
  }
  std::uint32_t baud = 0;
  bool parity = false;
  if (!told_setting && board.usart1_setting(baud, parity) &&
      (setting.parity != parity || setting.bits != 8 || setting.two_stop || setting.baud == 0 ||
       setting.baud * 50 < baud * 49 || setting.baud * 49 > baud * 50)) {
    told_setting = true;
    std::fprintf(stderr,
                 "baro-emu: the terminal is set to %s, USART1 to %u 8%c1%s; its bytes pass as "
                 "they are (a pseudo-terminal carries bytes, not the line's bits)\n",
                 setting.text().c_str(), baud, parity ? 'E' : 'N',
                 parity ? " (the ROM boot loader)" : "");
  }
  return !in.empty();
}

// Nothing for the boot loader to do: waits on the terminal, and lets device time pass as the
// wall clock does meanwhile.
emu::Status wait_for_input(const emu::Terminal& terminal, emu::Board& board, sim::Nanos end) {
  const auto before = std::chrono::steady_clock::now();
  terminal.wait_input(input_wait_ms);
  const sim::Nanos waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - before)
                                .count();
  return board.run_until(end - board.now() > waited ? board.now() + waited : end);
}

// The last bytes out, and how many nobody could read.
void finish_terminal(emu::Terminal& terminal) {
  terminal.flush(false, &interrupted);
  if (terminal.dropped() != 0) {
    std::fprintf(stderr,
                 "baro-emu: %llu bytes of USART1 went to the terminal while nobody had it open\n",
                 static_cast<unsigned long long>(terminal.dropped()));
  }
}

// The options of the serial port and the flash file that cannot go together, said on stderr.
bool serial_options_fit(const sim::RunOptions& options) {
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
  if (options.gdb_port && options.serial_pty) {
    std::fputs(
        "baro-emu: --gdb and --serial pty: the debugger's run does not serve the terminal; "
        "accepted: one of them\n",
        stderr);
    return false;
  }
  return true;
}

// What earlier code left in the chip, from every --left; false (said on stderr) for a state
// that is not one.
bool start_state(const sim::RunOptions& options, emu::StartState& left) {
  std::string error;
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
  sim::guard_standard_streams();
  const sim::ParseResult parsed = sim::parse_run_options(sim::Runner::emu, argc, argv);
  if (parsed.help) {
    std::fputs(sim::help_text(sim::Runner::emu).c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::puts(sim::version_line("baro-emu").c_str());
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "baro-emu: %s\n", parsed.error.c_str());
    return exit_usage;
  }
  const sim::RunOptions& options = *parsed.options;

  std::string error;
  emu::StartState left;
  if (!start_state(options, left)) return exit_usage;
  std::optional<emu::Image> image = emu::Image{};
  if (!options.image.empty()) image = emu::load_elf(options.image, error);
  if (!image) {
    std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
    return exit_usage;
  }
  if (!serial_options_fit(options)) return exit_usage;
  auto flash = options.flash_path.empty() ? std::vector<std::uint8_t>{}
                                          : emu::read_flash_file(options.flash_path, error);
  if (!flash) {
    std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
    return exit_usage;
  }
  std::optional<sim::World> world;
  try {
    world.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baro-emu: %s\n", e.what());
    return exit_usage;
  }

  emu::BoardConfig config;
  config.world = &*world;
  config.rx_flood = options.rx_flood;
  config.exception_events = options.exception_events;
  config.boot = options.boot == "go"       ? emu::Boot::loader
                : options.boot == "loader" ? emu::Boot::rom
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
    config.usart1_loader = [&terminal](std::uint8_t byte) { terminal->put(byte); };
  }
  // Paced runs show each byte as it comes; others write whole lines in large blocks.
  sim::ConsoleOut console(options.realtime);
  config.usart1 = [&console, &terminal](std::uint8_t byte) {
    console.put(byte);
    if (terminal) terminal->put(byte);
  };
  config.usart2_line = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  config.warning = [](std::string_view line) {
    std::fprintf(stderr, "baro-emu: %.*s\n", static_cast<int>(line.size()), line.data());
  };

  std::optional<emu::Board> board;
  try {
    board.emplace(*image, config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "baro-emu: %s\n", e.what());
    return exit_fault;
  }

  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  const sim::Nanos end =
      options.seconds ? static_cast<sim::Nanos>(*options.seconds * sim::ns_per_s) : sim::forever;
  const auto wall_start = std::chrono::steady_clock::now();
  emu::Status status = emu::Status::running;
  if (options.gdb_port) {
    const auto debugged = emu::run_with_debugger(
        *board, {*options.gdb_port, options.gdb_wait, end, options.realtime, &interrupted});
    if (!debugged) return exit_usage;
    status = *debugged;
  }
  bool told_setting = false;
  while (!options.gdb_port && status == emu::Status::running && board->now() < end &&
         interrupted == 0) {
    const sim::Nanos slice = options.realtime ? paced_slice_ns
                             : terminal       ? serial_slice_ns
                                              : slice_ns;
    const sim::Nanos next = end - board->now() > slice ? board->now() + slice : end;
    if (terminal) {
      const bool input = take_input(*terminal, *board, told_setting);
      if (!options.realtime && !input && board->waiting_for_input()) {
        status = wait_for_input(*terminal, *board, end);
        continue;
      }
    }
    status =
        terminal && !options.realtime ? board->run_until_waiting(next) : board->run_until(next);
    if (terminal) terminal->flush(true, &interrupted);
    if (options.realtime) {
      std::this_thread::sleep_until(wall_start + std::chrono::nanoseconds(board->now()));
    }
  }
  board->finish();
  console.flush();
  if (terminal) finish_terminal(*terminal);
  int output_status = world->finish_outputs("baro-emu");
  if (!options.flash_path.empty() &&
      !emu::write_flash_file(options.flash_path, board->flash(), error)) {
    std::fprintf(stderr, "baro-emu: %s\n", error.c_str());
    output_status = 1;
  }
  switch (status) {
    case emu::Status::fault:
      print_report("", board->report());
      return exit_fault;
    case emu::Status::unmodelled:
      print_report("finding: ", board->report());
      return exit_unmodelled;
    case emu::Status::running:
      break;
  }
  return output_status;
}
