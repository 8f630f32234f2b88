// The server on a loopback socket, with a target without a CPU: malformed input, Ctrl-C, a
// second debugger and a dropped connection.
#include "gdbserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_target.h"
#include "gdbserver/packet.h"

namespace {

// Test and server share one thread: the server accepts, reads and answers while a test is inside
// server.poll(), so each step has to poll before it looks for an effect.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Port 0 lets the system pick a free port, which connect_client() then reads from
    // server.port().
    ASSERT_TRUE(server.listen(0, error)) << error;
    ASSERT_NE(server.port(), 0);
    client = connect_client();
    server.poll(1000);  // the connection
    ASSERT_TRUE(server.attached());
  }
  void TearDown() override {
    if (client >= 0) close(client);
  }

  // connect() returns once the kernel has queued the connection on the listening socket, before
  // the server has accepted it. The caller must poll the server afterwards to get it attached or
  // turned away.
  int connect_client() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // What comes back on fd until it is quiet for a while (or closed), the server polled
  // meanwhile.
  std::string collect(int fd) {
    std::string got;
    // Three rounds in a row without data end the wait, and any data starts the count again. A
    // reply that takes longer than those rounds is missed, so an empty result means silence for
    // that time.
    for (int quiet = 0; quiet < 3;) {
      server.poll(20);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        ++quiet;
        continue;
      }
      char buf[8192];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      quiet = 0;
    }
    return got;
  }

  std::string exchange(const std::string& bytes) {
    // With MSG_NOSIGNAL a connection the server has closed fails this expectation instead of
    // ending the test process with SIGPIPE.
    EXPECT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    return collect(client);
  }

  FakeTarget target;
  std::vector<std::string> log;
  // Declared after target and log, which it refers to: members are destroyed in reverse order, so
  // the server goes first. The callback copies each line, as a string_view does not own its text.
  gdb::Server server{target, [this](std::string_view line) { log.emplace_back(line); }};
  int client = -1;
};

bool logged(const std::vector<std::string>& log, const std::string& part) {
  for (const auto& line : log) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ServerTest, MalformedInputGetsAClearReplyAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;
    const char* log;  // part of the message for the user, or nullptr for none
  };
  // A reply starts with '-' for a packet that arrived damaged or cut off and '+' for one taken,
  // even if its command is then refused. "$#00" is the empty reply to an unknown command, and junk
  // gets no answer at all. Register numbers are hex, so 16 is the 23rd register.
  const std::vector<Case> cases = {
      {"bad checksum", "$g#00", "-", "bad checksum"},
      {"overlong", "$" + std::string(5000, 'a') + "#00",
       "+" + gdb::frame("E.packet longer than 4096 bytes"), "longer than 4096"},
      {"unknown command", gdb::frame("j"), "+$#00", nullptr},
      {"truncated", "$m0,4" + gdb::frame("?"), "-+" + gdb::frame("S05"), "cut off"},
      {"binary junk", std::string("\x01\x02\xfe\xff", 4), "", "4 bytes"},
      {"bad arguments", gdb::frame("mzz,4"), "+" + gdb::frame("E.m: accepted m ADDR,LENGTH in hex"),
       nullptr},
      {"register out of range", gdb::frame("p63"),
       "+" + gdb::frame("E.no register 63: the registers are 0 to 16 (hex)"), nullptr},
      {"checksum not hex", "$g#zz", "-", "bad checksum"},
  };
  const auto regs_before = target.regs;
  for (const Case& c : cases) {
    // Two cases expect "bad checksum", so a line left from an earlier case could satisfy a later
    // one.
    log.clear();
    EXPECT_EQ(exchange(c.bytes), c.reply) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(log, c.log)) << c.name;
    }
    // Still answering, and nothing changed.
    EXPECT_EQ(exchange(gdb::frame("m20000000,2")), "+" + gdb::frame("0001")) << c.name;
    EXPECT_TRUE(server.attached()) << c.name;
  }
  EXPECT_EQ(target.regs, regs_before);
  EXPECT_TRUE(target.halted);
}

