// The protocol's commands against a target without a CPU.
#include "gdbserver/session.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_target.h"
#include "gdbserver/packet.h"

namespace {

// Hands packet data straight to the session, so no framing, acknowledgement or escaping is
// involved. ask() keeps the reply's text alone; a test that needs the send or detach flag calls
// handle() itself.
class SessionTest : public testing::Test {
 protected:
  std::string ask(const std::string& packet) { return session.handle(packet).data; }
  FakeTarget target;
  gdb::Session session{target};
};

TEST_F(SessionTest, RegistersGoOutLittleEndianInTheDescriptionsOrder) {
  const std::string g = ask("g");
  // 23 registers of 32 bits, eight hex digits each, so register n starts at digit n * 8.
  ASSERT_EQ(g.size(), 23u * 8);
  EXPECT_EQ(g.substr(0, 8), "00000000");       // r0
  EXPECT_EQ(g.substr(15 * 8, 8), "0f0000f0");  // pc: 0xF000000F
  EXPECT_EQ(g.substr(16 * 8, 8), "10000000");  // xpsr: 0x00000010
  EXPECT_EQ(g.substr(22 * 8, 8), "16000060");  // control: 0x60000016
  EXPECT_EQ(ask("pf"), "0f0000f0");
  // Register numbers are hex in the packet: p16 is register 22, control, and p17 would be register
  // 23, one past the last.
  EXPECT_EQ(ask("p16"), "16000060");
  EXPECT_EQ(ask("p17"), "E.no register 17: the registers are 0 to 16 (hex)");
  EXPECT_EQ(ask("P1=78563412"), "OK");
  EXPECT_EQ(target.regs[1], 0x12345678u);
  // G writes all of them.
  std::string all;
  // Register n gets the byte n four times, so register 22 ends up as 0x16161616.
  for (int n = 0; n < 23; ++n) all += gdb::hex_encode(std::string(4, static_cast<char>(n)));
  EXPECT_EQ(ask("G" + all), "OK");
  EXPECT_EQ(target.regs[22], 0x16161616u);
  // One register short, 22 instead of 23: refused.
  EXPECT_NE(ask("G" + all.substr(8)).find("E."), std::string::npos);
}

TEST_F(SessionTest, MemoryReadsStopWhereTheTargetHasNone) {
  EXPECT_EQ(ask("m20000000,4"), "00010203");
  // The fake target's RAM ends at 0x200000ff, so two of the four bytes come back.
  EXPECT_EQ(ask("m200000fe,4"), "feff");  // the readable part
  // gdb 13 reads "E." after m as hex: a bare code, and the reason for `monitor why`.
  EXPECT_EQ(ask("m10000000,4"), "E01");
  EXPECT_EQ(session.last_refusal(), "m10000000,4: no RAM at that address");
  EXPECT_EQ(ask("M20000010,2:abcd"), "OK");
  EXPECT_EQ(target.ram[0x10], 0xAB);
  EXPECT_EQ(target.ram[0x11], 0xCD);
  EXPECT_EQ(ask("X20000020,3:a#z"), "OK");  // binary, escapes already undone
  EXPECT_EQ(target.ram[0x20], 'a');
  EXPECT_EQ(target.ram[0x21], '#');
  // A refused write can carry its reason in the reply, unlike the refused read above.
  EXPECT_EQ(ask("M10000000,1:00"), "E.no RAM there");
  EXPECT_EQ(ask("X20000000,0:"), "OK");  // the probe gdb sends first
}

TEST_F(SessionTest, BreakAndWatchPointsReachTheTarget) {
  EXPECT_EQ(ask("Z0,8000100,2"), "OK");
  EXPECT_EQ(ask("Z1,8000200,2"), "OK");
  // Software (Z0) and hardware (Z1) breakpoints end up in the same set.
  EXPECT_EQ(target.breakpoints, (std::set<std::uint32_t>{0x0800'0100, 0x0800'0200}));
  EXPECT_EQ(ask("z0,8000100,2"), "OK");
  EXPECT_EQ(ask("z0,8000100,2"), "E.none set there");  // not set
  EXPECT_EQ(ask("Z2,20000004,4"), "OK");
  EXPECT_EQ(ask("Z3,20000008,2"), "OK");
  EXPECT_EQ(ask("Z4,2000000c,1"), "OK");
  EXPECT_EQ(target.watchpoints.size(), 3u);
  // Z3 is the read watchpoint; the address and the length reach the target unchanged.
  EXPECT_EQ(target.watchpoints.count({gdb::WatchKind::read, 0x2000'0008, 2}), 1u);
  EXPECT_EQ(ask("Z2,10000000,4"), "E.RAM only");  // the target refuses, and why
  // The blank and the newline around the command are ignored. The answer is the latest refusal,
  // Z2, not the earlier z0 one.
  EXPECT_EQ(ask("qRcmd," + gdb::hex_encode(" why\n")), gdb::hex_encode("refused: Z2: RAM only\n"));
  // Help lists the server's own command after the target's.
  const auto help = gdb::hex_decode(ask("qRcmd," + gdb::hex_encode("help")));
  ASSERT_TRUE(help);
  // Found at position 0, so the target's own output comes first.
  EXPECT_EQ(help->find("did help\n  why "), 0u) << *help;
  EXPECT_EQ(ask("Z5,20000000,4"), "");  // no such type: not supported
}

TEST_F(SessionTest, ResumeStepAndDetach) {
  auto r = session.handle("c");
  // No reply is sent on resuming; the stop reply follows later, from stop_reply().
  EXPECT_FALSE(r.send);
  r = session.handle("vCont;s:1");
  EXPECT_FALSE(r.send);
  r = session.handle("vCont;c");
  EXPECT_FALSE(r.send);
  // Put straight into the target, so that detaching has something to clear.
  target.breakpoints.insert(0x0800'0000);
  r = session.handle("D");
  EXPECT_EQ(r.data, "OK");
  EXPECT_TRUE(r.detach);
  // The last two calls come from "D": the points are cleared before the target resumes, so it
  // cannot run into a breakpoint with no debugger left to handle it.
  EXPECT_EQ(target.calls,
            (std::vector<std::string>{"resume", "step", "resume", "clear", "resume"}));
  EXPECT_TRUE(target.breakpoints.empty());
}

TEST_F(SessionTest, StopReplies) {
  using Why = gdb::Stop::Why;
  EXPECT_EQ(gdb::Session::stop_reply({Why::halted}), "T02thread:1;");
  EXPECT_EQ(gdb::Session::stop_reply({Why::breakpoint}), "T05thread:1;");
  // The watch kind picks the word, rwatch for read and awatch for access, and the address follows
  // in hex.
  EXPECT_EQ(gdb::Session::stop_reply({Why::watchpoint, gdb::WatchKind::read, 0x2000'0010}),
            "T05thread:1;rwatch:20000010;");
  EXPECT_EQ(gdb::Session::stop_reply({Why::watchpoint, gdb::WatchKind::access, 0x2000'0010}),
            "T05thread:1;awatch:20000010;");
  EXPECT_EQ(gdb::Session::stop_reply({Why::fault}), "T0bthread:1;");
  // The exit status is the last field, sent as two hex digits; the watch kind and address before
  // it do not show in the reply.
  EXPECT_EQ(gdb::Session::stop_reply({Why::exited, gdb::WatchKind::write, 0, 3}), "W03");
}

TEST_F(SessionTest, QueriesAndTheTargetDescription) {
  EXPECT_NE(ask("qSupported:multiprocess+;swbreak+").find("qXfer:features:read+"),
            std::string::npos);
  // The description read in small pieces is the whole document.
  std::string doc;
  // Steps by 64 because each query asks for 0x40 bytes. A piece starts with 'm' when more follows
  // and 'l' when it is the last, and that letter is not part of the document.
  for (std::size_t offset = 0;; offset += 64) {
    char query[64];
    std::snprintf(query, sizeof query, "qXfer:features:read:target.xml:%zx,40", offset);
    const std::string piece = ask(query);
    ASSERT_FALSE(piece.empty());
    doc += piece.substr(1);
    if (piece[0] == 'm') {
      // A piece with more to follow must be full, the letter and 64 bytes, or the next offset
      // would skip part of the document.
      ASSERT_EQ(piece.size(), 65u);
    }
    if (piece[0] == 'l') break;
    // Ends the test if no piece ever comes marked as the last.
    ASSERT_LT(offset, 10000u);
  }
  EXPECT_EQ(doc, gdb::target_xml());
  EXPECT_NE(doc.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,10"), "E00");
  EXPECT_EQ(ask("qRcmd," + gdb::hex_encode("time")), gdb::hex_encode("did time\n"));
  // The command text must be hex; "zz" is refused before it can be run.
  EXPECT_EQ(ask("qRcmd,zz").substr(0, 2), "E.");
  EXPECT_EQ(ask("qAttached"), "1");
  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  EXPECT_TRUE(session.no_ack());
}

}  // namespace
