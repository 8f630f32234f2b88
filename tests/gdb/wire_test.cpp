// The debugger server of baro-emu against clients at their worst, on the socket: resets in
// every state, clients that never read or read slowly, reconnects at once and in storms,
// floods while the board runs, and the memory over many point changes and connections. Run
// against the sanitizer build: a use after free or an overflow ends the process, which the
// next client then finds gone.
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::Emu;

// The sanitizer's quarantine of freed memory holds up to 256 MB: for a measure of the memory
// the emulator keeps, it is made small (the other checks stay).
const std::vector<std::string> small_quarantine{"ASAN_OPTIONS=quarantine_size_mb=1"};

// The server answers a new client: attached (not turned away) and halted.
void expect_served(Emu& emu, const std::string& after) {
  Client c(emu.port());
  ASSERT_TRUE(c.connected()) << after;
  EXPECT_EQ(c.ask("?"), "S05") << after << "\n" << emu.err();
  c.end();
}

TEST(Wire, AResetInEveryStateLeavesTheBoardUpAndTheNextClientServed) {
  Emu emu("resets", {"--seconds", "100000"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  struct State {
    const char* name;
    std::function<void(Client&)> before_reset;
  };
  const std::vector<State> states = {
      {"at once", [](Client&) {}},
      {"mid-packet", [](Client& c) { c.send_bytes("$m20000000,"); }},
      {"after the ack, reply unread", [](Client& c) { c.send_bytes(wire::packet("?")); }},
      {"with a long reply unread",
       [](Client& c) {
         for (int i = 0; i < 20; ++i) c.send_bytes(wire::packet("m20000000,800"));
       }},
      {"while halted",
       [](Client& c) {
         EXPECT_EQ(c.ask("?"), "S05");
         EXPECT_EQ(c.ask("Z0,8000100,2"), "OK");
       }},
      {"while running",
       [](Client& c) {
         EXPECT_EQ(c.ask("Z2,20000100,4"), "OK");
         c.send_bytes(wire::packet("c"));
         std::this_thread::sleep_for(20ms);
       }},
      {"mid-Ctrl-C",
       [](Client& c) {
         c.send_bytes(wire::packet("c"));
         c.send_bytes("\x03");
       }},
      {"no-ack, mid-step",
       [](Client& c) {
         EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
         c.send_bytes(wire::packet("s") + wire::packet("s"));
       }},
  };
  for (const State& state : states) {
    for (int i = 0; i < 10; ++i) {
      {
        Client c(emu.port());
        ASSERT_TRUE(c.connected()) << state.name;
        state.before_reset(c);
        c.reset();
      }
      ASSERT_TRUE(emu.running()) << state.name << " " << i << "\n" << emu.err();
      expect_served(emu, std::string(state.name) + " " + std::to_string(i));
    }
  }
  EXPECT_EQ(emu.end_run(), 0);
  EXPECT_TRUE(wire::sanitizer_quiet(emu.err())) << emu.err();
}

TEST(Wire, AClientThatNeverReadsIsDroppedAndTheBoardRunsOn) {
  // Paced to the wall clock: the seconds the stalled client takes are device seconds too,
  // without a processor kept busy for them.
  Emu emu("deaf", {"--seconds", "100000", "--realtime"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  double before = 0;
  {
    Client c(emu.port());
    before = wire::device_time(c);
    ASSERT_EQ(c.ask("c", 200ms), std::nullopt);  // running: no reply until it stops
    // Requests for long replies, none of them read, until the socket takes no more.
    fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    const std::string request = wire::packet("m20000000,800");
    std::size_t sent = 0;
    for (int quiet = 0; quiet < 20;) {
      const ssize_t n = send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        quiet = 0;
      } else {
        ++quiet;
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_GT(sent, 100'000u);
    // Dropped within its bound, and a new debugger attaches at once.
    const auto dropped = [&] { return emu.err().find("connection dropped") != std::string::npos; };
    for (int i = 0; i < 100 && !dropped(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(dropped()) << emu.err();
    Client next(emu.port());
    const double after = wire::device_time(next);
    // The board ran while the client sat there (5 s of wall time at the least).
    EXPECT_GT(after, before + 1.0) << before << " then " << after;
  }
  EXPECT_EQ(emu.end_run(), 0);
  EXPECT_TRUE(wire::sanitizer_quiet(emu.err())) << emu.err();
}

TEST(Wire, ASlowReaderGetsEveryReplyWhole) {
  Emu emu("slow", {"--seconds", "100000"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  Client fast(emu.port());
  const auto whole = fast.ask("m8000000,800");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 0x800u * 2);
  fast.end();
  Client slow(emu.port());
  slow.send_bytes(wire::packet("m8000000,800") + wire::packet("m8000000,800"));
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < 2 * (whole->size() + 5) && std::chrono::steady_clock::now() < until) {
    char byte[64];
    const ssize_t n = recv(slow.fd(), byte, sizeof byte, 0);
    if (n <= 0) break;
    got.append(byte, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(1ms);
  }
  const std::string expected = "+" + wire::packet(*whole);
  EXPECT_EQ(got, expected + expected);
  EXPECT_EQ(emu.err().find("dropped"), std::string::npos) << emu.err();
}

// Each way a debugger ends its connection, and a new one at once after it.
TEST(Wire, ReconnectingAtOnceAlwaysAttachesAndTheMemoryStaysFlat) {
  Emu emu("reconnect", {"--seconds", "100000"}, small_quarantine);
  ASSERT_GT(emu.port(), 0) << emu.err();
  struct End {
    const char* name;
    std::function<void(Client&)> how;
  };
  const std::vector<End> ends = {
      {"close", [](Client& c) { c.end(); }},
      {"reset", [](Client& c) { c.reset(); }},
      {"detach",
       [](Client& c) {
         EXPECT_EQ(c.ask("D"), "OK");
         c.end();
       }},
      {"half-close", [](Client& c) { c.half_close(); }},
      {"close while running",
       [](Client& c) {
         c.send_bytes(wire::packet("c"));
         c.end();
       }},
  };
  constexpr int connections = 1000;
  long rss_start = 0;
  int refused = 0;
  for (int i = 0; i < connections; ++i) {
    const End& end = ends[static_cast<std::size_t>(i) % ends.size()];
    Client c(emu.port());
    ASSERT_TRUE(c.connected());
    const auto answer = c.ask("?");
    if (answer != "S05") {
      ++refused;
      ADD_FAILURE() << "connection " << i << " after a " << ends[(i + 4) % ends.size()].name << ": "
                    << answer.value_or("<none>");
      if (refused > 5) break;
    }
    end.how(c);
    if (i == 100) rss_start = emu.rss_kb();
  }
  EXPECT_EQ(refused, 0);
  const long rss_end = emu.rss_kb();
  EXPECT_LT(rss_end - rss_start, 2048) << rss_start << " kB then " << rss_end << " kB";
  EXPECT_EQ(emu.end_run(), 0);
  EXPECT_TRUE(wire::sanitizer_quiet(emu.err())) << emu.err();
}

TEST(Wire, AStormOfConnectionsWhileOneIsAttachedTurnsEachAwayWithAReason) {
  Emu emu("storm", {"--seconds", "100000"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  Client first(emu.port());
  ASSERT_EQ(first.ask("?"), "S05");
  std::vector<std::unique_ptr<Client>> storm;
  for (int i = 0; i < 40; ++i) storm.push_back(std::make_unique<Client>(emu.port()));
  for (auto& c : storm) {
    EXPECT_EQ(c->reply(), "E.a debugger is attached to this board already");
    EXPECT_TRUE(c->closed_by_server(5s));
  }
  EXPECT_EQ(first.ask("m20000000,4").value_or("").size(), 8u);
  first.end();
  // The storm again, with the first gone: exactly one is served.
  storm.clear();
  for (int i = 0; i < 20; ++i) storm.push_back(std::make_unique<Client>(emu.port()));
  int served = 0;
  for (auto& c : storm) {
    c->send_bytes(wire::packet("?"));
    const auto r = c->reply(3s);
    if (r == "S05") ++served;
  }
  EXPECT_EQ(served, 1);
  storm.clear();
  EXPECT_EQ(emu.end_run(), 0);
  EXPECT_TRUE(wire::sanitizer_quiet(emu.err())) << emu.err();
}

TEST(Wire, AFloodWhileRunningDoesNotStarveTheBoard) {
  Emu emu("flood", {"--seconds", "100000"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  Client c(emu.port());
  ASSERT_EQ(c.ask("QStartNoAckMode"), "OK");
  const double before = wire::device_time(c);
  c.send_bytes(wire::packet("c"));
  // Junk, bad checksums, an overlong packet and memory reads, as fast as the socket takes
  // them for a second, the replies read as they come.
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += "junk" + wire::packet("m20000000,40") + "$g#00+-";
  flood += "$" + std::string(5000, 'a') + "#00";
  fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  // The flood ends where a packet does: a Ctrl-C inside one would be its data.
  while (std::chrono::steady_clock::now() < until || sent % flood.size() != 0) {
    const std::size_t at = sent % flood.size();
    const ssize_t n = send(c.fd(), flood.data() + at, flood.size() - at, MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    while (c.take(0)) {
    }
    c.pending().clear();
  }
  fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
  EXPECT_GT(sent, 500'000u);
  // The board ran meanwhile: without a debugger it runs many times faster than the wall. The
  // Ctrl-C comes after what of the flood still waits in the socket.
  c.send_bytes("\x03");
  std::optional<std::string> stop;
  while ((stop = c.reply(60s)) && !stop->starts_with("T")) {
  }
  ASSERT_TRUE(stop) << emu.err();
  const double after = wire::device_time(c);
  EXPECT_GT(after - before, 0.5) << before << " s then " << after << " s";
  c.end();
  EXPECT_EQ(emu.end_run(), 0);
  EXPECT_TRUE(wire::sanitizer_quiet(emu.err())) << emu.err();
}

TEST(Wire, VContTWhileRunningLeavesNoStopPending) {
  Emu emu("vcont", {"--seconds", "100000"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  Client c(emu.port());
  c.send_bytes(wire::packet("vCont;c"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.ask("vCont;t"), "T02thread:1;");
  c.send_bytes("\x03");  // halted already: nothing to report
  EXPECT_EQ(c.reply(300ms), std::nullopt);
  EXPECT_EQ(c.ask("?"), "S05");
  const double t = wire::device_time(c);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(wire::device_time(c), t);  // and it stays halted
}

TEST(Wire, PointChangesWhileTheBoardRunsKeepTheMemoryFlat) {
  Emu emu("points", {"--seconds", "100000"}, small_quarantine);
  ASSERT_GT(emu.port(), 0) << emu.err();
  Client c(emu.port());
  ASSERT_EQ(c.ask("QStartNoAckMode"), "OK");
  constexpr int cycles = 1000;
  long rss_start = 0;
  const auto stop = [&c] {
    c.send_bytes("\x03");
    const auto r = c.reply();
    return r && r->starts_with("T");
  };
  c.send_bytes(wire::packet("c"));
  for (int i = 0; i < cycles; ++i) {
    ASSERT_TRUE(stop()) << i;
    // What gdb does around a stop: every point in before the run, out after it.
    ASSERT_EQ(c.ask(i % 2 == 0 ? "Z2,20000100,4" : "Z4,20000200,2"), "OK") << i;
    ASSERT_EQ(c.ask("Z0,8000100,2"), "OK");
    c.send_bytes(wire::packet("c"));
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(stop()) << i;
    ASSERT_EQ(c.ask(i % 2 == 0 ? "z2,20000100,4" : "z4,20000200,2"), "OK") << i;
    ASSERT_EQ(c.ask("z0,8000100,2"), "OK");
    c.send_bytes(wire::packet("c"));
    if (i == 100) rss_start = emu.rss_kb();
  }
  const long rss_end = emu.rss_kb();
  EXPECT_LT(rss_end - rss_start, 2048) << rss_start << " kB then " << rss_end << " kB";
  EXPECT_GT(wire::device_time(c), 0.0);
}

}  // namespace

namespace {

// 32 bits little-endian in hex, as registers and memory go out.
std::string le(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                v >> 24);
  return text;
}

// What the core itself loads from address: `ldr r1, [r0]` placed in SRAM and stepped over, with
// interrupts masked so that the step is that instruction. The stop reply, and r1 after it.
struct CpuLoad {
  std::string stop;
  std::string r1;
  std::string pc;
};
CpuLoad cpu_load(Client& c, std::uint32_t address) {
  constexpr std::uint32_t code = 0x2000'8000;
  EXPECT_EQ(c.ask("M20008000,2:0168"), "OK");  // ldr r1, [r0]
  EXPECT_EQ(c.ask("P13=" + le(1)), "OK");      // primask
  EXPECT_EQ(c.ask("Pf=" + le(code)), "OK");
  EXPECT_EQ(c.ask("P0=" + le(address)), "OK");
  EXPECT_EQ(c.ask("P1=" + le(0xDEADBEEF)), "OK");
  CpuLoad load;
  load.stop = c.ask("s").value_or("<no stop>");
  load.r1 = c.ask("p1").value_or("<no r1>");
  load.pc = c.ask("pf").value_or("<no pc>");
  return load;
}

TEST(Wire, InEveryBootModeTheDebuggerReadsWhatTheCpuReads) {
  struct Case {
    const char* boot;
    std::uint32_t address;
    bool mapped;  // for the core, in that boot mode
  };
  const std::vector<Case> cases = {
      {"flash", 0x0000'0000, true}, {"flash", 0x0000'0004, true}, {"flash", 0x0000'0100, true},
      {"flash", 0x0800'0004, true}, {"flash", 0x2000'0000, true}, {"flash", 0x1FFF'F000, true},
      {"go", 0x0000'0000, true},    {"go", 0x0000'0004, true},    {"go", 0x0000'0FFC, true},
      {"go", 0x1FFF'F000, true},    {"go", 0x1FFF'F004, true},    {"go", 0x0800'0004, true},
      {"go", 0x2000'0000, true},    {"go", 0x0000'1000, false},
  };
  for (const char* boot : {"flash", "go"}) {
    Emu emu(std::string("boot-") + boot, {"--seconds", "100000", "--boot", boot});
    ASSERT_GT(emu.port(), 0) << emu.err();
    Client c(emu.port());
    ASSERT_EQ(c.ask("?"), "S05");
    for (const Case& k : cases) {
      if (std::string(k.boot) != boot) continue;
      char read[32];
      std::snprintf(read, sizeof read, "m%x,4", k.address);
      const auto seen = c.ask(read);
      if (!k.mapped) {
        EXPECT_EQ(seen, "E01") << boot << " " << read;
        continue;
      }
      const CpuLoad cpu = cpu_load(c, k.address);
      EXPECT_EQ(cpu.stop.substr(0, 3), "T05") << boot << " " << read;
      EXPECT_EQ(cpu.pc, le(0x2000'8002)) << boot << " " << read;
      EXPECT_EQ(seen, cpu.r1) << boot << " " << read;
    }
    // Address 0 is flash's first page or system memory's, as the core sees it.
    const auto at_zero = c.ask("m0,10");
    EXPECT_EQ(at_zero == c.ask("m8000000,10"), std::string(boot) == "flash") << boot;
    EXPECT_EQ(at_zero == c.ask("m1ffff000,10"), std::string(boot) == "go") << boot;
    // Writes at 0 go where the core's address 0 is: flash, or nowhere (system memory is ROM).
    const std::string before = c.ask("m8000000,4").value_or("?");
    const auto write = c.ask("M0,4:" + le(0x1234'5678));
    if (std::string(boot) == "flash") {
      EXPECT_EQ(write, "OK");
      EXPECT_EQ(c.ask("m8000000,4"), le(0x1234'5678));
    } else {
      EXPECT_NE(write.value_or("").find("system memory"), std::string::npos) << *write;
      EXPECT_NE(write.value_or("").find("read-only"), std::string::npos) << *write;
      EXPECT_EQ(c.ask("m8000000,4"), before);
      EXPECT_NE(c.ask("M1ffff000,4:" + le(0)).value_or("").find("read-only"), std::string::npos);
    }
  }
}

TEST(Wire, ReadsAtTheEndOfSramStopAtItsLastByte) {
  Emu emu("sram-end", {"--seconds", "100000"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  Client c(emu.port());
  ASSERT_EQ(c.ask("M2000fffc,4:a1b2c3d4"), "OK");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m2000fffe,4", "c3d4"},     {"m2000ffff,1", "d4"},  {"m2000ffff,2", "d4"},
      {"m2000fffc,8", "a1b2c3d4"}, {"m20010000,1", "E01"}, {"m20010000,4", "E01"},
      {"m2000fffd,3", "b2c3d4"},   {"m1ffeffff,2", "E01"},
  };
  for (const auto& [packet, reply] : cases) EXPECT_EQ(c.ask(packet), reply) << packet;
  // System memory's last byte and SRAM's first, as a load across the two gives them.
  EXPECT_EQ(c.ask("m1fffffff,2"), "ff" + c.ask("m20000000,1").value_or("?"));
  EXPECT_NE(c.ask("M2000ffff,2:0000").value_or("").find("run past the end of SRAM"),
            std::string::npos);
  EXPECT_EQ(c.ask("m2000fffc,4"), "a1b2c3d4");  // nothing of it written
}

TEST(Wire, EveryRefusalSaysWhy) {
  Emu emu("refusals", {"--seconds", "100000"});
  ASSERT_GT(emu.port(), 0) << emu.err();
  Client c(emu.port());
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Z2,40005814,4", {"0x40005814 is a register of I2C2", "SRAM only"}},
      {"Z3,8000100,4", {"0x08000100 is flash", "SRAM only"}},
      {"Z4,2000fffe,4", {"past the end of SRAM at 0x20010000"}},
      {"Z2,20000000,0", {"length above 0"}},
      {"z0,8000102,2", {"no breakpoint is set at 0x08000102"}},
      {"z2,20000000,4", {"no such watchpoint"}},
      {"M40000000,4:00000000", {"a register no model covers"}},
      {"M40005801,2:0000", {"whole aligned words"}},
      {"M30000000,1:00", {"0x30000000 is no memory"}},
      {"p40", {"no register 40"}},
  };
  for (const auto& [packet, parts] : cases) {
    const std::string reply = c.ask(packet).value_or("<none>");
    EXPECT_EQ(reply.substr(0, 2), "E.") << packet << ": " << reply;
    for (const std::string& part : parts) {
      EXPECT_NE(reply.find(part), std::string::npos) << packet << ": " << reply;
    }
    // What the user of gdb asks for, where gdb shows its own words.
    EXPECT_NE(c.monitor("why").find(reply.substr(2)), std::string::npos) << packet;
  }
  // A failed read answers as gdb takes it, and says why on asking.
  EXPECT_EQ(c.ask("m30000000,4"), "E01");
  EXPECT_EQ(c.monitor("why"),
            "refused: m30000000,4: 0x30000000 is no memory: the core reads "
            "nothing there\n");
  // The tables' ends.
  for (std::uint32_t i = 0; i < 16; ++i) {
    ASSERT_EQ(c.ask("Z2," + std::to_string(20000000 + i * 10) + ",4"), "OK") << i;
  }
  EXPECT_NE(c.ask("Z2,20001000,4").value_or("").find("all 16 the board takes are set"),
            std::string::npos);
  for (std::uint32_t i = 0; i < 64; ++i) {
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", 0x0800'0100 + 2 * i);
    ASSERT_EQ(c.ask(z), "OK") << i;
  }
  EXPECT_NE(c.ask("Z1,8001000,2").value_or("").find("all 64 the board takes are set"),
            std::string::npos);
  EXPECT_NE(emu.err().find("refused Z1: no breakpoint at 0x08001000"), std::string::npos)
      << emu.err();
  const std::string help = c.monitor("help");
  for (const char* part : {"reset", "time", "busy-lock", "stuck-sda", "bus", "regs", "why"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
}

}  // namespace
