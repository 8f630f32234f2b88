// Fuzz target: the debugger server on real loopback sockets, under a sequence of connection
// events that the input spells out: clients connect, send bytes, reset, close, half-close,
// read or never read, while the server polls and its owner reports stops.
//
// Input layout: events, each one byte and its arguments:
//   low 3 bits: what; bits 3-4: which of three client slots.
//   0 connect (a client already in the slot is reset first)
//   1 send: a length byte N, then N bytes (as many as the input has)
//   2 reset (close with RST)   3 close   4 half-close (shutdown of the sending side)
//   5 poll the server 1 to 4 times (the high bits of the byte)
//   6 read what has come on the slot's socket
//   7 the owner reports a stop (the next byte picks its kind)
// Checks, beyond running clean under the sanitizers: after every input, its clients all
// reset, a new client connecting at once is attached and answers '?' with S05, and once it
// resets in turn the server lets it go.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gdb_small_board.h"
#include "gdbserver/server.h"

using fuzzing::SmallBoard;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "gdb_socket_fuzz: %s\n", what.c_str());
  std::abort();
}

struct World {
  SmallBoard board;
  gdb::Server server{board, [](std::string_view) {}};
  World() {
    std::string error;
    if (!server.listen(0, error)) fail("cannot listen: " + error);
  }
};

World& world() {
  static World w;
  return w;
}

// wait: a connect that returns once connected (the server's backlog has room for it).
int connect_client(std::uint16_t port, bool wait = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) fail("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && wait) {
    fail("cannot connect");
  }
  return fd;
}

void reset(int& fd) {
  if (fd < 0) return;
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  fd = -1;
}

std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::array<int, 3> clients{-1, -1, -1};
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t event = data[at++];
    int& fd = clients[(event >> 3) % clients.size()];
    switch (event & 7) {
      case 0:
        reset(fd);
        fd = connect_client(w.server.port());
        break;
      case 1: {
        std::size_t n = 0;
        if (at < size) {
          n = data[at];
          ++at;
          n = std::min(n, size - at);
        }
        if (fd >= 0 && n > 0)
          static_cast<void>(send(fd, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT));
        at += n;
        break;
      }
      case 2:
        reset(fd);
        break;
      case 3:
        if (fd >= 0) close(fd);
        fd = -1;
        break;
      case 4:
        if (fd >= 0) shutdown(fd, SHUT_WR);
        break;
      case 5:
        for (int i = 0; i <= event >> 6; ++i) w.server.poll(0);
        break;
      case 6:
        if (fd >= 0) drain(fd);
        break;
      case 7: {
        gdb::Stop stop;
        const std::uint8_t kind = at < size ? data[at++] : 0;
        stop.why = static_cast<gdb::Stop::Why>(kind % 6);
        stop.data_address = SmallBoard::ram_at + kind;
        w.server.report_stop(stop);
        break;
      }
      default:
        break;
    }
  }
  // Every client gone at once, and a new one straight after: it is served.
  for (int& fd : clients) reset(fd);
  // The backlog is emptied first: a connect with it full would wait for the next try.
  for (int i = 0; i < 4; ++i) w.server.poll(0);
  int fresh = connect_client(w.server.port(), true);
  const std::string ask = "$?#3f";
  if (send(fresh, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    fail("the new client cannot send");
  }
  std::string got;
  for (int i = 0; i < 400 && got.find("$S05#b8") == std::string::npos; ++i) {
    w.server.poll(1);
    got += drain(fresh);
  }
  if (got.find("$S05#b8") == std::string::npos) fail("the new client got '" + got + "' for '?'");
  reset(fresh);
  for (int i = 0; i < 400 && w.server.attached(); ++i) w.server.poll(1);
  if (w.server.attached()) fail("a reset client stays attached");
  return 0;
}
