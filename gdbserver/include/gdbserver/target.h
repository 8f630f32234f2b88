// What the protocol needs from the board it debugs. The server never sees more of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gdb {

// The registers in the order of the target description: r0-r12, sp, lr, pc, xpsr, then
// msp, psp, primask, basepri, faultmask, control. All 32 bits wide.
inline constexpr int register_count = 23;

enum class WatchKind : std::uint8_t { write, read, access };

// Why a resumed target stopped.
struct Stop {
  enum class Why : std::uint8_t {
    halted,      // the debugger asked (Ctrl-C)
    breakpoint,  // about to run a breakpoint's instruction
    step,        // one instruction done
    watchpoint,  // an access to a watched range just completed (data_address)
    fault,       // the core faulted; it stays stopped
    exited,      // the run reached its end (exit_code)
  };
  Why why = Why::halted;
  WatchKind kind = WatchKind::write;
  std::uint32_t data_address = 0;
  int exit_code = 0;
};

// A request the target may refuse answers with an empty text when done, else why not: one
// line for the debugger's user, which goes back as an `E.message` reply.
using Refusal = std::string;

class Target {
 public:
  virtual ~Target() = default;

  virtual std::uint32_t read_register(int n) = 0;
  virtual Refusal write_register(int n, std::uint32_t value) = 0;
  // Reads as many bytes as are readable from address on; returns that count, and when it is
  // short of size, why the next byte is not (in why). A debugger read changes nothing the
  // program could see.
  virtual std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size,
                                  std::string& why) = 0;
  virtual Refusal write_memory(std::uint32_t address, const std::uint8_t* data,
                               std::size_t size) = 0;

  virtual Refusal insert_breakpoint(std::uint32_t address) = 0;
  virtual Refusal remove_breakpoint(std::uint32_t address) = 0;
  virtual Refusal insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t size) = 0;
  virtual Refusal remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t size) = 0;
  virtual void remove_all_points() = 0;

  // Stops the target where it is (it runs only while resumed).
  virtual void halt() = 0;
  // Lets it run (step: one instruction); the owner of the target reports the stop to the
  // server.
  virtual void resume(bool step) = 0;

  // A `monitor` command; returns the text to show (ending in a newline).
  virtual std::string monitor(std::string_view command) = 0;
};

}  // namespace gdb
