// The emulated STM32F103VE board: a Cortex-M3 core (Unicorn) with its exception model,
// NVIC, SCB, SysTick and DWT, and register-level models of RCC, FLASH, GPIO, AFIO, USART1,
// USART2 and I2C2, wired to the simulated sensor bus of a sim::World.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/elf_image.h"
#include "sim/bus.h"

namespace sim {
class World;
}

namespace emu {

class Machine;
class DebugAccess;

enum class Status : std::uint8_t {
  running,  // reached the asked device time; can run on
  fault,    // the CPU faulted or locked up (exit status 3)
  finding,  // an access no model covers, or a register bit it does not (exit status 4)
};

// An exception as the core sees it: taken, or returned from.
struct ExceptionEvent {
  enum class Kind : std::uint8_t { entry, tail_chain, exit };
  Kind kind;
  int number;  // 15 SysTick, 16 + n for IRQ n
  sim::Nanos t;
};

// How the chip was started, named as --boot names it. flash: BOOT0 low, address 0 aliases
// flash and the core starts from the vector table there. go: as the ROM boot loader's Go
// command leaves it, BOOT0 latched high so that address 0 aliases system memory (whose vector
// table is the boot loader's own), the core started from the stack pointer and reset vector at
// 0x08000000. loader: BOOT0 high at reset, the chip runs its ROM boot loader, which answers on
// USART1 until its Go command starts an image as go does.
enum class Boot : std::uint8_t { flash, go, loader };

// What ran before the image (a boot loader, a debugger that reset only the core, a jump from
// other code) may have left in the chip, on top of its reset state. Any of them combine, with
// each other and with either boot mode.
struct StartState {
  // The PLL running from the 8 MHz HSE at this rate and driving SYSCLK, the flash wait states
  // and the APB1 divider set as the rate needs them; 0: the HSI, as at reset. Rates the PLL
  // gives from that crystal: 8 to 64 MHz in steps of 4 (HSE/2 times 2 to 16), or 72.
  std::uint32_t pll_mhz = 0;
  bool primask = false;  // interrupts masked (PRIMASK set)
  // USART1 clocked, PA9 its alternate-function output, and enabled to send and receive at
  // 115200 baud (8N1) from the clock as left.
  bool usart1 = false;
  // I2C2 clocked, PB10/PB11 alternate-function open-drain, set up for 100 kHz from APB1 as
  // left and enabled, with its event and error interrupts enabled (CR2 and NVIC).
  bool i2c2 = false;
  bool systick = false;  // SysTick counting a millisecond from the clock as left, its interrupt on
};

// True when the PLL can run at that rate from the 8 MHz crystal (StartState::pll_mhz).
bool pll_rate_possible(std::uint32_t mhz);

// Adds to state the start states named in text: a comma-separated list of pll=MHZ, primask,
// usart1, i2c2 and systick. False, with one line in error naming what is wrong and what is
// accepted, for anything else (and for a second PLL rate other than the first).
bool parse_start_state(std::string_view text, StartState& state, std::string& error);

struct BoardConfig {
  sim::World* world = nullptr;                        // bus, sensor, event log
  std::function<void(std::uint8_t)> usart1;           // each USART1 byte as it finishes
  std::function<void(std::string_view)> usart2_line;  // each USART2 line, without its ending
  std::function<void(std::string_view)> warning;      // clock and rate findings, one line each
  std::function<void(const ExceptionEvent&)> on_exception;
  double rx_flood = 0;           // share of USART1's line rate at which bytes arrive on its RX
  bool exception_events = true;  // exceptions taken go to the event log
  bool hse_fails = false;        // the crystal never starts: HSERDY stays clear
  Boot boot = Boot::flash;
  StartState left;  // nothing left behind by default: the chip as it comes out of reset
  // USART1's RX line takes the bytes given to Board::usart1_input (in place of rx_flood).
  bool usart1_rx_line = false;
  // Each byte the ROM boot loader sends on USART1 (its answers are not console text).
  std::function<void(std::uint8_t)> usart1_loader;
  // The flash's contents before the image (flash_size bytes; empty: erased). The image is
  // written over it as a flash tool would: the pages it covers erased, then programmed.
  std::vector<std::uint8_t> flash;
  // Busy waits proved to change nothing but time are jumped over; false runs every
  // instruction (the reference the skipping must equal).
  bool skip_busy_waits = true;
};

struct FunctionStats {
  std::uint64_t calls = 0;
  std::uint64_t instructions = 0;  // from entry to return, summed over calls
  std::uint64_t cycles = 0;
};

class Board {
 public:
  // Paints SRAM, places the image in erased flash and SRAM (file bytes at the load address,
  // zeros at the run address), maps flash or system memory at 0 as config.boot says, and
  // resets the core from the vector table. Throws std::runtime_error if Unicorn cannot be set
  // up, std::invalid_argument for a segment outside flash and SRAM (load_elf refuses those).
  // Then leaves in the chip what config.left says (std::invalid_argument for a PLL rate the
  // crystal cannot give).
  Board(const Image& image, const BoardConfig& config);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Runs until device time reaches t (or the board stops). Returns running when t was
  // reached; fault or finding when the board stopped, with report() saying why.
  Status run_until(sim::Nanos t);

  sim::Nanos now() const;
  std::uint64_t instructions() const;
  std::uint64_t cycles() const;
  // Of instructions(), those jumped over in busy waits rather than run, and of those, the
  // ones in whole repetitions of a stretch that repeats.
  std::uint64_t skipped_instructions() const;
  std::uint64_t repeated_instructions() const;
  // Deepest stack use seen so far, in bytes below the initial stack pointer (from the
  // painted SRAM).
  std::uint32_t stack_peak() const;
  // Why the board stopped: several lines (the fault or access, PC, LR, SP, last console line).
  const std::string& report() const;
  // The last complete USART1 line.
  const std::string& last_console_line() const;

  // Counts calls of the function at address (Thumb bit ignored): instructions and cycles
  // from its first instruction to the return to its caller.
  void profile_function(std::uint32_t address);
  const FunctionStats& function_stats() const;

  // Records the end-of-run summary in the event log (device time, instructions, cycles,
  // stack peak) and flushes the unfinished console line.
  void finish();

  // What a debugger may do to the board (see emu/debug_access.h).
  DebugAccess& debug();

  // Bytes arriving on USART1's RX line (with BoardConfig::usart1_rx_line): each takes a
  // character time at baud, back to back, the first no sooner than now.
  void usart1_input(const std::uint8_t* bytes, std::size_t count, std::uint32_t baud);
  // Bytes given to usart1_input that have not arrived yet.
  std::size_t usart1_pending() const;
  // The ROM boot loader waits for a byte with nothing else to do: time runs on for nothing.
  bool waiting_for_input() const;
  // As run_until, but returns as soon as the ROM boot loader waits for a byte.
  Status run_until_waiting(sim::Nanos t);
  // USART1's setting now (false while it is not set up): the rate, and even parity or none.
  bool usart1_setting(std::uint32_t& baud, bool& parity) const;
  // The flash's 512 KiB as they are now.
  std::vector<std::uint8_t> flash() const;

 private:
  std::unique_ptr<Machine> m_;
  std::unique_ptr<DebugAccess> debug_;
};

}  // namespace emu
