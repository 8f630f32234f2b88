// A GDB remote serial protocol server on the loopback interface: one debugger at a time, the
// target behind the Target interface. Event driven: the owner calls poll() between slices of
// running and report_stop() when a resumed target stops. Nothing a client does (resets,
// silence, floods, reconnects) blocks the owner for long or takes it down: replies wait in a
// bounded queue, input is taken a bounded amount a poll, and a client gone is noticed before
// a new one is judged a second debugger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gdbserver/packet.h"
#include "gdbserver/session.h"
#include "gdbserver/target.h"

namespace gdb {

class Server {
 public:
  // Messages for the user (one line each, no newline): connections, bad packets.
  using Log = std::function<void(std::string_view)>;

  // Bytes of the debugger's input taken in one poll(): a flood waits in the socket, the
  // board runs between polls.
  static constexpr std::size_t input_per_poll = 4096;
  // Replies queued for a debugger that reads nothing: beyond this, or with nothing taken for
  // stall_limit, it is dropped. Its packets wait (in the socket) while a quarter of this does.
  static constexpr std::size_t output_limit = 1 << 20;
  static constexpr std::chrono::milliseconds stall_limit{5000};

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
  void accept_clients();
  bool client_alive();
  void adopt(int fd);
  void refuse(int fd);
  void settle_arrivals();
  void reap_refused();
  void read_client(std::size_t budget);
  void handle_items();
  bool room() const { return out_.size() < output_limit / 4; }
  void handle(const Incoming& item);
  void send_raw(std::string_view bytes);
  void send_packet(std::string_view data);
  void flush();
  void drop_client(const std::string& why);
  void note(const std::string& line);

  Target& target_;
  Log log_;
  int listen_fd_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  // Lives until the next debugger attaches, so that nothing handling a packet of a client
  // dropped meanwhile is left without it.
  std::unique_ptr<Session> session_;
  // New connections that came while a debugger seemed attached: each waits a moment for that
  // one's close (a disconnect and a reconnect at once), then is turned away.
  struct Arrival {
    int fd;
    std::chrono::steady_clock::time_point until;
    bool answered = false;  // a refused one: its first packet got the refusal
  };
  std::vector<Arrival> arrivals_;
  // Connections turned away: the refusal goes out at once and again as the reply to their
  // first packet (gdb drops what comes before it asks), then their end; their input is taken
  // and dropped meanwhile, so that a close with input unread (a reset) does not overtake it.
  std::vector<Arrival> refused_;
  PacketReader reader_{packet_size};
  std::string last_sent_;
  std::string out_;  // replies not yet taken by the debugger
  std::chrono::steady_clock::time_point stalled_since_;
  bool waiting_ = false;
  bool kill_ = false;
  // Messages about bad input, at most a burst a second; the rest counted.
  std::chrono::steady_clock::time_point notes_since_;
  int notes_ = 0;
  int notes_held_ = 0;
};

}  // namespace gdb
