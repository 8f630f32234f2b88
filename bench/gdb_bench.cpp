// gdb-bench: the debugger's figures on the emulated board, as a debugger sees them over the
// protocol: the round trip of a continue to a breakpoint hit in the next cycle, of a single
// step and of a memory read, and free-running speed with two breakpoints and a write
// watchpoint set (none of them hit) against none; and the server's resident memory over many
// connections and point changes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/elf_image.h"
#include "gdbserver/packet.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "gdb-bench: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// baro-emu --gdb 0 --gdb-wait on the image, and a protocol client on its port.
class Board {
 public:
  Board(const std::string& emu, const std::string& image, double seconds) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) fail("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> args{
        emu, "--gdb", "0", "--gdb-wait", "--seconds", std::to_string(seconds), image};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, emu.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      fail("cannot start " + emu);
    posix_spawn_file_actions_destroy(&actions);
    close(err_pipe[1]);
    // The port line (bounded wait).
    std::string said;
    static const std::regex port_line("127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    for (int i = 0; i < 100 && !std::regex_search(said, m, port_line); ++i) {
      pollfd p{err_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    err_ = err_pipe[0];
    if (!std::regex_search(said, m, port_line)) fail("baro-emu did not say its port: " + said);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    port_ = std::stoi(m[1]);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      fail("cannot connect to baro-emu");
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ask("QStartNoAckMode");
    no_ack_ = true;
  }

  ~Board() {
    if (fd_ >= 0) close(fd_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(err_);
  }

  // Sends one packet and returns the reply's data (acknowledgements skipped).
  std::string ask(const std::string& data) {
    const std::string framed = gdb::frame(data);
    if (send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(framed.size()))
      fail("lost the connection");
    return ask_reply(data);
  }
  std::string ask_reply(const std::string& data = "a Ctrl-C") {
    for (;;) {
      while (auto item = reader_.next()) {
        if (item->kind == gdb::Incoming::Kind::packet) {
          if (!no_ack_) {
            [[maybe_unused]] const ssize_t sent = send(fd_, "+", 1, MSG_NOSIGNAL);
          }
          return item->payload;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 120'000) <= 0) fail("no reply to " + data);
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) fail("lost the connection waiting for the reply to " + data);
      reader_.feed(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }
  // Takes what the emulator wrote on stderr since (a line a connection: a pipe left full would
  // stop it).
  void drain_messages() {
    char buf[4096];
    while (true) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || read(err_, buf, sizeof buf) <= 0) break;
    }
  }
  int port() const { return port_; }
  // The bench's own connection ends: another client may attach.
  void hang_up() {
    close(fd_);
    fd_ = -1;
  }
  // Sends bytes without waiting for a reply.
  void send_bytes(const std::string& bytes) const {
    if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      fail("lost the connection");
  }
  // The next stop reply, after a Ctrl-C.
  std::string interrupt() {
    send_bytes("\x03");
    return ask_reply();
  }

  void expect(const std::string& data, const std::string& reply_prefix) {
    const std::string reply = ask(data);
    if (!reply.starts_with(reply_prefix))
      fail(data + " got '" + reply + "', not '" + reply_prefix + "...'");
  }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  int fd_ = -1;
  int err_ = -1;
  bool no_ack_ = false;
  gdb::PacketReader reader_;
};

// Resident memory of a process, in kB.
long rss_kb(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    constexpr std::string_view key = "VmRSS:";
    if (std::string_view(line).starts_with(key)) {
      kb = std::strtol(line + key.size(), nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

// One client's visit: connects, asks '?', and leaves by a close (or a reset, with SO_LINGER
// 0). True when it was served (not turned away as a second debugger).
bool visit(int port, bool reset) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot connect");
  const std::string ask = gdb::frame("?");
  [[maybe_unused]] const ssize_t sent = send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  gdb::PacketReader reader;
  bool served = false;
  for (bool done = false; !done;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) fail("no reply to '?'");
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reader.feed(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n));
    while (auto item = reader.next()) {
      if (item->kind != gdb::Incoming::Kind::packet) continue;
      served = item->payload == "S05";
      done = true;
    }
  }
  if (reset) {
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
  return served;
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

std::uint32_t symbol(const emu::Image& image, const char* name) {
  for (const emu::Symbol& s : image.symbols) {
    if (s.name == name) return s.value & ~1u;
  }
  fail(std::string("no symbol ") + name + " in the image");
}

}  // namespace

// A whole number or a decimal from the command line, all of its text, or nothing.
std::optional<double> number(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') return std::nullopt;
  return v;
}

int run(int argc, char** argv) {
  std::string emu = BARO_EMU;
  std::string path = BARO_FIRMWARE_DEBUG_ELF;
  double seconds = 30;
  long connections = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: gdb-bench [--seconds S] [--connections N] [IMAGE]\n"
          "Debugs IMAGE (default: the firmware-debug build's baro.elf) on baro-emu over the\n"
          "debugger protocol and prints the round trips and the free-running speed with and\n"
          "without break- and watchpoints over S device seconds (default 30); then the\n"
          "emulator's resident memory over N connections at once after one another\n"
          "(default 10000) and over 1000 watchpoint changes while the board runs.\n");
      return 0;
    }
    if (arg == "--connections" && i + 1 < argc) {
      const std::optional<double> n = number(argv[++i]);
      if (!n || *n != static_cast<double>(static_cast<long>(*n)) || *n < 1000 || *n > 1'000'000)
        fail("--connections takes a number from 1000 to 1000000");
      connections = static_cast<long>(*n);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = number(argv[++i]).value_or(0);
      if (!(seconds >= 2 && seconds <= 600)) fail("--seconds takes a number from 2 to 600");
    } else if (!arg.starts_with("-")) {
      path = arg;
    } else {
      fail("unknown option " + arg + " (accepted: --seconds S, --connections N, IMAGE)");
    }
  }
  std::string error;
  const auto image = emu::load_elf(path, error);
  if (!image) fail(error);
  const emu::Symbol* compensate = image->find_function("compensate(");
  if (compensate == nullptr) fail("no compensate( ) in the image");
  const std::uint32_t compensate_at = compensate->value & ~1u;
  // Never run, never written in a normal run: the fault path's and the failed check's entries,
  // and the word past the static data (below the stack's reach).
  const std::uint32_t fault_path = symbol(*image, "fault_path");
  const std::uint32_t assert_failed = symbol(*image, "_Z13assert_failedPKcS0_m");
  const std::uint32_t quiet_word = symbol(*image, "_ebss");

  std::printf("debugger on the emulated board, %s\n", path.c_str());
  {
    Board board(emu, path, 60);
    board.expect("Z0," + hex(compensate_at) + ",2", "OK");
    board.expect("c", "T05");  // the first cycle
    std::vector<double> trips;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = clock_type::now();
      board.expect("c", "T05");
      trips.push_back(seconds_since(t0));
    }
    board.expect("z0," + hex(compensate_at) + ",2", "OK");
    std::vector<double> steps, reads;
    for (int i = 0; i < 200; ++i) {
      auto t0 = clock_type::now();
      board.expect("s", "T05");
      steps.push_back(seconds_since(t0));
      t0 = clock_type::now();
      board.expect(std::string("m").append(hex(quiet_word)).append(",4"), "");
      reads.push_back(seconds_since(t0));
    }
    std::printf(
        "  breakpoint round trip (continue to the compensation's breakpoint, hit once a"
        " cycle): %.1f ms wall median of %zu\n",
        median(trips) * 1e3, trips.size());
    std::printf(
        "  single step round trip: %.0f us; 4-byte memory read round trip: %.0f us"
        " (medians of %zu)\n",
        median(steps) * 1e6, median(reads) * 1e6, steps.size());
  }

  // Free running: A without points, B with two breakpoints and a write watchpoint, in turn.
  std::vector<double> without, with, ratios;
  for (int pair = 0; pair < 3; ++pair) {
    double a = 0, b = 0;
    {
      Board board(emu, path, seconds);
      const auto t0 = clock_type::now();
      board.expect("c", "W");
      a = seconds_since(t0);
    }
    {
      Board board(emu, path, seconds);
      board.expect("Z0," + hex(fault_path) + ",2", "OK");
      board.expect("Z0," + hex(assert_failed) + ",2", "OK");
      board.expect("Z2," + hex(quiet_word) + ",4", "OK");
      const auto t0 = clock_type::now();
      board.expect("c", "W");
      b = seconds_since(t0);
    }
    without.push_back(a);
    with.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf(
      "  free running over %.0f device s: %.2f s wall without points, %.2f s with two"
      " breakpoints and a write watchpoint (medians of %zu)\n",
      seconds, median(without), median(with), without.size());
  std::printf(
      "  speed with the points against without: %.2f (median of the pairs' ratios;"
      " goal >= 0.5)\n",
      median(ratios));

  // Connections one after another, each at once after the last one's end, the board running.
  {
    Board board(emu, path, 1e5);
    board.send_bytes(gdb::frame("c"));
    board.hang_up();
    long rss_1000 = 0, turned_away = 0;
    const auto t0 = clock_type::now();
    for (long i = 0; i < connections; ++i) {
      if (!visit(board.port(), i % 2 == 1)) ++turned_away;
      board.drain_messages();
      if (i + 1 == 1000) rss_1000 = rss_kb(board.pid());
    }
    const double wall = seconds_since(t0);
    std::printf(
        "  %ld connections, each straight after the last (closed and reset in turn): %ld turned"
        " away, %.0f us each; resident memory %ld kB after 1000, %ld kB after %ld\n",
        connections, turned_away, wall / static_cast<double>(connections) * 1e6, rss_1000,
        rss_kb(board.pid()), connections);
  }
  // Watchpoint changes around stops, as gdb makes them, the board running between.
  {
    Board board(emu, path, 1e5);
    board.send_bytes(gdb::frame("c"));
    long rss_100 = 0;
    for (int i = 0; i < 1000; ++i) {
      board.interrupt();
      board.expect("Z2," + hex(quiet_word) + ",4", "OK");
      board.send_bytes(gdb::frame("c"));
      board.interrupt();
      board.expect("z2," + hex(quiet_word) + ",4", "OK");
      board.send_bytes(gdb::frame("c"));
      if (i + 1 == 100) rss_100 = rss_kb(board.pid());
    }
    std::printf(
        "  1000 watchpoint insert/remove cycles while running: resident memory %ld kB after 100,"
        " %ld kB after 1000\n",
        rss_100, rss_kb(board.pid()));
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}
