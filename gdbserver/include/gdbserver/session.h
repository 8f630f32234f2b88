// The commands of the GDB remote serial protocol against a Target: one packet's data in, the
// reply's data out. No sockets: the server frames and sends what this returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gdbserver/target.h"

namespace gdb {

// The packet size offered to the debugger (the data of one packet, in bytes).
inline constexpr std::size_t packet_size = 4096;

// The target description: an M-profile core and its system registers.
std::string_view target_xml();

class Session {
 public:
  explicit Session(Target& target) : target_(target) {}

  struct Reply {
    std::string data;      // the reply's data (may be empty: "not supported")
    bool send = true;      // false: nothing now, the target runs; the stop reply comes later
    bool detach = false;   // the debugger leaves after this reply
    bool stopped = false;  // the target was running and is stopped: this reply reports it
  };
  Reply handle(std::string_view packet);

  // The stop reply for a resumed target that stopped.
  static std::string stop_reply(const Stop& stop);
  // Whether the debugger switched acknowledgements off (QStartNoAckMode).
  bool no_ack() const { return no_ack_; }
  // Why the last request refused was (empty: none was). gdb 13 shows its own words for a
  // refused breakpoint, watchpoint or memory access; `monitor why` shows these.
  const std::string& last_refusal() const { return last_refusal_; }
  // The refusal of the packet handled last, if it was refused (empty otherwise).
  const std::string& refused_now() const { return refused_now_; }

 private:
  Reply dispatch(std::string_view packet);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string point(std::string_view args, bool insert);
  std::string query(std::string_view packet);
  Reply resume(std::string_view packet);
  Reply vcont(std::string_view args);

  Target& target_;
  bool no_ack_ = false;
  std::string last_refusal_;
  std::string refused_now_;
};

}  // namespace gdb
