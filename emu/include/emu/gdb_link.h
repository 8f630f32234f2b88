// The emulated board as a debugger's target: the protocol's Target on the board's debug
// access, the board's monitor commands, and the server beside a run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/runner.h"
#include "gdbserver/server.h"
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

// The debugger as a participant of a run: a GDB server on the loopback interface beside the
// board. Its halts hold the board; its kill ends the run; a board that stopped for good stays
// there for the debugger to look at until it leaves.
class DebugPort final : public Participant {
 public:
  // Unpaced, the longest stretch of device time between two polls: how soon the board sees
  // the debugger's interrupt.
  static constexpr sim::Nanos poll_ns = 10 * sim::ns_per_ms;

  // Messages for the user (connections, bad packets), one line each, without its ending.
  // wait: halted at the reset vector until a debugger attaches.
  DebugPort(Board& board, bool wait, gdb::Server::Log log)
      : link_(board, wait), server_(link_, std::move(log)) {}

  // Listens on 127.0.0.1 at port (0: any free port). False, with one line in error, when it
  // cannot.
  bool listen(std::uint16_t port, std::string& error) { return server_.listen(port, error); }
  std::uint16_t port() const { return server_.port(); }

  bool poll(int wait_ms) override;
  bool listens() const override { return true; }
  void ran(Status status) override;
  sim::Nanos next_poll(sim::Nanos now) const override {
    return sim::forever - now > poll_ns ? now + poll_ns : sim::forever;
  }
  bool holds() const override { return link_.halted(); }
  bool ends_run() const override { return server_.kill_requested(); }
  void ended(Status status, bool reached_end) override;
  bool lingers() const override { return stopped_for_good_ && server_.attached(); }

 private:
  GdbLink link_;
  gdb::Server server_;
  bool stopped_for_good_ = false;
};

}  // namespace emu
