// What a debugger may do to the emulated board: halt it between runs, step it, read and write
// its registers and memory (reads never change what the program could see), stop it at
// breakpoints and watchpoints, reset it, and look at its peripherals and its I2C bus. The
// board runs only inside Board::run_until; a run ends early at a breakpoint, a watchpoint or
// the end of a step, and take_event() then says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"

namespace emu {

class Machine;

enum class WatchKind : std::uint8_t { write, read, access };

struct DebugEvent {
  enum class Kind : std::uint8_t { none, breakpoint, step, watchpoint };
  Kind kind = Kind::none;
  WatchKind watch = WatchKind::write;
  std::uint32_t address = 0;  // watchpoint: the data address the access touched
};

struct PeripheralRegister {
  std::string name;
  std::uint32_t address;
  std::uint32_t value;
};

class DebugAccess {
 public:
  // From here on the board keeps its last I2C transactions for recent_bus().
  explicit DebugAccess(Machine& m);

  // The core registers in the order of an M-profile target description.
  // NOLINTNEXTLINE(readability-enum-initial-value,cert-int09-c): the numbers a debugger uses
  enum Register : int {
    r0 = 0,
    r12 = 12,
    sp = 13,
    lr = 14,
    pc = 15,
    xpsr = 16,  // flags, the Thumb bit and the active exception number
    msp,
    psp,
    primask,
    basepri,
    faultmask,
    control,
    register_count
  };
  std::uint32_t reg(int n) const;
  // The exception number in xpsr and its Thumb bit are not written.
  void set_reg(int n, std::uint32_t value);

  // What the CPU reads at each address, in the boot mode the board was started in: flash,
  // what is mapped at 0 (flash, or system memory after the boot loader), system memory, SRAM
  // and the modelled registers. Returns how many bytes from address on could be read; why, if
  // given, says why the next one could not. A read of a register that clears flags when the
  // CPU reads it clears nothing and starts no clearing sequence.
  std::size_t read(std::uint32_t address, std::uint8_t* out, std::size_t size,
                   std::string* why = nullptr);
  // Flash where the CPU sees it (as a probe programs it) and SRAM by byte; registers by whole
  // aligned words (with the effect of a CPU write). Empty when written, else why nothing was
  // (system memory is read-only; no memory; a register the board does not model...).
  std::string write(std::uint32_t address, const std::uint8_t* data, std::size_t size);

  // The break- and watchpoint requests: empty when done, else why not, for the user.
  static constexpr std::size_t max_breakpoints = 64;
  static constexpr std::size_t max_watchpoints = 16;
  std::string add_breakpoint(std::uint32_t address);
  std::string remove_breakpoint(std::uint32_t address);
  // Over SRAM only (the board watches no other memory).
  std::string add_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t size);
  std::string remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t size);
  void remove_all_points();
  // What the memory at an address is, for messages: "SRAM", "flash", "a peripheral
  // register"...
  std::string region(std::uint32_t address) const;

  // Before the next run: step makes it end after one instruction (or at the first instruction
  // of an exception taken before it); both run over a breakpoint at the current instruction.
  void step();
  void resume();
  // Why the last run ended before its time (none: it reached it); clears the reason.
  DebugEvent take_event();

  // A system reset: the core from the vector table, every peripheral, the clocks. SRAM and
  // device time stay.
  void reset();
  // A bus fault from now on (window times are device times).
  void add_fault(const sim::FaultWindow& fault);
  // The last I2C transactions, oldest first, one line each.
  std::vector<std::string> recent_bus() const;
  // A peripheral's registers by its name (any case); empty optional for no such peripheral.
  std::optional<std::vector<PeripheralRegister>> peripheral(std::string_view name);
  std::vector<std::string> peripheral_names() const;

  std::uint64_t cycles() const;
  std::uint64_t instructions() const;
  std::uint64_t now_ns() const;
  std::uint32_t sysclk() const;

 private:
  Machine& m_;
};

}  // namespace emu
