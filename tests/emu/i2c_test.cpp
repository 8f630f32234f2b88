// The emulated I2C2 as strict as the chip, and the board's I2C driver on it: the model's own
// rules on small images, wrong drivers that must fail as on silicon, every reception length
// of the real driver, and its error, time-out and recovery paths with exact expectations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console_text.h"
#include "emu/board.h"
#include "emu/elf_image.h"
#include "run.h"
#include "sim/bmp085_math.h"
#include "sim/transcript.h"
#include "sim/world.h"

namespace {

namespace tr = sim::transcript;
using Ops = std::vector<std::string>;

// ---- running an image in-process --------------------------------------------------------------

struct Outcome {
  emu::Status status = emu::Status::running;
  std::string report;
  std::string console;
  std::vector<std::string> warnings;
  std::vector<int> entered;        // exceptions taken
  std::vector<std::string> i2c;    // the transcript, one event line a transaction
  std::uint32_t clock_pulses = 0;  // SCL pulses made by hand
};

Outcome run_image(const std::string& elf, std::vector<sim::FaultWindow> faults, double seconds,
                  std::uint32_t release_pulses = 9) {
  Outcome r;
  sim::WorldSettings settings;
  settings.faults = std::move(faults);
  const std::string events_path = emu_test::temp_path("i2c.jsonl");
  std::string error;
  const std::optional<emu::Image> image = emu::load_elf(elf, error);
  EXPECT_TRUE(image.has_value()) << error;
  if (!image) return r;
  auto events = sim::EventLog::open(events_path, error);
  EXPECT_TRUE(events) << error;
  if (!events) return r;
  {
    sim::World world(settings, std::move(events));
    world.bus().set_stuck_release_pulses(release_pulses);
    emu::BoardConfig config;
    config.world = &world;
    config.usart1 = [&r](std::uint8_t byte) { r.console.push_back(static_cast<char>(byte)); };
    config.warning = [&r](std::string_view line) { r.warnings.emplace_back(line); };
    config.on_exception = [&r](const emu::ExceptionEvent& e) {
      if (e.kind == emu::ExceptionEvent::Kind::entry) r.entered.push_back(e.number);
    };
    emu::Board board(*image, config);
    r.status = board.run_until(static_cast<sim::Nanos>(seconds * sim::ns_per_s));
    r.report = board.report();
    board.finish();
    r.clock_pulses = world.bus().clock_pulses();
  }
  for (const std::string& line : emu_test::lines(emu_test::read_file(events_path))) {
    if (line.find("\"type\":\"i2c\"") != std::string::npos) r.i2c.push_back(line);
  }
  std::remove(events_path.c_str());
  return r;
}

sim::Nanos ms(double v) { return static_cast<sim::Nanos>(v * 1e6); }
sim::Nanos us(double v) { return static_cast<sim::Nanos>(v * 1e3); }

// The "ops" member of a transcript line, as transcript::fields gives it.
std::string ops_of(const std::string& line) {
  const std::size_t at = line.find("\"ops\":");
  const std::size_t end = line.rfind('}');
  if (at == std::string::npos || end == std::string::npos || end < at) return "";
  return line.substr(at, end - at);
}

// The device time of a transcript line, in nanoseconds.
sim::Nanos time_of(const std::string& line) {
  const std::size_t at = line.find("\"t\":");
  if (at == std::string::npos) return 0;
  return static_cast<sim::Nanos>(std::strtod(line.c_str() + at + 4, nullptr) * 1e9 + 0.5);
}

// The sensor's calibration registers from 0xAA, as its words hold them (MSB first).
std::vector<int> calibration_bytes(std::size_t n) {
  std::vector<int> out;
  for (const std::uint16_t w : sim::datasheet_calibration.words()) {
    out.push_back(w >> 8);
    out.push_back(w & 0xFF);
  }
  out.resize(n);
  return out;
}

// START, address (write), reg, RESTART, address (read), the bytes (all ACKed but the last),
// STOP.
Ops read_ops(std::uint8_t reg, const std::vector<int>& bytes) {
  Ops ops{std::string(tr::start), tr::address(0x77, false, true), tr::byte(reg, true),
          std::string(tr::restart), tr::address(0x77, true, true)};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ops.push_back(tr::byte(static_cast<std::uint8_t>(bytes[i]), i + 1 < bytes.size()));
  }
  ops.push_back(std::string(tr::stop));
  return ops;
}

