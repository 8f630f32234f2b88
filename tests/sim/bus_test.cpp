#include "sim/bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/busy_lock.h"
#include "sim/events.h"
#include "sim/faults.h"
#include "sim/transcript.h"
#include "sim_test_util.h"

namespace sim {
namespace {

using Ops = std::vector<std::string>;

// A target that records what the bus tells it.
class Probe : public Target {
 public:
  explicit Probe(std::uint8_t addr) : addr_(addr) {}
  std::uint8_t address() const override { return addr_; }
  void on_start(Nanos, bool read) override { calls.push_back(read ? "start R" : "start W"); }
  bool on_write(Nanos, std::uint8_t byte) override {
    calls.push_back("write " + std::to_string(byte));
    return true;
  }
  std::uint8_t on_read(Nanos) override {
    calls.push_back("read");
    return next++;
  }
  void on_stop(Nanos) override { calls.push_back("stop"); }

  std::vector<std::string> calls;
  std::uint8_t next = 0xA0;

 private:
  std::uint8_t addr_;
};

class BusTest : public testing::Test {
 protected:
  BusTest() { bus_.attach(probe_); }
  static std::unique_ptr<EventLog> open(const std::string& path) {
    std::string error;
    auto log = EventLog::open(path, error);
    EXPECT_TRUE(log) << error;
    return log;
  }
  std::vector<std::string> transcript() {
    log_->flush();
    return file_.lines();
  }

