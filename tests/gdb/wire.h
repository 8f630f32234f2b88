// A debugger's connection at the level of its socket, against a baro-emu process: raw bytes
// out, framed replies in, and the ways a connection ends (close, reset, half-close). The
// framing here is written from the protocol's description, apart from the server's.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace wire {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "$data#ss" with ss the sum of the data's bytes modulo 256 (the data holds no '$', '#', '}').
inline std::string packet(const std::string& data) {
  unsigned sum = 0;
  for (const char c : data) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + data + tail;
}

inline std::string to_hex(const std::string& text) {
  std::string out;
  char two[3];
  for (const char c : text) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // All of bytes, or false when the server is gone.
  bool send_bytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The data of the next reply packet (acknowledgements skipped, checksum checked), within
  // the wait; empty optional for none or a connection ended.
  std::optional<std::string> reply(std::chrono::milliseconds wait = 10s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const std::size_t open = in_.find('$');
      const std::size_t hash = open == std::string::npos ? open : in_.find('#', open);
      if (hash != std::string::npos && hash + 2 < in_.size()) {
        const std::string data = in_.substr(open + 1, hash - open - 1);
        const std::string sum = in_.substr(hash + 1, 2);
        in_.erase(0, hash + 3);
        if (packet(data).substr(data.size() + 2) != sum) return "<bad checksum " + sum + ">";
        return data;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !take(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // Sends a packet and waits for its reply.
  std::optional<std::string> ask(const std::string& data, std::chrono::milliseconds wait = 10s) {
    if (!send_bytes(packet(data))) return std::nullopt;
    return reply(wait);
  }

  // A monitor command's text.
  std::string monitor(const std::string& command) {
    const auto r = ask("qRcmd," + to_hex(command));
    return r ? from_hex(*r) : "<no reply>";
  }

  // Bytes that arrive within the wait (or until the connection ends), kept for reply().
  bool take(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::string& pending() { return in_; }

  // Whether the server closed this connection within the wait.
  bool closed_by_server(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // A close with a reset (RST) instead of the orderly end.
  void reset() {
    const linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }
  void end() {
    close(fd_);
    fd_ = -1;
  }
  void half_close() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// baro-emu with its debugger server on a free port, the board running (not waiting).
class Emu {
 public:
  // env: NAME=VALUE settings for the emulator alone.
  explicit Emu(const std::string& tag, std::vector<std::string> args = {},
               const std::vector<std::string>& env = {}) {
    err_ = proc::scratch(tag + ".err");
    out_ = proc::scratch(tag + ".out");
    std::vector<std::string> all{"--gdb", "0"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(BARO_FIRMWARE_DEBUG_ELF);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const std::string& e : env) {
      const std::string name = e.substr(0, e.find('='));
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    }
    child_ = proc::start(BARO_EMU, all, nullptr, &out_, &err_);
    for (const auto& [name, old] : saved) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    static const std::regex said("debugger port 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 400 && port_ < 0; ++i) {
      std::smatch m;
      const std::string text = proc::slurp(err_);
      if (std::regex_search(text, m, said)) port_ = std::stoi(m[1]);
      if (port_ < 0) std::this_thread::sleep_for(25ms);
    }
  }
  ~Emu() {
    if (child_.pid > 0 && !finished_) {
      kill(child_.pid, SIGKILL);
      waitpid(child_.pid, nullptr, 0);
    }
  }
  Emu(const Emu&) = delete;
  Emu& operator=(const Emu&) = delete;

  int port() const { return port_; }
  std::string err() const { return proc::slurp(err_); }
  std::string out() const { return proc::slurp(out_); }

  bool running() {
    int status = 0;
    return child_.pid > 0 && waitpid(child_.pid, &status, WNOHANG) == 0;
  }

  // Resident memory, in kB.
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(child_.pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // Ends the run from a debugger (kill) and waits for the exit status (-1: it did not end).
  int end_run() {
    {
      Client c(port_);
      c.send_bytes(packet("k"));
      c.closed_by_server(10s);
    }
    for (int i = 0; i < 100; ++i) {
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (info.si_pid != 0) break;
      std::this_thread::sleep_for(100ms);
    }
    kill(child_.pid, SIGKILL);
    finished_ = true;
    return proc::finish(child_).status;
  }

 private:
  proc::Child child_;
  fs::path err_, out_;
  int port_ = -1;
  bool finished_ = false;
};

// The device time `monitor time` says, in seconds.
inline double device_time(Client& c) {
  const std::string text = c.monitor("time");
  std::smatch m;
  static const std::regex time("device time ([0-9.]+) s");
  return std::regex_search(text, m, time) ? std::stod(m[1]) : -1;
}

// What the sanitizers said, if anything.
inline bool sanitizer_quiet(const std::string& err) {
  return err.find("AddressSanitizer") == std::string::npos &&
         err.find("runtime error") == std::string::npos &&
         err.find("LeakSanitizer") == std::string::npos;
}

}  // namespace wire
