/*
 * Serves one debugger over non-blocking sockets, with poll() as the hub: it handles waiting
 * packets, sends queued replies, reads input, then deals with newcomers. Bytes pass from recv
 * through reader_ and handle() to the session, and replies go through send_raw() into out_ and out
 * by flush(). Sending or reading can end in drop_client(), which sets client_ to -1, so callers
 * test client_ again after such calls. waiting_ holds from a resume until its stop is reported,
 * which keeps it to one stop reply a resume. listen() has to succeed before poll() is of use.
 */
#include "gdbserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace gdb {
namespace {

using clock = std::chrono::steady_clock;

// How long a new connection waits for the attached one's close to show, when that one seems
// alive: a debugger that disconnects and reconnects at once has its close in flight.
constexpr int close_grace_ms = 50;
constexpr int accepts_per_poll = 8;
// Bounds arrivals_ and refused_ separately, and with them the descriptors that waiting connections
// can hold.
constexpr std::size_t max_arrivals = 16;
constexpr int refusal_linger_ms = 500;
constexpr std::string_view refusal_text = "E.a debugger is attached to this board already";
constexpr int notes_per_second = 20;

// Call it before anything else can change errno.
std::string errno_text() { return std::generic_category().message(errno); }

// The end of each message about a debugger gone.
std::string points_gone(const std::string& what) {
  return what + "; its breakpoints are removed and the board runs on";
}

}  // namespace

Server::Server(Target& target, Log log) : target_(target), log_(std::move(log)) {}