std::string bytes_text(const std::vector<int>& bytes) {
  std::string out;
  for (const int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// ---- the model's own rules, on small polled images ------------------------------------------

struct Rule {
  const char* image;
  std::vector<int> said;  // the bytes the image sends on USART1
  Ops ops;                // its one transaction
  int exception;          // an exception it must have taken (0: none)
};

void PrintTo(const Rule& c, std::ostream* os) { *os << c.image; }

class ModelRule : public testing::TestWithParam<Rule> {};

TEST_P(ModelRule, HoldsOnTheBus) {
  const Rule& c = GetParam();
  const Outcome r = run_image(emu_test::image_path(c.image), {}, 0.005);
  ASSERT_EQ(r.status, emu::Status::running) << r.report;
  EXPECT_EQ(r.console, bytes_text(c.said));
  ASSERT_EQ(r.i2c.size(), 1u);
  EXPECT_EQ(ops_of(r.i2c[0]), tr::fields(c.ops));
  if (c.exception != 0) {
    EXPECT_NE(std::find(r.entered.begin(), r.entered.end(), c.exception), r.entered.end());
  }
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
}

INSTANTIATE_TEST_SUITE_P(
    Images, ModelRule,
    testing::Values(
        // A master that waits 200 us at BTF loses nothing: SCL is held, no byte more comes.
        Rule{"btfwait", {0x01, 0x98, 0xFF}, read_ops(0xAA, {0x01, 0x98, 0xFF}), 0},
        // SR2 read alone leaves ADDR (SR1 0x02: ADDR, nothing received); SR1 then SR2 clear it.
        Rule{"addrsr2", {0x02, 0x01}, read_ops(0xAA, {0x01}), 0},
        // POS set during a reception: the byte in the shift register keeps its ACK.
        Rule{"posmid", {0x01, 0x98, 0xFF}, read_ops(0xAA, {0x01, 0x98, 0xFF}), 0},
        // A NACK sets AF (SR1 bit 10) and raises the error interrupt (IRQ 34).
        Rule{"nack",
             {0x04},
             {std::string(tr::start), tr::address(0x50, false, false), std::string(tr::stop)},
             16 + 34}),
    [](const testing::TestParamInfo<Rule>& info) { return std::string(info.param.image); });

// ---- wrong drivers fail on baro-emu as they would on a board -----------------------------------

struct WrongDriver {
  const char* name;
  const char* image;
  std::vector<std::string> faults;  // --fault values
  int status;                       // baro-emu's exit status
  std::string message;              // on stderr
  std::vector<int> said;            // USART1
  std::vector<Ops> ops;             // the transactions the run let end, in order
};

void PrintTo(const WrongDriver& c, std::ostream* os) { *os << c.name; }

class WrongDriverImage : public testing::TestWithParam<WrongDriver> {};

const std::string pending_stop =
    "CR1 written while STOP is pending: the manual (RM0008) forbids any write to I2C_CR1 until "
    "the hardware has cleared START and STOP";
const std::string locked = "I2C2 START asked for while BUSY is locked";

TEST_P(WrongDriverImage, FailsAsOnTheChip) {
  const WrongDriver& c = GetParam();
  const std::string events = emu_test::temp_path("wrong.jsonl");
  std::vector<std::string> args{"--seconds", "0.005", "--events", events};
  for (const std::string& f : c.faults) args.insert(args.end(), {"--fault", f});
  args.push_back(emu_test::image_path(c.image));
  const emu_test::Run r = emu_test::run(BARO_EMU, args);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.message.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    const std::string prefix = c.status == 4 ? "baro-emu: finding: " : "baro-emu: ";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.out, bytes_text(c.said));
  std::vector<std::string> i2c;
  for (const std::string& line : emu_test::lines(emu_test::read_file(events))) {
    if (line.find("\"type\":\"i2c\"") != std::string::npos) i2c.push_back(line);
  }
  std::remove(events.c_str());
  ASSERT_EQ(i2c.size(), c.ops.size()) << (i2c.empty() ? "" : i2c[0]);
  for (std::size_t i = 0; i < i2c.size(); ++i) EXPECT_EQ(ops_of(i2c[i]), tr::fields(c.ops[i]));
}

// The sensor's address with the direction, acknowledged or not.
std::string sensor(bool read, bool ack = true) { return tr::address(0x77, read, ack); }
const std::string start{tr::start}, restart{tr::restart}, stop{tr::stop};

// A two-byte reception with a late STOP from 0xAC (0xFF, 0xB8): the third byte is nobody's
// (0xFF, not register 0xAE's 0xC7), and the pointer did not move: a read without a register
// gives 0xAE's 0xC7, not 0xAF's 0xD1.
std::vector<Ops> with_extra_byte() {
  Ops ops = read_ops(0xAC, {0xFF, 0xB8});
  ops.insert(ops.end() - 1, tr::byte(0xFF, false));
  return {ops, Ops{start, sensor(true), tr::byte(0xC7, false), stop}};
}

// A one-byte reception from 0xAF with ACK left set: the sensor drives its next byte and holds
// the STOP; then `end`.
Ops held_stop(const std::string& end) {
  return {start,        sensor(false),        tr::byte(0xAF, true),       restart,
          sensor(true), tr::byte(0xD1, true), std::string(tr::stop_held), end};
}

const Ops lost{start, tr::fault(sim::Outcome::arbitration_lost), stop};

INSTANTIATE_TEST_SUITE_P(
    Images, WrongDriverImage,
    testing::Values(
        // ACK left set for a one-byte reception: the byte is acknowledged, the sensor drives
        // the next one (0x7F), the STOP cannot be made (CR1 0x06: STOP and ACK still set;
        // SR2 0x03: BUSY, MSL) and the next START is written while STOP is pending.
        WrongDriver{"lateack1", "lateack1", {}, 4, pending_stop, {0xD1, 0x06, 0x03}, {}},
        // ACK never cleared in a three-byte reception: the same held STOP.
        WrongDriver{"lateack3", "lateack3", {}, 4, pending_stop, {0xB8, 0xC7, 0xD1}, {}},
        // STOP asked for after both reads at BTF: one more byte is clocked, after the NACK.
        WrongDriver{"latestop2", "latestop2", {}, 0, "", {0xFF, 0xB8, 0xFF}, with_extra_byte()},
        // POS cleared right after STOP, as the driver once did.
        WrongDriver{"stoppos", "stoppos", {}, 4, pending_stop, {}, {}},
        // ACK set by a read-modify-write of CR1 while the START asked for is not yet out.
        WrongDriver{"pendstart",
                    "pendstart",
                    {},
                    4,
                    "CR1 written while START is pending: the manual (RM0008) forbids",
                    {},
                    {}},
        // The BUSY lock met with SWRST alone: START never goes out.
        WrongDriver{"lockswrst", "lockswrst", {"busy-lock@0-0.0005"}, 0, locked, {'B'}, {}},
        // The errata's recovery clears it (the reference for the one above).
        WrongDriver{"lockerrata",
                    "lockerrata",
                    {"busy-lock@0-0.0005"},
                    0,
                    "",
                    {'S'},
                    {Ops{start, sensor(false), stop}}},
        // Its levels a store apart (0.375 us): none lasts long enough to be seen, the lock
        // stays.
        WrongDriver{"lockfast", "lockfast", {"busy-lock@0-0.0005"}, 0, locked, {'B'}, {}},
        // The recovery begun with PE off while the lock holds a START pending: taken.
        WrongDriver{"lockpending",
                    "lockpending",
                    {"busy-lock@0-0.0005"},
                    0,
                    locked,
                    {'S'},
                    {Ops{start, sensor(false), stop}}},
        // SWRST while that START is pending: taken too; without the pin sequence the lock stays.
        WrongDriver{"lockpendswrst", "lockpendswrst", {"busy-lock@0-0.0005"}, 0, locked, {'B'}, {}},
        // The pins decide what reaches the bus: alternate-function open-drain (the reference:
        // SR1's upper byte 0, SR2 0 after the STOP), floating inputs or open-drain outputs
        // (nothing on the bus: AF, SR1 0x04), alternate-function push-pull (a finding).
        WrongDriver{"pinsaf", "pinsaf", {}, 0, "", {0x00, 0x00}, {Ops{start, sensor(false), stop}}},
        WrongDriver{"pinsfloat", "pinsfloat", {}, 0, "", {0x04, 0x00}, {}},
        WrongDriver{"pinsgpio", "pinsgpio", {}, 0, "", {0x04, 0x00}, {}},
        WrongDriver{"pinsafpp",
                    "pinsafpp",
                    {},
                    4,
                    "PB10 (I2C2 SCL) set up as an alternate-function push-pull output",
                    {},
                    {}},
        // Nine pulses by hand against a target holding SDA: levels of 10 us free it (IDR's
        // upper byte 0x0C: both high); of 0.375 and 0.625 us they are not seen (0x04: SDA
        // low); as push-pull outputs SDA is driven high against the target (a finding).
        WrongDriver{"pulsesslow", "pulsesslow", {"stuck-sda"}, 0, "", {0x0C}, {}},
        WrongDriver{"pulsesfast", "pulsesfast", {"stuck-sda"}, 0, "", {0x04}, {}},
        WrongDriver{"pulsespp",
                    "pulsespp",
                    {"stuck-sda"},
                    4,
                    "PB11 (I2C2 SDA) driven high as a push-pull output while a target holds the "
                    "line low",
                    {},
                    {}},
        // Under SWRST CR2, CCR and TRISE read 0, 0, 2 and a CR2 write is lost; PE alone after
        // it asks for a START with CCR 0.
        WrongDriver{"swrstregs", "swrstregs", {}, 4, "START with CCR below 4", {0, 0, 2, 0}, {}},
        WrongDriver{"ccrpe", "ccrpe", {}, 4, "CCR written while PE = 1", {}, {}},
        WrongDriver{"trisepe", "trisepe", {}, 4, "TRISE written while PE = 1", {}, {}},
        // BUSY with PE = 0 follows the lines: a target holding either low sets it.
        WrongDriver{"busyoff_idle", "busyoff", {}, 0, "", {0x00}, {}},
        WrongDriver{"busyoff_stucksda", "busyoff", {"stuck-sda"}, 0, "", {0x02}, {}},
        WrongDriver{"busyoff_stuckscl", "busyoff", {"stuck-scl"}, 0, "", {0x02}, {}},
        // A held STOP goes out at its next try once SCL clocked by hand lets the sensor go
        // (CR1's upper byte 0x04: ACK left, STOP done; SR2 0); SWRST is taken while it is
        // pending and ends the transaction, the sensor still holding SDA (SR2 0x02: BUSY).
        WrongDriver{"heldstop", "heldstop", {}, 0, "", {0xD1, 0x04, 0x00}, {held_stop(stop)}},
        WrongDriver{"heldswrst",
                    "heldswrst",
                    {},
                    0,
                    "",
                    {0xD1, 0x00, 0x02},
                    {held_stop(tr::abort("reset"))}},
        // After ARLO the other master's STOP clears a STOP asked for before it; one asked for
        // after it stays pending (CR1's upper byte 0x02), and the next START is a finding.
        WrongDriver{"arlostop", "arlostop", {"arbitration-lost"}, 0, "", {0x00, 0x00}, {lost}},
        WrongDriver{
            "arlolate", "arlolate", {"arbitration-lost"}, 4, pending_stop, {0x02, 0x00}, {lost}},
        // Byte N-1 read after the STOP condition: N (0xFF on the bus) reads 0xFE.
        WrongDriver{"lateread",
                    "lateread",
                    {},
                    0,
                    "",
                    {0x01, 0x98, 0xFE},
                    {read_ops(0xAA, {0x01, 0x98, 0xFF})}},
        // A DR write before TXE replaces the byte waiting in DR; the reference waits for TXE.
        WrongDriver{"drtwice",
                    "drtwice",
                    {},
                    0,
                    "",
                    {},
                    {Ops{start, sensor(false), tr::byte(0xF4, true), tr::byte(0x34, true), stop}}},
        WrongDriver{"drwait",
                    "drwait",
                    {},
                    0,
                    "",
                    {},
                    {Ops{start, sensor(false), tr::byte(0xF4, true), tr::byte(0x2E, true),
                         tr::byte(0x34, true), stop}}}),
    [](const testing::TestParamInfo<WrongDriver>& info) { return std::string(info.param.name); });

// ---- the board's driver: every reception length ---------------------------------------------

// One line of the transfer image: "len 3 -> 2 in 575 us: 1 152 255".
struct Transfer {
  int length = -1;
  int result = 0;
  int us = -1;
  std::vector<int> bytes;
};

std::vector<Transfer> transfers(const std::string& console) {
  std::vector<Transfer> out;
  // Whole lines only: the run may end in the middle of one.
  for (const std::string& line : emu_test::lines(console.substr(0, console.rfind('\n') + 1))) {
    std::istringstream in(line);
    Transfer t;
    std::string len, arrow, in_word, unit;
    if (!(in >> len >> t.length >> arrow >> t.result >> in_word >> t.us >> unit) || len != "len" ||
        arrow != "->" || in_word != "in" || unit != "us:") {
      continue;
    }
    for (int b = 0; in >> b;) t.bytes.push_back(b);
    out.push_back(t);
  }
  return out;
}

constexpr int lengths[] = {1, 2, 3, 4, 6};

TEST(DriverOnEmulatedBoard, EveryReceptionLengthEndsWithItsNackAndStop) {
  const Outcome r = run_image(BARO_XFER_CHECK_ELF, {}, 0.06);
  ASSERT_EQ(r.status, emu::Status::running) << r.report;
  const std::vector<Transfer> t = transfers(r.console);
  ASSERT_GE(t.size(), 10u);
  ASSERT_GE(r.i2c.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    const int n = lengths[i % 5];
    SCOPED_TRACE(n);
    EXPECT_EQ(t[i].length, n);
    EXPECT_EQ(t[i].result, 2);
    EXPECT_EQ(t[i].bytes, calibration_bytes(static_cast<std::size_t>(n)));
    // START, two addresses and the register, the repeated START, the bytes and the STOP at
    // 10 us a bit; the driver's own time on top is a few microseconds.
    const int bits = 1 + 9 + 9 + 1 + 9 + 9 * n + 1;
    EXPECT_GE(t[i].us, bits * 10);
    EXPECT_LT(t[i].us, bits * 10 + 10);
    EXPECT_EQ(ops_of(r.i2c[i]), tr::fields(read_ops(0xAA, calibration_bytes(n))));
  }
}

// ---- the board's driver: error, time-out and recovery paths -------------------------------

struct DriverFault {
  const char* name;
  sim::FaultKind kind;
  sim::Nanos after;        // the window's end, after the START of the transfer it strikes
  int min_us;              // the failed transfer's time: from min_us, less than 20 us more
  std::optional<Ops> ops;  // its transaction; none when no START could go out
  std::uint32_t pulses;    // SCL pulses made since reset (one in the errata's sequence at
                           // start and in every recovery, nine to free a stuck target)
};

void PrintTo(const DriverFault& c, std::ostream* os) { *os << c.name; }

class DriverFaultPath : public testing::TestWithParam<DriverFault> {};

// The window opens 1 ms before the first transfer of the second round (a one-byte read) and
// closes as given (after the step the fault acts on): that transfer fails, in its time, with its
// transcript, and every other transfer of the run succeeds.
TEST_P(DriverFaultPath, FailsOneTransferInItsTimeAndRecovers) {
  const DriverFault& c = GetParam();
  const Outcome healthy = run_image(BARO_XFER_CHECK_ELF, {}, 0.045);
  ASSERT_GE(healthy.i2c.size(), 6u);
  const sim::Nanos struck = time_of(healthy.i2c[5]);
  const Outcome r =
      run_image(BARO_XFER_CHECK_ELF, {{c.kind, struck - ms(1), struck + c.after}}, 0.12);
  ASSERT_EQ(r.status, emu::Status::running) << r.report;
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  const std::vector<Transfer> t = transfers(r.console);
  ASSERT_GE(t.size(), 15u);
  for (std::size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 5) {
      EXPECT_EQ(t[i].length, 1);
      EXPECT_EQ(t[i].result, -1);
      EXPECT_EQ(t[i].bytes, std::vector<int>{0});
      EXPECT_GE(t[i].us, c.min_us);
      EXPECT_LT(t[i].us, c.min_us + 20);
    } else {
      EXPECT_EQ(t[i].result, 2);
      EXPECT_EQ(t[i].bytes, calibration_bytes(static_cast<std::size_t>(t[i].length)));
    }
  }
  ASSERT_GE(r.i2c.size(), 7u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.i2c[i], healthy.i2c[i]);
  if (c.ops) {
    EXPECT_EQ(ops_of(r.i2c[5]), tr::fields(*c.ops));
    EXPECT_EQ(ops_of(r.i2c[6]), tr::fields(read_ops(0xAA, calibration_bytes(2))));
  } else {
    // Nothing went out for it: the next transaction is the two-byte read, after the bound.
    EXPECT_EQ(ops_of(r.i2c[5]), tr::fields(read_ops(0xAA, calibration_bytes(2))));
    EXPECT_GT(time_of(r.i2c[5]), struck + ms(2));
  }
  EXPECT_EQ(r.clock_pulses, c.pulses);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DriverFaultPath,
    testing::Values(
        // The error interrupt ends it at once, STOP included: START and address, 10 bits.
        DriverFault{
            "absent", sim::FaultKind::absent, us(300), 100,
            Ops{std::string(tr::start), tr::address(0x77, false, false), std::string(tr::stop)}, 1},
        DriverFault{"nack_data", sim::FaultKind::nack_data, us(300), 190,
                    Ops{std::string(tr::start), tr::address(0x77, false, true),
                        tr::byte(0xAA, false), std::string(tr::stop)},
                    1},
        DriverFault{
            "bus_error", sim::FaultKind::bus_error, us(300), 100,
            Ops{std::string(tr::start), tr::fault(sim::Outcome::bus_error), std::string(tr::stop)},
            1},
        DriverFault{"arbitration_lost", sim::FaultKind::arbitration_lost, us(300), 100,
                    Ops{std::string(tr::start), tr::fault(sim::Outcome::arbitration_lost),
                        std::string(tr::stop)},
                    1},
        // BUSY (SDA low) until the 2 ms bound, then the recovery: 10 us, nine pulses of 20 us
        // that free the target, and the errata's four 10 us steps.
        DriverFault{"stuck_sda", sim::FaultKind::stuck_sda, ms(3), 2000 + 10 + 180 + 40,
                    std::nullopt, 1 + 9 + 1},
        // BUSY locked: the bound, then the recovery without pulses; the window is over, so
        // the errata's sequence clears the lock.
        DriverFault{"busy_lock", sim::FaultKind::busy_lock, us(50), 2000 + 10 + 40, std::nullopt,
                    1 + 1},
        // SCL held low through the bound and the recovery's first phase: BUSY until the bound,
        // then no pulse (SDA reads high) and no errata sequence, since SCL reads low.
        DriverFault{"stuck_scl", sim::FaultKind::stuck_scl, us(2060), 2000 + 10, std::nullopt, 1}),
    [](const testing::TestParamInfo<DriverFault>& info) { return std::string(info.param.name); });

