#include "host/host_board.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "board.h"
#include "sim/busy_lock.h"
#include "sim/events.h"
#include "sim/world.h"

// The application's entry, renamed for the host build so the runner owns the process's main.
int app_main();

namespace host {
namespace {

using Cycles = std::uint64_t;
constexpr Cycles never = std::numeric_limits<Cycles>::max();

constexpr Cycles cycles_of(sim::Nanos ns) { return ns * core_hz / sim::ns_per_s; }
constexpr Cycles bus_bit = cycles_of(bus_bit_ns);
constexpr Cycles bus_byte = 9 * bus_bit;  // eight data bits and the acknowledge
constexpr Cycles recovery_phase = cycles_of(recovery_phase_ns);
constexpr Cycles transfer_bound = cycles_of(transfer_bound_ns);
static_assert(bus_bit * sim::ns_per_s == bus_bit_ns * core_hz, "a bus bit is whole cycles");

// The program's own instructions where the wire does not hide them, in core cycles: the
// instructions, exception entries and returns between one step on the wire and the next, as
// the image built with the default options takes them (measured on the emulated board). The
// instructions that run while the console or the bus is busy anyway cost nothing here.
struct Cpu {
  Cycles startup = 14790;       // reset to the bus's first recovery
  Cycles transfer_one = 100;    // a register write (one message) asked for, to its START
  Cycles transfer_two = 155;    // a register read (two messages) asked for, to its START
  Cycles address = 39;          // START on the bus to the address in the data register
  Cycles address_sent_tx = 42;  // the address acknowledged to the first byte in the data register
  Cycles address_sent_rx = 34;  // the address acknowledged to the first byte clocked in
  Cycles restart = 68;          // the last byte sent to the repeated START asked for
  Cycles stop_tx = 27;          // the last byte sent to the STOP asked for
  Cycles stop_rx2 = 30;         // both bytes of a pair in to the STOP asked for
  Cycles rx_last = 40;          // the last but one byte in to the last byte clocked in
  Cycles transfer_end = 20;     // the STOP on the bus to the caller going on
  Cycles delay = 29;            // a wait's own instructions
  Cycles console_first = 41;    // to the first character of the console after a wait
  Cycles failed_one = 30;       // a failed register write to the caller going on
  Cycles failed_two = 78;       // a failed register read to the caller going on
  Cycles give_up = 0;           // the time bound run out to the controller's reset
  Cycles recovery_step = 25;    // each line level set by hand, before its phase
  Cycles recovery_cut = 4;      // a line that reads low to the lines let go and handed back
};
constexpr Cpu cpu_cost{};

struct Board {
  RunConfig config;
  Cycles cycle = 0;  // core cycles since reset
  sim::Nanos now = 0;
  Cycles stop_cycle = never;
  // The console's transmitter: the shift register sends a character until shift_end, and one
  // more may wait in the data register behind it.
  Cycles char_cycles = 0;  // 0 until begin()
  Cycles shift_end = never;
  std::uint8_t shift = 0;
  std::uint8_t data = 0;
  bool data_full = false;
  // The sensor bus: a STOP condition asked for goes out at stop_due (again a bit later while
  // SDA is held low).
  Cycles stop_due = never;
  // The controller's BUSY lock (the errata's), which only free_bus's recovery clears.
  sim::BusyLock busy_lock;
  std::chrono::steady_clock::time_point wall_start;
  std::unique_ptr<sim::ConsoleLines> lines;
};

// None of its members' constructors can throw.
Board board;  // NOLINT(bugprone-throwing-static-initialization,cert-err58-cpp)

// Device time of a core cycle, rounded down to the nanosecond.
sim::Nanos ns_at(Cycles cycle) {
  return cycle / core_hz * sim::ns_per_s + cycle % core_hz * sim::ns_per_s / core_hz;
}

// The first core cycle at or after a device time.
Cycles cycle_at(sim::Nanos t) {
  if (t == sim::forever) return never;
  return t / sim::ns_per_s * core_hz +
         (t % sim::ns_per_s * core_hz + sim::ns_per_s - 1) / sim::ns_per_s;
}

void set_cycle(Cycles cycle) {
  board.cycle = cycle;
  board.now = ns_at(cycle);
}

// The character in the shift register has its stop bit out; the waiting one follows it.
void character_sent() {
  board.config.console(board.shift);
  board.lines->feed(board.now, board.shift);
  if (board.data_full) {
    board.shift = board.data;
    board.data_full = false;
    board.shift_end += board.char_cycles;
  } else {
    board.shift_end = never;
  }
}

void stop_condition();

// Moves device time on to `target`, with what the console and the bus do on the way; ends the
// run when it reaches the stop time or on an interrupt.
void run_until(Cycles target) {
  const Cycles until = std::min(target, board.stop_cycle);
  for (;;) {
    const Cycles next = std::min(board.shift_end, board.stop_due);
    if (next > until) break;
    set_cycle(std::max(next, board.cycle));
    if (next == board.shift_end) {
      character_sent();
    } else {
      stop_condition();
    }
  }
  set_cycle(std::max(until, board.cycle));
  if (board.config.realtime) {
    std::this_thread::sleep_until(board.wall_start + std::chrono::nanoseconds(board.now));
  }
  if (target >= board.stop_cycle ||
      (board.config.interrupted != nullptr && *board.config.interrupted != 0)) {
    throw RunEnd{};
  }
}

void spend(Cycles cycles) { run_until(board.cycle + cycles); }

sim::Bus& bus() { return board.config.world->bus(); }

// The STOP condition: SDA rises while SCL is high, unless a target holds SDA low; then the
// controller tries again a bit time later.
void stop_condition() {
  if (bus().stop(board.now) == sim::Outcome::ack) {
    board.stop_due = never;
  } else {
    board.stop_due = board.cycle + bus_bit;
  }
}

}  // namespace

sim::Nanos now() { return board.now; }

Session::Session(const RunConfig& config) {
  board = Board{};
  board.config = config;
  board.stop_cycle = cycle_at(config.stop_at);
  board.wall_start = std::chrono::steady_clock::now();
  board.lines = std::make_unique<sim::ConsoleLines>(config.world->events());
}

Session::~Session() {
  board.lines->flush(board.now);
  board.lines.reset();
}

sim::Nanos run_application(const RunConfig& config) {
  Session session(config);
  try {
    spend(cpu_cost.startup);
    app_main();
  } catch (const RunEnd&) {  // NOLINT(bugprone-empty-catch): the deadline's way out of the run
  }
  return board.now;
}

}  // namespace host

