/*
 * Carries a debugger's byte stream between a TCP socket and the target. After listen() succeeds,
 * poll() accepts a connection or reads bytes, which reader_ cuts into items for handle(). Packets
 * go to session_, whose replies are framed and sent back. A request that lets the target run gets
 * no immediate reply: waiting_ records the debt until an interrupt or report_stop() pays it, or
 * the connection is dropped.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace gdb {
namespace {

constexpr int send_timeout_ms = 5000;  // a debugger that reads nothing for this long is dropped

// Reads errno when called, so it must run before another call changes it; drop_client()'s callers
// build their text first, ahead of its close().
std::string errno_text() { return std::generic_category().message(errno); }

}  // namespace

Server::Server(Target& target, Log log) : target_(target), log_(std::move(log)) {}

Server::~Server() {
  if (client_ >= 0) close(client_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool Server::listen(std::uint16_t port, std::string& error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = "cannot open a socket for the debugger: " + errno_text();
    return false;
  }
  const int on = 1;
  // Lets a restarted run bind the same port while old connections linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error =
        "cannot listen for a debugger on 127.0.0.1:" + std::to_string(port) + ": " + errno_text();
    return false;
  }
  if (::listen(listen_fd_, 2) != 0) {
    error = "cannot listen for a debugger: " + errno_text();
    return false;
  }
  // For port 0 the kernel chose the number in bind(), so it is read back here for port().
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void Server::poll(int timeout_ms) {
  std::array<pollfd, 2> fds{};
  fds[0] = {listen_fd_, POLLIN, 0};
  fds[1] = {client_, POLLIN, 0};
  const int n = ::poll(fds.data(), client_ >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) accept_client();
  // A client accepted just above is not in fds, whose slot still holds -1, so it waits for the
  // next poll(). Testing for any revents also sends hang-ups and errors to recv(), which tells
  // them apart.
  if (client_ >= 0 && fds[1].fd == client_ && fds[1].revents != 0) read_client();
}

void Server::accept_client() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Accepting before refusing empties the queue; a connection left there would keep listen_fd_
  // readable and end each later poll() at once.
  if (client_ >= 0) {
    log_("a second debugger tried to attach and was turned away: one is attached already");
    const std::string refusal = frame("E.a debugger is attached to this board already");
    // A best effort on a fresh socket: the message fits its send buffer.
    static_cast<void>(send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
    close(fd);
    return;
  }
  const int on = 1;
  // An ack and its reply are separate small sends; Nagle's algorithm could hold the second until
  // the peer acknowledges the first.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Non-blocking, so that read_client() can drain until EAGAIN and send_raw() can bound its wait.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  client_ = fd;
  session_ = std::make_unique<Session>(target_);
  reader_ = PacketReader(packet_size);
  last_sent_.clear();
  waiting_ = false;
  target_.halt();
  log_("debugger attached; the board is halted");
}

void Server::drop_client(const std::string& why) {
  if (client_ < 0) return;
  close(client_);
  client_ = -1;
  session_.reset();
  waiting_ = false;
  // Points go before the target resumes, or it could stop at one with no debugger to continue it.
  target_.remove_all_points();
  target_.resume(false);
  log_(why);
}

void Server::read_client() {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    const ssize_t n = recv(client_, buf.data(), buf.size(), 0);
    if (n == 0) {
      drop_client("debugger connection closed; its breakpoints are removed and the board runs on");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      drop_client("debugger connection lost (" + errno_text() +
                  "); its breakpoints are removed and the board runs on");
      return;
    }
    reader_.feed(buf.data(), static_cast<std::size_t>(n));
    // A full buffer may mean more is queued: after exactly 4096 bytes another recv() is tried, and
    // EAGAIN ends the loop.
    if (static_cast<std::size_t>(n) < buf.size()) break;
  }
  // Handling an item can drop the client, so client_ is tested again before each one.
  while (client_ >= 0) {
    const auto item = reader_.next();
    if (!item) break;
    handle(*item);
  }
}

void Server::handle(const Incoming& item) {
  const bool acks = !session_->no_ack();
  switch (item.kind) {
    case Incoming::Kind::packet: {
      if (acks) send_raw("+");
      const bool was_no_ack = session_->no_ack();
      const Session::Reply reply = session_->handle(item.payload);
      if (reply.send) {
        // The reply to QStartNoAckMode is the last one acknowledged.
        if (!was_no_ack && session_->no_ack()) last_sent_.clear();
        send_packet(reply.data);
      } else if (!reply.detach) {
        waiting_ = true;
      }
      if (reply.detach) {
        // A kill also resumes the target through drop_client(); ending the run is left to the
        // owner, through kill_requested().
        if (item.payload[0] == 'k') kill_ = true;
        drop_client(item.payload[0] == 'k' ? "debugger asked to end the run"
                                           : "debugger detached; the board runs on");
      }
      break;
    }
    case Incoming::Kind::interrupt:
      // Clearing waiting_ keeps a later report_stop() from answering the same resume twice. An
      // interrupt with no reply owed is ignored.
      if (waiting_) {
        target_.halt();
        waiting_ = false;
        send_packet(Session::stop_reply(Stop{}));
      }
      break;
    case Incoming::Kind::ack:
      break;
    case Incoming::Kind::nack:
      if (!last_sent_.empty()) send_raw(last_sent_);
      break;
    case Incoming::Kind::bad_checksum:
      log_("debugger packet with a bad checksum: asked for it again");
      if (acks) send_raw("-");
      break;
    case Incoming::Kind::truncated:
      log_("debugger packet cut off by the next one: dropped");
      if (acks) send_raw("-");
      break;
    case Incoming::Kind::overlong:
      log_("debugger packet longer than " + std::to_string(packet_size) + " bytes: dropped");
      // Acknowledged rather than refused, since a "-" would only bring the same overlong packet
      // again.
      if (acks) send_raw("+");
      send_packet("E.packet longer than " + std::to_string(packet_size) + " bytes");
      break;
    case Incoming::Kind::junk:
      log_(item.payload + " bytes from the debugger outside any packet: ignored");
      break;
  }
}

void Server::send_packet(std::string_view data) {
  const std::string framed = frame(data);
  if (session_ != nullptr && !session_->no_ack()) last_sent_ = framed;
  send_raw(framed);
}

// Loops over partial sends: if 600 of 1000 bytes are taken, the next send starts at offset 600
// with 400 left. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
void Server::send_raw(std::string_view bytes) {
  std::size_t done = 0;
  while (client_ >= 0 && done < bytes.size()) {
    // cppcheck-suppress invalidLifetime ; bytes views the caller's string, alive for the call
    const ssize_t n = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{client_, POLLOUT, 0};
      // The limit applies to each stall, not the whole message; progress starts it afresh.
      if (::poll(&p, 1, send_timeout_ms) > 0) continue;
      drop_client("debugger reads nothing: connection dropped");
      return;
    }
    drop_client("debugger connection lost (" + errno_text() +
                "); its breakpoints are removed and the board runs on");
    return;
  }
}

void Server::report_stop(const Stop& stop) {
  if (client_ < 0 || !waiting_) return;
  waiting_ = false;
  send_packet(Session::stop_reply(stop));
}

}  // namespace gdb