// A target stuck from reset, freed by the recoveries' SCL pulses: at most nine a recovery
// while SDA reads low, then one more in the errata's sequence once it reads high. A target
// that needs more than nine fails the transfer after it at its bound; one that never lets go
// fails every transfer until the window ends.
struct Stuck {
  const char* name;
  std::uint32_t release;  // pulses the target needs (0: never lets go)
  std::size_t failed;     // transfers failed (0 for every one in the window)
  int failed_us;          // the time each of them takes, less than 20 us more
  std::uint32_t pulses;   // made in all (0: nine a failed transfer and nine at reset)
};

void PrintTo(const Stuck& c, std::ostream* os) { *os << c.name; }

class StuckTarget : public testing::TestWithParam<Stuck> {};

TEST_P(StuckTarget, IsClockedFreeByTheRecovery) {
  const Stuck& c = GetParam();
  const Outcome r =
      run_image(BARO_XFER_CHECK_ELF, {{sim::FaultKind::stuck_sda, 0, ms(12)}}, 0.08, c.release);
  ASSERT_EQ(r.status, emu::Status::running) << r.report;
  const std::vector<Transfer> t = transfers(r.console);
  std::size_t failed = 0;
  while (failed < t.size() && t[failed].result == -1) {
    EXPECT_GE(t[failed].us, c.failed_us) << failed;
    EXPECT_LT(t[failed].us, c.failed_us + 20) << failed;
    ++failed;
  }
  if (c.failed != 0) {
    EXPECT_EQ(failed, c.failed);
  } else if (c.release == 0) {
    EXPECT_GE(failed, 2u);
  }
  ASSERT_LT(failed + 5, t.size());
  for (std::size_t i = failed; i < t.size(); ++i) EXPECT_EQ(t[i].result, 2) << i;
  EXPECT_EQ(r.clock_pulses, c.pulses != 0 ? c.pulses : 9 * (failed + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, StuckTarget,
    testing::Values(
        // Nine at reset free it; the errata's sequence adds its one.
        Stuck{"freed_by_nine", 9, 0, 0, 10},
        // Twelve: nine at reset, the first transfer fails at its bound (2 ms, 10 us, three
        // pulses of 20 us, the errata's four steps of 10 us) and frees it.
        Stuck{"freed_by_the_first_transfers_recovery", 12, 1, 2000 + 10 + 60 + 40, 13},
        // Never: nine pulses a recovery and no errata steps, every transfer in the window
        // fails at its bound; after the window the bus is free again.
        Stuck{"never_lets_go", 0, 0, 2000 + 10 + 180, 0}),
    [](const testing::TestParamInfo<Stuck>& info) { return std::string(info.param.name); });

// ---- the real image: a fault in the middle of a reception -----------------------------------

// The traced byte lists of the console ("nbyte:N" then "B.B.B."), in order. Ends on any text.
std::vector<std::vector<int>> traces(const std::string& console) {
  std::vector<std::vector<int>> out;
  std::size_t at = 0;
  while ((at = console.find("nbyte:", at)) != std::string::npos) {
    const std::size_t begin = console.find("\r\n", at);
    if (begin == std::string::npos) break;
    const std::size_t end = console.find("\r\n", begin + 2);
    if (end == std::string::npos) break;
    std::vector<int> bytes;
    std::size_t p = begin + 2;
    while (p < end) {
      const std::size_t dot = console.find('.', p);
      if (dot == std::string::npos || dot > end) break;
      bytes.push_back(std::atoi(console.substr(p, dot - p).c_str()));
      p = dot + 1;
    }
    out.push_back(bytes);
    at = end;
  }
  return out;
}

// A stuck SDA that strikes the pressure read of the second cycle after its first byte: the
// rest reads as zeros, the STOP cannot be made, the driver resets the controller at its bound
// and clocks the target free. The cycle traces zeros and reports its error; the next is whole.
TEST(FirmwareOnEmulatedBoard, AFaultAfterTheFirstByteOfAReceptionFailsThatCycleOnly) {
  const Outcome healthy = run_image(BARO_FIRMWARE_ELF, {}, 2.5);
  ASSERT_GE(healthy.i2c.size(), 19u);
  const std::vector<std::vector<int>> good = traces(healthy.console);
  ASSERT_GE(good.size(), 15u);
  const std::vector<int>& pressure = good[14];  // 11 calibration words, then UT and UP a cycle
  ASSERT_EQ(pressure.size(), 3u);
  ASSERT_EQ(ops_of(healthy.i2c[18]), tr::fields(read_ops(0xF6, pressure)));
  // Its first byte ends 380 us after the START (38 bits), the second 90 us later.
  const sim::Nanos start = time_of(healthy.i2c[18]);
  const Outcome r = run_image(BARO_FIRMWARE_ELF,
                              {{sim::FaultKind::stuck_sda, start + us(430), start + ms(3)}}, 4.5);
  ASSERT_EQ(r.status, emu::Status::running) << r.report;
  // Everything before that trace as on the healthy run.
  std::size_t before = 0;
  for (int i = 0; i < 15 && before != std::string::npos; ++i) {
    before = healthy.console.find("nbyte:", i == 0 ? 0 : before + 1);
  }
  ASSERT_NE(before, std::string::npos);
  EXPECT_EQ(r.console.substr(0, before), healthy.console.substr(0, before));
  EXPECT_NE(r.console.find(expected::pressure_trace(0) + expected::sensor_error),
            std::string::npos);
  std::size_t errors = 0;
  for (std::size_t at = r.console.find("Sensor error"); at != std::string::npos;
       at = r.console.find("Sensor error", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u);
  ASSERT_GE(r.i2c.size(), 20u);
  const Ops held{
      std::string(tr::start),        tr::address(0x77, false, true),
      tr::byte(0xF6, true),          std::string(tr::restart),
      tr::address(0x77, true, true), tr::byte(static_cast<std::uint8_t>(pressure[0]), true),
      tr::byte(0x00, true),          tr::byte(0x00, false),
      std::string(tr::stop_held),    tr::abort("reset")};
  EXPECT_EQ(ops_of(r.i2c[18]), tr::fields(held));
  EXPECT_EQ(r.clock_pulses, 1 + 9 + 1);  // the errata's at start, nine, the errata's
  // The next cycle's four transfers are whole again.
  EXPECT_EQ(ops_of(r.i2c[19]), ops_of(healthy.i2c[15]));
}

}  // namespace

// ---- a target holding SCL low, on both boards ------------------------------------------------

namespace {

std::vector<std::string> i2c_lines(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : emu_test::lines(emu_test::read_file(path))) {
    if (line.find("\"type\":\"i2c\"") != std::string::npos) out.push_back(line);
  }
  std::remove(path.c_str());
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// SCL held low from 2.5 ms, in the first calibration read's address byte: the byte cannot be
// clocked, the controller waits until the transfer's bound resets it (the transcript ends
// "FAULT busy", "ABORT reset") and the calibration is read again. SCL held from 1.5 to 3.2 s,
// over the cycle at 2.2 s: BUSY keeps each of its four
// transfers from its START, each fails at its bound, and the recovery after it (SCL reads low)
// neither clocks nor runs the errata's sequence. The cycle at 3.2 s reads again; at 4.2 s SDA
// is held and the first transfer's recovery clocks the target free with nine pulses.
// baro-sim's host board does the same, so the consoles are equal byte for byte and every
// transaction starts within a microsecond on both.
TEST(StuckScl, FailsTheWindowsCyclesOnBothBoardsAlike) {
  const std::string sim_log = emu_test::temp_path("scl-sim.jsonl");
  const std::string emu_log = emu_test::temp_path("scl-emu.jsonl");
  std::vector<std::string> args{"--seconds", "5"};
  for (const char* window : {"stuck-scl@0.0025-0.01", "stuck-scl@1.5-3.2", "stuck-sda@4.2-4.5"})
    args.insert(args.end(), {"--fault", window});
  std::vector<std::string> sim_args = args, emu_args = args;
  sim_args.insert(sim_args.end(), {"--events", sim_log});
  emu_args.insert(emu_args.end(), {"--events", emu_log, BARO_FIRMWARE_ELF});
  const emu_test::Run sim = emu_test::run(BARO_SIM, sim_args);
  const emu_test::Run emu = emu_test::run(BARO_EMU, emu_args);
  ASSERT_EQ(sim.status, 0) << sim.err;
  ASSERT_EQ(emu.status, 0) << emu.err;
  EXPECT_EQ(emu.err, "");
  EXPECT_EQ(occurrences(sim.out, "Sensor error"), 2u);
  EXPECT_EQ(occurrences(sim.out, "Temperatura"), 3u);
  EXPECT_EQ(emu.out, sim.out);
  const std::vector<std::string> on_sim = i2c_lines(sim_log), on_emu = i2c_lines(emu_log);
  ASSERT_GE(on_sim.size(), 20u);
  EXPECT_EQ(ops_of(on_sim[0]),
            tr::fields({start, sensor(false), tr::fault(sim::Outcome::busy), tr::abort("reset")}));
  ASSERT_EQ(on_emu.size(), on_sim.size());
  for (std::size_t i = 0; i < on_sim.size(); ++i) {
    EXPECT_EQ(ops_of(on_emu[i]), ops_of(on_sim[i])) << i;
    const sim::Nanos a = time_of(on_emu[i]), b = time_of(on_sim[i]);
    EXPECT_LE(a > b ? a - b : b - a, us(1)) << i << ": " << on_sim[i];
  }
}

}  // namespace