// ---- the board interface ----------------------------------------------------------------------

struct usart_dev {};
struct i2c_dev {};

namespace {
usart_dev usart1;
i2c_dev i2c2;
}  // namespace

HardwareSerial Serial1(&usart1);
i2c_dev* const I2C2 = &i2c2;

void init() {}

void delay(uint32_t ms) {
  host::spend(host::Cycles{ms} * host::cycles_per_ms + host::cpu_cost.delay);
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): the board interface's member
void HardwareSerial::begin(uint32_t baud) {
  if (baud == 0 || baud > 4'500'000) return;
  host::board.char_cycles = host::console_char_cycles(baud);
}

void HardwareSerial::write(uint8_t byte) {
  host::Board& b = host::board;
  // A port that was never opened sends nothing.
  if (b.char_cycles == 0) return;
  // The data register is free once the character waiting in it has moved on to the shift
  // register, when the one being sent ends.
  if (b.data_full) host::run_until(b.shift_end);
  if (b.shift_end == host::never) {
    host::spend(host::cpu_cost.console_first);
    b.shift = byte;
    b.shift_end = b.cycle + b.char_cycles;
  } else {
    b.data = byte;
    b.data_full = true;
  }
}

namespace {

using host::board;
using host::bus_bit;
using host::bus_byte;
using host::cpu_cost;
using host::Cycles;
using host::recovery_phase;
using host::run_until;
using host::spend;

// Frees the bus by hand as the firmware does with its controller off: clocks a target that
// holds SDA low (a phase low, then SCL rises and is held high a phase), giving up after a
// bounded number of pulses; then, with both lines high, the errata's sequence of four levels
// held a phase each (SDA low, SCL low, SCL high, SDA high: a START and a STOP by hand) and the
// controller's reset, which is what clears a BUSY lock.
void free_bus(sim::Bus& bus) {
  const auto phase = [] { spend(cpu_cost.recovery_step + recovery_phase); };
  phase();
  for (int pulse = 0; pulse < host::recovery_pulses_max && bus.sda_low(board.now); ++pulse) {
    phase();
    spend(cpu_cost.recovery_step);
    bus.clock_pulse(board.now);
    spend(recovery_phase);
  }
  // The sequence's first check fails: a line reads low.
  if (bus.sda_low(board.now) || bus.scl_low(board.now)) {
    spend(cpu_cost.recovery_cut);
    return;
  }
  spend(cpu_cost.recovery_step);
  bus.start_by_hand(board.now);
  spend(recovery_phase);
  for (int level = 0; level < 3; ++level) phase();
  board.busy_lock.recover(bus, board.now);
}

// What the caller does after a failed transfer before it goes on.
int32_t fail(uint16_t num) {
  spend(num == 1 ? cpu_cost.failed_one : cpu_cost.failed_two);
  return -1;
}

// A transfer that ran out of time at its bound: the board resets its controller, which ends
// any transaction still open and any STOP still pending, and frees the bus.
int32_t give_up(sim::Bus& bus, Cycles bound, uint16_t num) {
  run_until(std::max(bound, board.cycle));
  spend(cpu_cost.give_up);
  bus.abort(board.now, "reset");
  board.stop_due = host::never;
  free_bus(bus);
  return fail(num);
}

// A NACK, a bus error or lost arbitration: the error interrupt asks for the STOP, which goes
// out a bit time later while the caller goes on.
int32_t failed(uint16_t num) {
  board.stop_due = board.cycle + bus_bit;
  return fail(num);
}

bool is_read(const i2c_msg& msg) { return (msg.flags & I2C_MSG_READ) != 0; }

// One message after its START: the address, then the bytes. False when the transfer failed
// (a NACK, a bus error or lost arbitration). Ends with the last byte in; for a reception, with
// its STOP asked for.
bool move_message(sim::Bus& bus, i2c_msg& msg) {
  const auto byte = static_cast<uint8_t>((msg.addr << 1) | (is_read(msg) ? 1 : 0));
  spend(cpu_cost.address);
  spend(bus_byte);
  if (bus.address(board.now, byte) != sim::Outcome::ack) return false;
  if (!is_read(msg)) {
    spend(cpu_cost.address_sent_tx);
    // The next byte waits in the data register while one is sent: they follow back to back.
    for (msg.xferred = 0; msg.xferred < msg.length; ++msg.xferred) {
      spend(bus_byte);
      if (bus.write(board.now, msg.data[msg.xferred]) != sim::Outcome::ack) return false;
    }
    return true;
  }
  // Clocked in back to back, except that the bus waits with the last but one byte in the
  // shift register (or, for a pair, both in) until the driver has asked for the NACK and STOP.
  spend(cpu_cost.address_sent_rx);
  for (msg.xferred = 0; msg.xferred < msg.length; ++msg.xferred) {
    const bool last = msg.xferred + 1 == msg.length;
    if (last && msg.length >= 3) spend(cpu_cost.rx_last);
    spend(bus_byte);
    uint8_t in = 0;
    const sim::Outcome outcome = bus.read(board.now, !last, in);
    if (outcome == sim::Outcome::bus_error || outcome == sim::Outcome::arbitration_lost ||
        outcome == sim::Outcome::busy)
      return false;
    msg.data[msg.xferred] = in;
  }
  if (msg.length == 2) spend(cpu_cost.stop_rx2);
  return true;
}

// Waits for the STOP asked for, bounded.
bool stopped(Cycles bound) {
  while (board.stop_due != host::never) {
    if (board.cycle >= bound) return false;
    run_until(std::min(bound, board.stop_due));
  }
  return true;
}

}  // namespace

