// The host board's clock against times worked out by hand from the line rate, the bus rate
// and the 72 MHz core clock: a burst of console bytes, a register write ending in its STOP,
// and a failed transfer whose STOP goes out while the caller goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "board_fixture.h"

namespace {

// Device time of a core cycle at 72 MHz, rounded down to the nanosecond: 125/9 ns a cycle.
constexpr sim::Nanos at_cycle(std::uint64_t cycle) { return cycle * 125 / 9; }

// At 115200 baud from 72 MHz the USART divides by 625: a bit is 625 cycles, a character
// (start bit, eight data bits, stop bit) 6250 cycles, 86805.6 ns.
constexpr std::uint64_t character = 6250;
// The instructions from the write to the first character's start bit on an idle line.
constexpr std::uint64_t first_character_after = 41;

TEST(HostTiming, ConsoleBurstLeavesTheLastTwoCharactersOnTheWire) {
  sim::World world;
  Recording rec;
  host::Session session(recording_config(world, rec, 10.0));
  Serial1.begin(115200);
  const std::uint8_t burst[] = {'a', 'b', 'c', 'd', 'e'};
  for (std::uint8_t byte : burst) Serial1.write(byte);
  // 'a' goes straight into the shift register, 'b' waits in the data register; each further
  // write waits for the data register to move on, when the character ahead has ended. The
  // fifth write so returns when 'c' has ended: 'd' is in the shift register, 'e' behind it.
  const std::uint64_t first_start = first_character_after;
  EXPECT_EQ(host::now(), at_cycle(first_start + 3 * character));  // 260986 ns
  EXPECT_EQ(rec.console, "abc");
  // Each byte reaches the console as its stop bit ends: back to back, one character apart.
  delay(1);
  ASSERT_EQ(rec.console, "abcde");
  const std::vector<sim::Nanos> want = {
      at_cycle(first_start + 1 * character), at_cycle(first_start + 2 * character),
      at_cycle(first_start + 3 * character), at_cycle(first_start + 4 * character),
      at_cycle(first_start + 5 * character)};
  EXPECT_EQ(rec.byte_times, want);
  EXPECT_EQ(want.back(), 434597u);
}

// One bus bit at 100 kHz is 10 us, 720 core cycles; a byte and its acknowledge nine bits.
constexpr std::uint64_t bit = 720;
constexpr std::uint64_t byte_and_ack = 9 * bit;
// The driver's instructions: the call to its START asked for (a one-message write), START on
// the bus to the address in the data register, the address acknowledged to the first byte in
// it, the last byte sent to the STOP asked for, the STOP on the bus to the caller going on,
// and after a failed write the caller's own.
constexpr std::uint64_t call_to_start = 100, start_to_address = 39, address_to_byte = 42,
                        byte_to_stop = 27, stop_to_return = 20, failed_write_to_return = 30;

// The host board on a bus that keeps its last transactions, with a fault from the start if one
// is given, and the two-byte register write the tests send.
struct WriteBench {
  explicit WriteBench(std::optional<sim::FaultKind> fault = std::nullopt)
      : world(settings(fault)), session(recording_config(world, rec, 10.0)) {
    world.bus().keep_recent(4);
  }
  static sim::WorldSettings settings(std::optional<sim::FaultKind> fault) {
    sim::WorldSettings o;
    if (fault) o.faults = {{*fault, 0, sim::forever}};
    return o;
  }
  sim::World world;
  Recording rec;
  host::Session session;
  std::uint8_t bytes[2] = {0xF4, 0x2E};
  i2c_msg msg{0x77, 0, 2, 0, bytes};
};

TEST(HostTiming, RegisterWriteEndsWithItsStopOnTheBus) {
  WriteBench b;
  ASSERT_EQ(i2c_master_xfer(I2C2, &b.msg, 1), 1);
  // START is on the bus a bit after it is asked for; then the address and the two bytes back
  // to back (the second waits in the data register), the STOP a bit after it is asked for.
  const std::uint64_t start = call_to_start + bit;
  const std::uint64_t last_byte =
      start + start_to_address + byte_and_ack + address_to_byte + 2 * byte_and_ack;
  const std::uint64_t stop = last_byte + byte_to_stop + bit;
  ASSERT_EQ(b.world.bus().recent().size(), 1u);
  EXPECT_EQ(b.world.bus().recent().front().t, at_cycle(start));  // 11388 ns
  EXPECT_EQ(b.world.bus().recent().front().json,
            R"("ops":["START","0x77 W ACK","0xF4 ACK","0x2E ACK","STOP"])");
  EXPECT_EQ(host::now(), at_cycle(stop + stop_to_return));  // 293166 ns
  EXPECT_EQ(host::now(), 293166u);
}

TEST(HostTiming, FailedTransferReturnsBeforeItsStopIsOnTheBus) {
  WriteBench b(sim::FaultKind::absent);
  ASSERT_EQ(i2c_master_xfer(I2C2, &b.msg, 1), -1);
  // The address is not acknowledged: the error interrupt asks for the STOP, which goes out a
  // bit later; the caller is back before that, and the transaction is still open.
  const std::uint64_t nack = call_to_start + bit + start_to_address + byte_and_ack;
  EXPECT_EQ(host::now(), at_cycle(nack + failed_write_to_return));  // 102347 ns
  EXPECT_EQ(host::now(), 102347u);
  EXPECT_TRUE(b.world.bus().recent().empty());
  // A wait of a millisecond: the STOP has gone out meanwhile, 10 us after the NACK.
  delay(1);
  ASSERT_EQ(b.world.bus().recent().size(), 1u);
  EXPECT_EQ(b.world.bus().recent().front().json, R"("ops":["START","0x77 W NACK","STOP"])");
  // The next transfer does not wait for it (the two times rounded apart: within 1 ns).
  const sim::Nanos before = host::now();
  EXPECT_EQ(i2c_master_xfer(I2C2, &b.msg, 1), -1);
  EXPECT_NEAR(static_cast<double>(host::now() - before),
              static_cast<double>(at_cycle(nack + failed_write_to_return)), 1.0);
}

// Freeing the bus by hand: each line level set (the instructions before it) and held 10 us.
constexpr std::uint64_t level_set = 25, phase = 720;
constexpr std::uint64_t transfer_bound = 2 * 72'000;  // 2 ms

TEST(HostTiming, TransferOnAHeldBusGivesUpAtItsBoundAndClocksTheTargetFree) {
  WriteBench b(sim::FaultKind::stuck_sda);
  ASSERT_EQ(i2c_master_xfer(I2C2, &b.msg, 1), -1);
  // SDA held low: no START goes out, and the transfer gives up 2 ms after it was asked for.
  // Then both lines high for a phase, nine SCL pulses (low a phase, high a phase) after which
  // the target lets go, and the errata's four levels (SDA low, SCL low, SCL high, SDA high).
  const std::uint64_t pulses = 9;
  const std::uint64_t recovered = call_to_start + transfer_bound + (level_set + phase) +
                                  pulses * 2 * (level_set + phase) + 4 * (level_set + phase);
  EXPECT_EQ(host::now(), at_cycle(recovered + failed_write_to_return));
  EXPECT_EQ(host::now(), 2239791u);
  EXPECT_EQ(b.world.bus().clock_pulses(), pulses);
  EXPECT_TRUE(b.world.bus().recent().empty());  // nothing went out on the bus itself
  // The bus is free: the next transfer goes through, its START a bit after it is asked for.
  const sim::Nanos before = host::now();
  ASSERT_EQ(i2c_master_xfer(I2C2, &b.msg, 1), 1);
  ASSERT_EQ(b.world.bus().recent().size(), 1u);
  EXPECT_NEAR(static_cast<double>(b.world.bus().recent().front().t - before),
              static_cast<double>(at_cycle(call_to_start + bit)), 1.0);
}

}  // namespace
