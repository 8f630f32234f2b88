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
  // The console's transmitter: its shift register sends a character until shift_end, and one
  // more may wait in the data register behind it, so the last two characters of a burst go
  // out while the program goes on.
  sim::Nanos shift_end = 0;
  bool data_full = false;
  // The sensor bus: a STOP condition goes out until stop_end while the program goes on; the
  // next transfer waits for it.
  sim::Nanos stop_end = 0;
  std::chrono::steady_clock::time_point wall_start;
  std::unique_ptr<sim::ConsoleLines> lines;
};

Board board;  // NOLINT(cert-err58-cpp): none of its members' constructors can throw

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

void wait_until(sim::Nanos t) {
  if (t > board.now) advance(t - board.now);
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

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): the board interface's member
void HardwareSerial::begin(uint32_t baud) {
  if (baud == 0 || baud > 4'500'000) return;
  // Rounded up: the wire is never faster than its baud.
  host::board.char_ns = (10 * sim::ns_per_s + baud - 1) / baud;
}

void HardwareSerial::write(uint8_t byte) {
  host::Board& b = host::board;
  // A port that was never opened sends nothing.
  if (b.char_ns == 0) return;
  // The data register is free once the character waiting in it has moved on to the shift
  // register, when the one being sent ends.
  if (b.data_full) {
    host::wait_until(b.shift_end);
    b.shift_end += b.char_ns;
    b.data_full = false;
  }
  b.config.console(byte);
  b.lines->feed(b.now, byte);
  if (b.shift_end <= b.now) {
    b.shift_end = b.now + b.char_ns;  // straight into the idle shift register
  } else {
    b.data_full = true;
  }
}

namespace {

// Clocks a stuck target free (10 us low, 10 us high a pulse), giving up after a bounded
// number of pulses, then takes the time of the START and STOP the board makes by hand on its
// pins; the simulated bus sees only the pulses, as it does on the emulated board.
void free_bus(sim::Bus& bus) {
  host::advance(host::recovery_phase_ns);
  for (int pulse = 0; pulse < host::recovery_pulses_max && bus.sda_low(host::board.now); ++pulse) {
    bus.clock_pulse(host::board.now);
    host::advance(2 * host::recovery_phase_ns);
  }
  host::advance(2 * host::recovery_phase_ns);
}

// A transfer begun at `began` that ran out of time: the board frees the bus and resets its
// controller.
int32_t give_up(sim::Bus& bus, sim::Nanos began) {
  host::wait_until(began + host::transfer_bound_ns);
  free_bus(bus);
  return -1;
}

// The STOP goes out on the bus while the program goes on.
void send_stop(sim::Bus& bus) {
  bus.stop(host::board.now);
  host::board.stop_end = host::board.now + host::bus_bit_ns;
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
  const sim::Nanos began = host::board.now;
  // The last transfer's STOP ends first.
  host::wait_until(host::board.stop_end);
  // SDA held low keeps the controller busy: no START goes out until the time bound.
  if (bus.sda_low(host::board.now)) return give_up(bus, began);
  for (uint16_t i = 0; i < num; ++i) {
    if (step(bus.start(host::board.now), 1) != sim::Line::ack) {
      bus.abort(host::board.now, "timeout");
      return give_up(bus, began);
    }
    if (!send_address(bus, msgs[i]) || !move_bytes(bus, msgs[i])) {
      send_stop(bus);
      return -1;
    }
  }
  send_stop(bus);
  return num;
}