void i2c_master_enable(i2c_dev*, uint32_t) { free_bus(host::bus()); }

int32_t i2c_master_xfer(i2c_dev*, i2c_msg* msgs, uint16_t num) {
  sim::Bus& bus = host::bus();
  spend(num == 1 ? cpu_cost.transfer_one : cpu_cost.transfer_two);
  const Cycles bound = board.cycle + host::transfer_bound;
  // A STOP still pending, a line held low, or the controller's BUSY locked keep the controller
  // busy: no START goes out until they clear, or the time bound.
  while (board.stop_due != host::never || bus.sda_low(board.now) || bus.scl_low(board.now) ||
         board.busy_lock.locked(bus, board.now)) {
    if (board.cycle >= bound) return give_up(bus, bound, num);
    run_until(std::min(bound, board.stop_due));
  }
  for (uint16_t i = 0; i < num; ++i) {
    // START one bit time after it is asked for; with SDA held low it stays pending.
    if (i > 0) spend(cpu_cost.restart);
    spend(bus_bit);
    if (bus.start(board.now) != sim::Outcome::ack) return give_up(bus, bound, num);
    if (!move_message(bus, msgs[i])) {
      // SCL held low by a target stretches the byte: the controller waits until the bound.
      return bus.scl_low(board.now) ? give_up(bus, bound, num) : failed(num);
    }
  }
  // The last byte is in; the transfer ends when the STOP is on the bus.
  if (!is_read(msgs[num - 1])) spend(cpu_cost.stop_tx);
  board.stop_due = board.cycle + bus_bit;
  if (!stopped(bound)) return give_up(bus, bound, num);
  spend(cpu_cost.transfer_end);
  return num;
}