  test::TempFile file_{"bus_test.jsonl"};
  std::unique_ptr<EventLog> log_ = open(file_.path());
  Bus bus_{log_.get()};
  Probe probe_{0x42};
  test::Master master_{bus_};
};

TEST_F(BusTest, TranscriptLineFormat) {
  Probe sensor(0x77);
  bus_.attach(sensor);
  master_.write(1'034'123'000, 0x77, {0xF4, 0x2E});
  EXPECT_EQ(
      transcript(),
      std::vector<std::string>{
          R"({"t":1.034123000,"type":"i2c","ops":["START","0x77 W ACK","0xF4 ACK","0x2E ACK","STOP"]})"});
}

TEST_F(BusTest, WriteThenReadIsOneTransaction) {
  EXPECT_EQ(master_.read(5, 0x42, 0x10, 3), (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2}));
  EXPECT_EQ(probe_.calls, (Ops{"start W", "write 16", "start R", "read", "read", "read", "stop"}));
  EXPECT_EQ(transcript(),
            Ops{transcript::line(5, {"START", "0x42 W ACK", "0x10 ACK", "RESTART", "0x42 R ACK",
                                     "0xA0 ACK", "0xA1 ACK", "0xA2 NACK", "STOP"})});
}

TEST_F(BusTest, NobodyAtTheAddress) {
  EXPECT_EQ(master_.write(0, 0x50, {0x01}),
            (std::vector<Outcome>{Outcome::ack, Outcome::nack, Outcome::nack}));
  EXPECT_EQ(master_.read(1, 0x50, 0x01, 1), std::vector<std::uint8_t>{0xFF});
  EXPECT_TRUE(probe_.calls.empty());
}

TEST_F(BusTest, AbortEndsTheTransactionLikeAStop) {
  bus_.start(7);
  bus_.address(7, 0x42 << 1);
  bus_.abort(9, "time bound \"2 ms\"");
  EXPECT_EQ(probe_.calls, (Ops{"start W", "stop"}));
  EXPECT_EQ(transcript(),
            Ops{transcript::line(7, {"START", "0x42 W ACK", "ABORT time bound \"2 ms\""})});
  EXPECT_NE(transcript()[0].find(R"("ABORT time bound \"2 ms\"")"), std::string::npos);
}

TEST_F(BusTest, StepsOutsideATransactionAreRefused) {
  std::uint8_t byte = 0;
  EXPECT_EQ(bus_.address(0, 0x42 << 1), Outcome::bus_error);
  EXPECT_EQ(bus_.write(0, 1), Outcome::bus_error);
  EXPECT_EQ(bus_.read(0, false, byte), Outcome::bus_error);
  bus_.stop(0);
  EXPECT_TRUE(probe_.calls.empty());
  EXPECT_TRUE(transcript().empty());
}

struct FaultCase {
  FaultKind kind;
  std::vector<Outcome> outcomes;  // start, address, one written byte
  Ops ops;
  Ops calls;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << static_cast<int>(c.kind); }

class BusFaultTest : public BusTest, public testing::WithParamInterface<FaultCase> {};

// One write transaction just before, at the start of, at the end of and just after the window.
TEST_P(BusFaultTest, ActsOnlyInsideItsWindow) {
  constexpr Nanos from = 1 * ns_per_s, to = 2 * ns_per_s;
  const FaultCase& c = GetParam();
  bus_.set_faults({{c.kind, from, to}});
  const std::vector<Outcome> healthy{Outcome::ack, Outcome::ack, Outcome::ack};
  const Ops healthy_ops{"START", "0x42 W ACK", "0xF4 ACK", "STOP"};
  const Ops healthy_calls{"start W", "write 244", "stop"};

  Ops expected_log;
  for (const Nanos t : {from - 1, from, to - 1, to}) {
    const bool inside = t >= from && t < to;
    SCOPED_TRACE(t);
    probe_.calls.clear();
    EXPECT_EQ(master_.write(t, 0x42, {0xF4}), inside ? c.outcomes : healthy);
    EXPECT_EQ(probe_.calls, inside ? c.calls : healthy_calls);
    EXPECT_EQ(bus_.sda_low(t), inside && c.kind == FaultKind::stuck_sda);
    EXPECT_EQ(bus_.scl_low(t), inside && c.kind == FaultKind::stuck_scl);
    expected_log.push_back(transcript::line(t, inside ? c.ops : healthy_ops));
  }
  EXPECT_EQ(transcript(), expected_log);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BusFaultTest,
    testing::Values(FaultCase{FaultKind::absent,
                              {Outcome::ack, Outcome::nack, Outcome::nack},
                              {"START", "0x42 W NACK", "0xF4 NACK", "STOP"},
                              {}},
                    FaultCase{FaultKind::nack_data,
                              {Outcome::ack, Outcome::ack, Outcome::nack},
                              {"START", "0x42 W ACK", "0xF4 NACK", "STOP"},
                              {"start W", "stop"}},
                    FaultCase{FaultKind::bus_error,
                              {Outcome::ack, Outcome::bus_error, Outcome::bus_error},
                              {"START", "FAULT bus-error", "STOP"},
                              {}},
                    FaultCase{FaultKind::arbitration_lost,
                              {Outcome::ack, Outcome::arbitration_lost, Outcome::arbitration_lost},
                              {"START", "FAULT arbitration-lost", "STOP"},
                              {}},
                    FaultCase{FaultKind::stuck_sda,
                              {Outcome::busy, Outcome::busy, Outcome::busy},
                              {"FAULT busy", "STOP HELD", "ABORT reset"},
                              {}},
                    // SCL held low: no START, as with SDA held.
                    FaultCase{FaultKind::stuck_scl,
                              {Outcome::busy, Outcome::busy, Outcome::busy},
                              {"FAULT busy", "STOP HELD", "ABORT reset"},
                              {}},
                    // The lock is the controller's: the bus is not touched.
                    FaultCase{FaultKind::busy_lock,
                              {Outcome::ack, Outcome::ack, Outcome::ack},
                              {"START", "0x42 W ACK", "0xF4 ACK", "STOP"},
                              {"start W", "write 244", "stop"}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = fault_kind_name(info.param.kind);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// A stuck window that opens in the middle of a read: the master's next written byte loses
// arbitration, a read clocks in zeros, and no STOP can be made until the line is let go.
TEST_F(BusTest, StuckSdaInTheMiddleOfATransaction) {
  bus_.set_faults({{FaultKind::stuck_sda, 10, 20}});
  std::uint8_t byte = 0xEE;
  ASSERT_EQ(bus_.start(0), Outcome::ack);
  ASSERT_EQ(bus_.address(0, 0x42 << 1 | 1), Outcome::ack);
  EXPECT_EQ(bus_.read(10, true, byte), Outcome::ack);
  EXPECT_EQ(byte, 0x00);
  EXPECT_EQ(bus_.write(10, 0x55), Outcome::arbitration_lost);
  EXPECT_EQ(bus_.start(10), Outcome::arbitration_lost);
  EXPECT_EQ(bus_.stop(10), Outcome::busy);
  EXPECT_EQ(bus_.stop(15), Outcome::busy);
  EXPECT_EQ(probe_.calls, (Ops{"start R"}));
  EXPECT_EQ(bus_.stop(20), Outcome::ack);
  EXPECT_EQ(probe_.calls, (Ops{"start R", "stop"}));
  EXPECT_EQ(transcript(),
            Ops{transcript::line(0, {"START", "0x42 R ACK", "0x00 ACK", "FAULT arbitration-lost",
                                     "STOP HELD", "STOP"})});
}

// SCL held low from the middle of a read: the next byte cannot be clocked, no STOP can be
// made, and pulses by hand do not happen on the wire (nor free it) until the window ends.
TEST_F(BusTest, StuckSclInTheMiddleOfATransaction) {
  bus_.set_faults({{FaultKind::stuck_scl, 10, 20}});
  std::uint8_t byte = 0xEE;
  ASSERT_EQ(bus_.start(0), Outcome::ack);
  ASSERT_EQ(bus_.address(0, 0x42 << 1 | 1), Outcome::ack);
  EXPECT_EQ(bus_.read(5, true, byte), Outcome::ack);
  EXPECT_EQ(byte, 0xA0);
  EXPECT_EQ(bus_.read(10, false, byte), Outcome::busy);
  EXPECT_FALSE(bus_.sda_low(10));
  EXPECT_EQ(bus_.stop(12), Outcome::busy);
  for (int i = 0; i < 9; ++i) bus_.clock_pulse(15);
  EXPECT_EQ(bus_.clock_pulses(), 0u);
  EXPECT_TRUE(bus_.scl_low(19));
  EXPECT_FALSE(bus_.scl_low(20));
  EXPECT_EQ(bus_.stop(20), Outcome::ack);
  // The acknowledged byte made the target go on with its next one, which was never clocked.
  EXPECT_EQ(probe_.calls, (Ops{"start R", "read", "read", "stop"}));
  EXPECT_EQ(transcript(), Ops{transcript::line(0, {"START", "0x42 R ACK", "0xA0 ACK", "FAULT busy",
                                                   "STOP HELD", "STOP"})});
}

// A read the master did not acknowledge makes the target let go of SDA: a byte clocked after
// it is nobody's (0xFF) and never reaches the target, whose next read (after a repeated START)
// gives the byte it would have given.
TEST_F(BusTest, AByteClockedAfterANackIsNobodys) {
  std::uint8_t byte = 0;
  ASSERT_EQ(bus_.start(0), Outcome::ack);
  ASSERT_EQ(bus_.address(0, 0x42 << 1 | 1), Outcome::ack);
  EXPECT_EQ(bus_.read(1, false, byte), Outcome::ack);
  EXPECT_EQ(byte, 0xA0);
  EXPECT_FALSE(bus_.sda_low(1));
  for (const bool ack : {true, false}) {
    EXPECT_EQ(bus_.read(2, ack, byte), Outcome::nack);
    EXPECT_EQ(byte, 0xFF);
  }
  EXPECT_FALSE(bus_.sda_low(3));
  ASSERT_EQ(bus_.start(4), Outcome::ack);
  ASSERT_EQ(bus_.address(4, 0x42 << 1 | 1), Outcome::ack);
  EXPECT_EQ(bus_.read(5, false, byte), Outcome::ack);
  EXPECT_EQ(byte, 0xA1);
  EXPECT_EQ(bus_.stop(6), Outcome::ack);
  EXPECT_EQ(probe_.calls, (Ops{"start R", "read", "start R", "read", "stop"}));
  EXPECT_EQ(transcript(),
            Ops{transcript::line(0, {"START", "0x42 R ACK", "0xA0 NACK", "0xFF ACK", "0xFF NACK",
                                     "RESTART", "0x42 R ACK", "0xA1 NACK", "STOP"})});
}

// A target whose byte the master acknowledged goes on with the next one: its first bit is on
// SDA at once. A 0 there keeps the STOP from being made and holds the bus until the master
// clocks the byte out (eight bits, then the acknowledge slot nobody pulls low) or makes a
// START by hand; a 1 lets the STOP through. Either way it cost the target a byte.
struct AckedLastCase {
  const char* name;
  std::uint8_t next;       // the byte the target goes on with
  bool start_by_hand;      // after the clocking below
  std::uint32_t pulses;    // clocked by hand
  bool held_after_pulses;  // SDA still low after them
};

void PrintTo(const AckedLastCase& c, std::ostream* os) { *os << c.name; }

class AckedLastByte : public BusTest, public testing::WithParamInterface<AckedLastCase> {};

TEST_P(AckedLastByte, KeepsTheTargetDrivingSda) {
  const AckedLastCase& c = GetParam();
  std::uint8_t byte = 0;
  probe_.next = 0x10;
  ASSERT_EQ(bus_.start(0), Outcome::ack);
  ASSERT_EQ(bus_.address(0, 0x42 << 1 | 1), Outcome::ack);
  EXPECT_EQ(bus_.read(1, true, byte), Outcome::ack);
  EXPECT_EQ(byte, 0x10);
  probe_.next = c.next;
  EXPECT_EQ(bus_.read(2, true, byte), Outcome::ack);  // meant as the last, but acknowledged
  EXPECT_EQ(byte, 0x11);
  const bool low = (c.next & 0x80) == 0;
  EXPECT_EQ(bus_.sda_low(3), low);
  EXPECT_EQ(bus_.stop(3), low ? Outcome::busy : Outcome::ack);
  if (!low) {
    EXPECT_FALSE(bus_.sda_low(4));  // the STOP ended its byte
    EXPECT_EQ(transcript(),
              Ops{transcript::line(0, {"START", "0x42 R ACK", "0x10 ACK", "0x11 ACK", "STOP"})});
    return;
  }
  bus_.abort(4, "reset");
  EXPECT_TRUE(bus_.sda_low(5));  // the controller's reset does not stop the target
  EXPECT_EQ(bus_.start(6), Outcome::busy);
  bus_.abort(6, "reset");
  for (std::uint32_t i = 0; i < c.pulses; ++i) bus_.clock_pulse(7);
  EXPECT_EQ(bus_.sda_low(8), c.held_after_pulses);
  if (c.start_by_hand) bus_.start_by_hand(8);
  EXPECT_EQ(bus_.sda_low(8), c.held_after_pulses && !c.start_by_hand);
  EXPECT_EQ(probe_.calls, (Ops{"start R", "read", "read", "read", "stop"}));
  EXPECT_EQ(transcript(), (Ops{transcript::line(0, {"START", "0x42 R ACK", "0x10 ACK", "0x11 ACK",
                                                    "STOP HELD", "ABORT reset"}),
                               transcript::line(6, {"FAULT busy", "ABORT reset"})}));
}

INSTANTIATE_TEST_SUITE_P(
    NextBytes, AckedLastByte,
    testing::Values(AckedLastCase{"msb_one_stop_goes_out", 0x80, false, 0, false},
                    AckedLastCase{"zero_byte_held_through_seven_pulses", 0x00, false, 7, true},
                    AckedLastCase{"zero_byte_lets_go_at_its_acknowledge_slot", 0x00, false, 8,
                                  false},
                    AckedLastCase{"low_bit_then_high_bit_frees_sda", 0x40, false, 1, false},
                    AckedLastCase{"start_by_hand_frees_it", 0x00, true, 3, true}),
    [](const testing::TestParamInfo<AckedLastCase>& info) { return std::string(info.param.name); });

// The controller's BUSY lock: set from the window's start, still set after its end until the
// errata's recovery clears it; inside the window the recovery does not hold.
TEST(BusyLock, HoldsFromTheWindowUntilTheRecoveryAfterIt) {
  constexpr Nanos from = 1000, to = 2000;
  Bus bus;
  BusyLock lock;
  bus.set_faults({{FaultKind::busy_lock, from, to}});
  EXPECT_FALSE(lock.locked(bus, from - 1));
  lock.recover(bus, from - 1);
  EXPECT_TRUE(lock.locked(bus, from));
  lock.recover(bus, from + 500);
  EXPECT_TRUE(lock.locked(bus, from + 501));
  EXPECT_TRUE(lock.locked(bus, to + 5000));  // the window's end alone does not free it
  EXPECT_FALSE(bus.sda_low(to + 5000));      // both lines idle
  lock.recover(bus, to);
  EXPECT_FALSE(lock.locked(bus, to));
  EXPECT_FALSE(lock.locked(bus, to + 5000));
}

// Each controller has its own latch: one's recovery frees that one only, and a window added
// after a recovery locks again from its own start.
TEST(BusyLock, IsEachControllersOwnAndEachWindowsOwn) {
  constexpr Nanos from = 1000, to = 2000;
  Bus bus;
  BusyLock recovered, other;
  bus.set_faults({{FaultKind::busy_lock, from, to}, {FaultKind::stuck_sda, 0, forever}});
  recovered.recover(bus, to);
  EXPECT_FALSE(recovered.locked(bus, to));
  EXPECT_TRUE(other.locked(bus, to));
  bus.add_fault({FaultKind::busy_lock, 3000, 4000});
  EXPECT_FALSE(recovered.locked(bus, 2999));
  EXPECT_TRUE(recovered.locked(bus, 3000));
  recovered.recover(bus, 3999);
  EXPECT_TRUE(recovered.locked(bus, 5000));
  recovered.recover(bus, 4000);
  EXPECT_FALSE(recovered.locked(bus, 5000));
  EXPECT_TRUE(other.locked(bus, 5000));
}

struct ReleaseCase {
  std::uint32_t release_pulses;  // 0: never
  std::uint32_t pulses_given;
  bool free_after;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.release_pulses << " to release, " << c.pulses_given << " given";
}

class StuckReleaseTest : public testing::TestWithParam<ReleaseCase> {};

TEST_P(StuckReleaseTest, LetsGoAfterItsPulses) {
  const ReleaseCase& c = GetParam();
  constexpr Nanos from = 100, to = 1000;
  Bus bus;
  bus.set_faults({{FaultKind::stuck_sda, from, to}});
  bus.set_stuck_release_pulses(c.release_pulses);
  for (int i = 0; i < 20; ++i) bus.clock_pulse(from - 1);  // before the window: not counted
  EXPECT_TRUE(bus.sda_low(from));
  for (std::uint32_t i = 0; i < c.pulses_given; ++i) bus.clock_pulse(from + i);
  EXPECT_EQ(bus.clock_pulses(), 20 + c.pulses_given);
  EXPECT_EQ(bus.sda_low(500), !c.free_after);
  EXPECT_EQ(bus.start(500), c.free_after ? Outcome::ack : Outcome::busy);
  bus.stop(500);
  EXPECT_EQ(bus.sda_low(900), !c.free_after);  // once free, free for the rest of the window
  EXPECT_FALSE(bus.sda_low(to));               // the window's end frees it in any case
}

INSTANTIATE_TEST_SUITE_P(Pulses, StuckReleaseTest,
                         testing::Values(ReleaseCase{9, 8, false}, ReleaseCase{9, 9, true},
                                         ReleaseCase{3, 3, true}, ReleaseCase{0, 100, false}),
                         [](const testing::TestParamInfo<ReleaseCase>& info) {
                           return "release_" + std::to_string(info.param.release_pulses) +
                                  "_after_" + std::to_string(info.param.pulses_given);
                         });

}  // namespace
}  // namespace sim
