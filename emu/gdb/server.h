// A GDB remote serial protocol server on the loopback interface: one debugger at a time, the
// target behind the Target interface. Event driven: the owner calls poll() between slices of
// running and report_stop() when a resumed target stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packet.h"
#include "session.h"
#include "target.h"

namespace gdb {

class Server {
 public:
  // Messages for the user (one line each, no newline): connections, bad packets.
  using Log = std::function<void(std::string_view)>;

  Server(Target& target, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 (never another address) at port; 0 picks a free port. False, with
  // one line in error, when it cannot.
  bool listen(std::uint16_t port, std::string& error);
  std::uint16_t port() const { return port_; }

  // Waits up to timeout_ms for a connection or bytes from the debugger, and handles them.
  void poll(int timeout_ms);

  bool attached() const { return client_ >= 0; }
  // The debugger let the target run and waits for it to stop.
  bool waiting_for_stop() const { return waiting_; }
  // The resumed target stopped (or the run ended): tells the debugger.
  void report_stop(const Stop& stop);
  // The debugger asked to end the run (kill).
  bool kill_requested() const { return kill_; }

 private:
  void accept_client();
  void read_client();
  void handle(const Incoming& item);
  void send_raw(std::string_view bytes);
  void send_packet(std::string_view data);
  void drop_client(const std::string& why);

  Target& target_;
  Log log_;
  int listen_fd_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<Session> session_;
  PacketReader reader_{packet_size};
  std::string last_sent_;
  bool waiting_ = false;
  bool kill_ = false;
};

}  // namespace gdb