// Only descriptors are closed; the target is neither resumed nor cleared of its breakpoints here.
Server::~Server() {
  for (const Arrival& a : arrivals_) close(a.fd);
  for (const Arrival& r : refused_) close(r.fd);
  if (client_ >= 0) close(client_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool Server::listen(std::uint16_t port, std::string& error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    error = "cannot open a socket for the debugger: " + errno_text();
    return false;
  }
  const int on = 1;
  // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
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
  if (::listen(listen_fd_, 16) != 0) {
    error = "cannot listen for a debugger: " + errno_text();
    return false;
  }
  // With port 0 the system picked the number, so it is read back from the socket.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void Server::poll(int timeout_ms) {
  std::array<pollfd, 2> fds{};
  fds[0] = {listen_fd_, POLLIN, 0};
  // Input is left in the socket while replies pile up or packets wait: the debugger reads
  // its replies first.
  if (client_ >= 0) handle_items();
  // Fixed before the wait: the branches below must know whether POLLIN was asked for, even if
  // flush() makes room meanwhile.
  const bool take_input = client_ >= 0 && room() && !reader_.ready();
  // POLLOUT is asked for only with replies queued; an idle socket is nearly always writable and
  // would end each wait at once.
  fds[1] = {client_, static_cast<short>((take_input ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT)),
            0};
  // Arrivals and refused connections are not in the poll set, so their deadlines and closes are
  // looked at by waking every 5 ms or sooner.
  if (!arrivals_.empty() || !refused_.empty()) timeout_ms = std::min(timeout_ms, 5);
  const int n = ::poll(fds.data(), client_ >= 0 ? 2 : 1, timeout_ms);
  if (n > 0 && client_ >= 0 && fds[1].fd == client_) {
    if ((fds[1].revents & POLLOUT) != 0) flush();
    if (client_ >= 0 && take_input && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      read_client(input_per_poll);
    } else if (client_ >= 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) {
      drop_client(points_gone("debugger connection lost"));
    }
  }
  // Comes after the client's own events, so that a close already seen frees the place for the
  // newcomer.
  if (n > 0 && (fds[0].revents & POLLIN) != 0) accept_clients();
  settle_arrivals();
  reap_refused();
  // stalled_since_ moves with each successful send, so a slow reader that still takes bytes is
  // kept.
  if (client_ >= 0 && !out_.empty() && clock::now() - stalled_since_ > stall_limit) {
    drop_client(points_gone("debugger took none of its replies for " +
                            std::to_string(stall_limit.count() / 1000) + " s: connection dropped"));
  }
}

namespace {

// The events on fd now: POLLIN, and POLLRDHUP once the peer's end has come.
short events(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 ? p.revents : static_cast<short>(0);
}

}  // namespace

// Whether the attached debugger is still there: what it sent last is handled, and its close
// or reset, if it came, is noticed.
bool Server::client_alive() {
  // At most 64 rounds of 4096 bytes, 256 KiB, so a flooding client cannot hold the loop. An end of
  // stream also shows as POLLIN, and read_client() then drops the client.
  for (int i = 0; i < 64 && client_ >= 0 && (events(client_) & POLLIN) != 0; ++i) {
    // read_client() takes nothing while items wait, so they are handled first. Without room for
    // replies, the rounds run out with no progress and the check below decides.
    if (reader_.ready()) handle_items();
    read_client(input_per_poll);
  }
  // Gone, though its last packets wait for room that its reads would have made.
  if (client_ >= 0 && (events(client_) & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    drop_client(points_gone("debugger connection closed"));
  }
  return client_ >= 0;
}

void Server::accept_clients() {
  // Connections beyond this many stay in the listen backlog for the next poll().
  for (int i = 0; i < accepts_per_poll; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!client_alive()) {
      adopt(fd);
    } else if (arrivals_.size() < max_arrivals) {
      arrivals_.push_back({fd, clock::now() + std::chrono::milliseconds(close_grace_ms)});
    } else {
      refuse(fd);
    }
  }
}

// All arrivals get the same grace, so the front one expires first and the loop can stop at the
// first that still has time. Once one is adopted, the others wait on against the new client.
void Server::settle_arrivals() {
  while (!arrivals_.empty()) {
    // A copy, as the erase below would leave a reference pointing at another element.
    const Arrival first = arrivals_.front();
    if ((events(first.fd) & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      arrivals_.erase(arrivals_.begin());  // gone before its turn
      close(first.fd);
    } else if (!client_alive()) {
      arrivals_.erase(arrivals_.begin());
      adopt(first.fd);
    } else if (clock::now() >= first.until) {
      arrivals_.erase(arrivals_.begin());
      refuse(first.fd);
    } else {
      return;
    }
  }
}

void Server::refuse(int fd) {
  note("a second debugger tried to attach and was turned away: one is attached already");
  const std::string refusal = frame(refusal_text);
  // A best effort on a fresh socket: the message fits its send buffer.
  static_cast<void>(send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  if (refused_.size() < max_arrivals) {
    refused_.push_back({fd, clock::now() + std::chrono::milliseconds(refusal_linger_ms)});
  } else {
    close(fd);
  }
}

void Server::reap_refused() {
  const auto now = clock::now();
  std::erase_if(refused_, [now](Arrival& r) {
    std::array<char, 512> buf;
    ssize_t n = 0;
    while ((n = recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      // A '#' marks the end of the peer's first packet, the point at which it listens for a reply.
      if (!r.answered && std::string_view(buf.data(), static_cast<std::size_t>(n)).find('#') !=
                             std::string_view::npos) {
        const std::string reply = "+" + frame(refusal_text);
        static_cast<void>(send(r.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
        // Closes only the sending side: the peer sees the end after the refusal, while its input
        // is still read and dropped here.
        shutdown(r.fd, SHUT_WR);
        r.answered = true;
      }
    }
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (gone || now >= r.until) close(r.fd);
    return gone || now >= r.until;
  });
}

// Both callers come here only after client_alive() returned false, so no open client_ is
// overwritten.
void Server::adopt(int fd) {
  const int on = 1;
  // Small replies go out at once instead of waiting for earlier ones to be acknowledged by TCP.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  client_ = fd;
  // A new session starts with acknowledgements on, and the new reader forgets any half packet of
  // the previous client.
  session_ = std::make_unique<Session>(target_);
  reader_ = PacketReader(packet_size);
  last_sent_.clear();
  out_.clear();
  waiting_ = false;
  target_.halt();
  log_("debugger attached; the board is halted");
}

// Does nothing without a client, so a caller may drop one that a failed send has dropped already.
// session_ is left in place, as handle() may still be using it.
void Server::drop_client(const std::string& why) {
  if (client_ < 0) return;
  // The last replies (a detach's OK) as far as the socket takes them at once.
  if (!out_.empty()) {
    static_cast<void>(send(client_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  }
  close(client_);
  client_ = -1;
  out_.clear();
  waiting_ = false;
  // Points go before the resume; otherwise the board could stop at one with no debugger there to
  // continue it.
  target_.remove_all_points();
  target_.resume(false);
  log_(why);
}

void Server::read_client(std::size_t budget) {
  if (reader_.ready()) return;  // what was read is not handled yet
  std::array<std::uint8_t, 4096> buf;
  std::size_t taken = 0;
  do {
    // The size is never 0, because the loop goes on only while taken < budget; a zero-size recv
    // would return 0 and look like a close.
    const ssize_t n = recv(client_, buf.data(), std::min(buf.size(), budget - taken), 0);
    if (n == 0) {
      drop_client(points_gone("debugger connection closed"));
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      drop_client(points_gone("debugger connection lost (" + errno_text() + ")"));
      return;
    }
    reader_.feed(buf.data(), static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
    // Handled after each chunk; if items remain for lack of room, the loop condition ends the
    // reading.
    handle_items();
  } while (client_ >= 0 && taken < budget && !reader_.ready());
}

// The packets read, while there is room for their replies.
void Server::handle_items() {
  // room() means fewer than 262144 bytes queued, a quarter of output_limit. It is tested before
  // each item, since one reply can use it up.
  while (client_ >= 0 && room()) {
    const auto item = reader_.next();
    if (!item) break;
    handle(*item);
  }
}

void Server::handle(const Incoming& item) {
  const bool acks = !session_->no_ack();
  switch (item.kind) {
    case Incoming::Kind::packet: {
      // The acknowledgement precedes the reply, and sending it may already lose the client.
      if (acks) send_raw("+");
      if (client_ < 0) return;
      const bool was_no_ack = session_->no_ack();
      const Session::Reply reply = session_->handle(item.payload);
      if (reply.stopped) waiting_ = false;
      // Failed reads are not told: gdb reads past what is there as it unwinds.
      if (!session_->refused_now().empty() && item.payload[0] != 'm') {
        note("refused " + session_->refused_now());
      }
      if (reply.send) {
        // The reply to QStartNoAckMode is the last one acknowledged.
        if (!was_no_ack && session_->no_ack()) last_sent_.clear();
        send_packet(reply.data);
      } else if (!reply.detach) {
        waiting_ = true;
      }
      // Comes after the send, so a reply to a detach is queued before the connection closes.
      if (reply.detach) {
        if (item.payload[0] == 'k') kill_ = true;
        drop_client(item.payload[0] == 'k' ? "debugger asked to end the run"
                                           : "debugger detached; the board runs on");
      }
      break;
    }
    case Incoming::Kind::interrupt:
      // An interrupt while the target is stopped is ignored. Clearing waiting_ makes report_stop()
      // ignore the same halt if the owner reports it too.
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
      note("debugger packet with a bad checksum: asked for it again");
      if (acks) send_raw("-");
      break;
    case Incoming::Kind::truncated:
      note("debugger packet cut off by the next one: dropped");
      if (acks) send_raw("-");
      break;
    case Incoming::Kind::overlong:
      note("debugger packet longer than " + std::to_string(packet_size) + " bytes: dropped");
      // Acknowledged with '+', not '-': a '-' would bring the same overlong packet again.
      if (acks) send_raw("+");
      send_packet("E.packet longer than " + std::to_string(packet_size) + " bytes");
      break;
    case Incoming::Kind::junk:
      note(item.payload + " bytes from the debugger outside any packet: ignored");
      break;
  }
}

// With 50 messages in one second, 20 are logged and 30 counted; the count is logged when the next
// message comes after that second.
void Server::note(const std::string& line) {
  const auto now = clock::now();
  if (now - notes_since_ >= std::chrono::seconds(1)) {
    if (notes_held_ > 0) {
      log_(std::to_string(notes_held_) + " more messages like these in the last second: left out");
    }
    notes_since_ = now;
    notes_ = notes_held_ = 0;
  }
  if (notes_ < notes_per_second) {
    ++notes_;
    log_(line);
  } else {
    ++notes_held_;
  }
}

void Server::send_packet(std::string_view data) {
  const std::string framed = frame(data);
  // Kept for a '-' from the debugger. Bare '+' and '-' go through send_raw() and never replace it.
  if (session_ != nullptr && !session_->no_ack()) last_sent_ = framed;
  send_raw(framed);
}

void Server::send_raw(std::string_view bytes) {
  if (client_ < 0) return;
  // The stall clock starts when the queue stops being empty, so quiet time before a reply does not
  // count.
  if (out_.empty()) stalled_since_ = clock::now();
  out_.append(bytes);
  flush();
  if (client_ >= 0 && out_.size() > output_limit) {
    drop_client(points_gone("debugger reads none of its replies (" + std::to_string(out_.size()) +
                            " bytes waiting): connection dropped"));
  }
}

void Server::flush() {
  std::size_t done = 0;
  while (client_ >= 0 && done < out_.size()) {
    const ssize_t n = send(client_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      stalled_since_ = clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Emptied first, so that drop_client() does not try to send on the broken connection.
    out_.clear();
    drop_client(points_gone("debugger connection lost (" + errno_text() + ")"));
    return;
  }
  // Sent bytes are removed in one go; the rest waits for POLLOUT in a later poll().
  if (client_ >= 0) out_.erase(0, done);
}

void Server::report_stop(const Stop& stop) {
  // Stops that nobody waits for are discarded, so the owner may report one with no debugger
  // attached.
  if (client_ < 0 || !waiting_) return;
  waiting_ = false;
  send_packet(Session::stop_reply(stop));
}

}  // namespace gdb
