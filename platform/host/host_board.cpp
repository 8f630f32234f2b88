#include "host/host_board.h"

#include <chrono>
#include <memory>
#include <thread>

#include "board.h"
#include "sim/events.h"
#include "sim/world.h"

// The application's entry, renamed for the host build so the runner owns the process's main.
int app_main();

namespace host {
namespace {

struct Board {
  RunConfig config;
  sim::Nanos now = 0;
  sim::Nanos char_ns = 0;  // one 8N1 character at the console's baud; 0 until begin()
  std::chrono::steady_clock::time_point wall_start;
  std::unique_ptr<sim::ConsoleLines> lines;
  bool stop_pending = false;  // a failed transfer's STOP could not be made yet
};

Board board;

// Moves device time on; ends the run when it reaches the stop time or on an interrupt.
void advance(sim::Nanos ns) {
  const bool past_end = board.config.stop_at - board.now <= ns;
  board.now = past_end ? board.config.stop_at : board.now + ns;
  if (board.config.realtime) {
    std::this_thread::sleep_until(board.wall_start + std::chrono::nanoseconds(board.now));
  }
  if (past_end || (board.config.interrupted != nullptr && *board.config.interrupted != 0)) {
    throw RunEnd{};
  }
}

}  // namespace

sim::Nanos now() { return board.now; }

Session::Session(const RunConfig& config) {
  board = Board{};
  board.config = config;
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
    app_main();
  } catch (const RunEnd&) {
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

void delay(uint32_t ms) { host::advance(sim::Nanos{ms} * sim::ns_per_ms); }

void HardwareSerial::begin(uint32_t baud) {
  if (baud == 0 || baud > 4'500'000) return;
  // Rounded up: the wire is never faster than its baud.
  host::board.char_ns = (10 * sim::ns_per_s + baud - 1) / baud;
}

void HardwareSerial::write(uint8_t byte) {
  // A port that was never opened sends nothing.
  if (host::board.char_ns == 0) return;
  host::board.config.console(byte);
  host::board.lines->feed(host::board.now, byte);
  host::advance(host::board.char_ns);
}

namespace {

// Frees the bus by hand as the firmware does with its controller off: clocks a target that
// holds SDA low (10 us low, 10 us high a pulse), giving up after a bounded number of pulses;
// then, with both lines high, the errata's sequence of four levels held 10 us each (SDA low,
// SCL low, SCL high, SDA high: a START and a STOP by hand) and the controller's reset, which
// is what clears a BUSY lock. The simulated bus sees the pulses, the START and the recovery.
void free_bus(sim::Bus& bus) {
  host::advance(host::recovery_phase_ns);
  for (int pulse = 0; pulse < host::recovery_pulses_max && bus.sda_low(host::board.now); ++pulse) {
    host::advance(host::recovery_phase_ns);
    bus.clock_pulse(host::board.now);
    host::advance(host::recovery_phase_ns);
  }
  if (bus.sda_low(host::board.now)) return;  // the sequence's first check fails
  bus.start_by_hand(host::board.now);
  host::advance(4 * host::recovery_phase_ns);
  bus.clear_busy_lock(host::board.now);
}

// A transfer that ran out of time: its time bound is counted from its start; then the board
// resets its controller, which ends any transaction still open, and frees the bus.
int32_t give_up(sim::Bus& bus, sim::Nanos started) {
  const sim::Nanos end = started + host::transfer_bound_ns;
  if (host::board.now < end) host::advance(end - host::board.now);
  bus.abort(host::board.now, "reset");
  host::board.stop_pending = false;
  free_bus(bus);
  return -1;
}

// One bus step takes its bits of wire time; the outcome is what the master saw.
sim::Line step(sim::Line line, uint32_t bits) {
  host::advance(bits * host::bus_bit_ns);
  return line;
}

bool send_address(sim::Bus& bus, const i2c_msg& msg) {
  const auto rw = static_cast<uint8_t>((msg.flags & I2C_MSG_READ) != 0 ? 1 : 0);
  const auto byte = static_cast<uint8_t>((msg.addr << 1) | rw);
  return step(bus.address(host::board.now, byte), 9) == sim::Line::ack;
}

// The STOP condition, one bit time; false when SDA is held low and it cannot be made.
bool stop(sim::Bus& bus) {
  if (bus.stop(host::board.now) != sim::Line::ack) return false;
  host::advance(host::bus_bit_ns);
  return true;
}

bool move_bytes(sim::Bus& bus, i2c_msg& msg) {
  for (msg.xferred = 0; msg.xferred < msg.length; ++msg.xferred) {
    if ((msg.flags & I2C_MSG_READ) != 0) {
      const bool last = msg.xferred + 1 == msg.length;
      uint8_t byte = 0;
      const sim::Line line = step(bus.read(host::board.now, !last, byte), 9);
      if (line == sim::Line::bus_error || line == sim::Line::arbitration_lost) return false;
      msg.data[msg.xferred] = byte;
    } else if (step(bus.write(host::board.now, msg.data[msg.xferred]), 9) != sim::Line::ack) {
      return false;
    }
  }
  return true;
}

}  // namespace

void i2c_master_enable(i2c_dev*, uint32_t) { free_bus(host::board.config.world->bus()); }

int32_t i2c_master_xfer(i2c_dev*, i2c_msg* msgs, uint16_t num) {
  sim::Bus& bus = host::board.config.world->bus();
  const sim::Nanos started = host::board.now;
  // A STOP still pending, SDA held low, or the controller's BUSY locked keep the controller
  // busy: no START goes out until the time bound.
  if (host::board.stop_pending) {
    if (!stop(bus)) return give_up(bus, started);
    host::board.stop_pending = false;
  }
  if (bus.sda_low(host::board.now) || bus.busy_locked(host::board.now))
    return give_up(bus, started);
  for (uint16_t i = 0; i < num; ++i) {
    if (step(bus.start(host::board.now), 1) != sim::Line::ack) return give_up(bus, started);
    if (!send_address(bus, msgs[i]) || !move_bytes(bus, msgs[i])) {
      // The error interrupt asks for the STOP; the next transfer waits for it.
      host::board.stop_pending = !stop(bus);
      return -1;
    }
  }
  // The last byte is in; the transfer ends when the STOP is on the bus.
  return stop(bus) ? num : give_up(bus, started);
}