TEST_F(ServerTest, NackSendsTheLastReplyAgain) {
  const std::string reply = gdb::frame("0001");
  EXPECT_EQ(exchange(gdb::frame("m20000000,2")), "+" + reply);
  // No '+' this time: the '-' is itself an acknowledgement, not a packet to acknowledge.
  EXPECT_EQ(exchange("-"), reply);
}

TEST_F(ServerTest, CtrlCHaltsARunningTarget) {
  // The acknowledgement comes alone; the reply to "c" is the stop, whenever that happens.
  EXPECT_EQ(exchange(gdb::frame("c")), "+");
  EXPECT_TRUE(server.waiting_for_stop());
  EXPECT_FALSE(target.halted);
  // The interrupt is a bare byte outside any packet, so the stop reply comes without a '+'. T02
  // carries signal 2, SIGINT.
  EXPECT_EQ(exchange("\x03"), gdb::frame("T02thread:1;"));
  EXPECT_TRUE(target.halted);
  EXPECT_FALSE(server.waiting_for_stop());
  // A stop the owner reports now goes nowhere: nobody waits for one.
  server.report_stop({gdb::Stop::Why::breakpoint});
  EXPECT_EQ(collect(client), "");
}

TEST_F(ServerTest, TheOwnersStopReachesTheDebugger) {
  // This request is still acknowledged; the mode holds from the next packet on.
  EXPECT_EQ(exchange(gdb::frame("QStartNoAckMode")), "+" + gdb::frame("OK"));
  EXPECT_EQ(exchange(gdb::frame("s")), "");  // no acknowledgement any more
  // The test plays the owner here: the step ends when it reports the stop.
  server.report_stop({gdb::Stop::Why::step});
  EXPECT_EQ(collect(client), gdb::frame("T05thread:1;"));
}

TEST_F(ServerTest, ASecondDebuggerIsTurnedAway) {
  const int second = connect_client();
  // The refusal comes unasked, as the second client has sent nothing.
  EXPECT_EQ(collect(second), gdb::frame("E.a debugger is attached to this board already"));
  close(second);
  EXPECT_TRUE(logged(log, "second debugger"));
  EXPECT_TRUE(server.attached());
  EXPECT_EQ(exchange(gdb::frame("?")), "+" + gdb::frame("S05"));
}

TEST_F(ServerTest, ADroppedConnectionLeavesTheBoardRunningWithoutPoints) {
  EXPECT_EQ(exchange(gdb::frame("Z0,8000100,2")), "+" + gdb::frame("OK"));
  EXPECT_EQ(exchange(gdb::frame("Z2,20000000,4")), "+" + gdb::frame("OK"));
  EXPECT_EQ(exchange(gdb::frame("c")), "+");
  close(client);
  // Keeps TearDown from closing the descriptor again, by when its number may belong to another
  // socket.
  client = -1;
  // The server learns of the close while polling, so it gets up to ten polls and the loop ends at
  // the first that detaches.
  for (int i = 0; i < 10 && server.attached(); ++i) server.poll(50);
  EXPECT_FALSE(server.attached());
  EXPECT_TRUE(target.breakpoints.empty());
  EXPECT_TRUE(target.watchpoints.empty());
  EXPECT_FALSE(target.halted);
  EXPECT_TRUE(logged(log, "connection closed"));
  // A new debugger may attach; it finds the board halted.
  client = connect_client();
  server.poll(1000);
  EXPECT_TRUE(server.attached());
  EXPECT_TRUE(target.halted);
}

TEST_F(ServerTest, DetachResumesAndKillEndsTheRun) {
  EXPECT_EQ(exchange(gdb::frame("D")), "+" + gdb::frame("OK"));
  // Detached by the command alone: the client's socket is still open here.
  EXPECT_FALSE(server.attached());
  EXPECT_FALSE(target.halted);
  EXPECT_FALSE(server.kill_requested());
  close(client);
  client = connect_client();
  server.poll(1000);
  // A kill is acknowledged but gets no reply packet; it shows in kill_requested().
  EXPECT_EQ(exchange(gdb::frame("k")), "+");
  EXPECT_TRUE(server.kill_requested());
}

}  // namespace
