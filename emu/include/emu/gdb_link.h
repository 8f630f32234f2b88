// The emulated board as a debugger's target: the protocol's Target on the board's debug
// access, and the board's monitor commands.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include "emu/board.h"
#include "emu/debug_access.h"
#include "gdbserver/target.h"
#include "sim/bus.h"

namespace emu {

class GdbLink final : public gdb::Target {
 public:
  GdbLink(Board& board, bool halted) : debug_(board.debug()), halted_(halted) {}

  // The board runs only while not halted.
  bool halted() const { return halted_; }
  // After a run: the stop it ended in early, if any (the board is then halted).
  std::optional<gdb::Stop> take_stop();
  // The board stopped for good (a fault): it stays halted.
  void stopped_for_good() { halted_ = true; }

  std::uint32_t read_register(int n) override { return debug_.reg(n); }
  gdb::Refusal write_register(int n, std::uint32_t value) override;
  std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size,
                          std::string& why) override {
    return debug_.read(address, out, size, &why);
  }
  gdb::Refusal write_memory(std::uint32_t address, const std::uint8_t* data,
                            std::size_t size) override {
    return debug_.write(address, data, size);
  }
  gdb::Refusal insert_breakpoint(std::uint32_t address) override {
    return debug_.add_breakpoint(address);
  }
  gdb::Refusal remove_breakpoint(std::uint32_t address) override {
    return debug_.remove_breakpoint(address);
  }
  gdb::Refusal insert_watchpoint(gdb::WatchKind kind, std::uint32_t address,
                                 std::uint32_t size) override;
  gdb::Refusal remove_watchpoint(gdb::WatchKind kind, std::uint32_t address,
                                 std::uint32_t size) override;
  void remove_all_points() override { debug_.remove_all_points(); }
  void halt() override { halted_ = true; }
  void resume(bool step) override;
  std::string monitor(std::string_view command) override;

 private:
  std::string time() const;
  std::string fault(std::string_view spec);
  std::string bus() const;
  std::string regs(std::string_view name);

  DebugAccess& debug_;
  bool halted_;
};

struct DebugRun {
  std::uint16_t port = 0;  // 0: any free port
  bool wait = false;       // halted at the reset vector until a debugger attaches
  sim::Nanos end = sim::forever;
  bool realtime = false;
  const volatile std::sig_atomic_t* interrupted = nullptr;
};

// Runs the board to run.end with a debugger server beside it. Says the port on stderr.
// Returns the board's status, or nothing (after a message) when the port cannot be opened.
std::optional<Status> run_with_debugger(Board& board, const DebugRun& run);

}  // namespace emu
