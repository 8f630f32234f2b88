// A simulated I2C bus: masters drive it step by step (START, address, bytes, STOP), targets
// answer, and faults injected by device-time window change what the master sees.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Nanos = std::uint64_t;  // device time
inline constexpr Nanos ns_per_ms = 1'000'000;
inline constexpr Nanos ns_per_s = 1'000'000'000;
inline constexpr Nanos forever = std::numeric_limits<Nanos>::max();
// The latest device time, in seconds, that a run or a fault window may name: every time in
// nanoseconds stays well inside 64 bits.
inline constexpr double max_seconds = 1e9;

enum class FaultKind : std::uint8_t {
  absent,
  nack_data,
  bus_error,
  arbitration_lost,
  stuck_sda,
  busy_lock,
  stuck_scl,
};

// Active while from <= now < to.
struct FaultWindow {
  FaultKind kind;
  Nanos from = 0;
  Nanos to = forever;
};

// What the master sees at the end of one step.
enum class Outcome : std::uint8_t {
  ack,               // the byte (or address) was acknowledged; for start(): START went out
  nack,              // nobody acknowledged
  bus_error,         // misplaced START or STOP seen on the bus
  arbitration_lost,  // another master won the bus
  busy,              // a line is held low: no START or STOP can be made (SCL low: no byte)
};

// A device on the bus. The bus calls these only for the target whose address was sent.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::uint8_t address() const = 0;  // 7-bit
  // Addressed after a START or repeated START; read is the direction bit.
  virtual void on_start(Nanos now, bool read) = 0;
  // A byte written by the master; returns true to acknowledge it.
  virtual bool on_write(Nanos now, std::uint8_t byte) = 0;
  // The next byte the master clocks in.
  virtual std::uint8_t on_read(Nanos now) = 0;
  virtual void on_stop(Nanos now) = 0;
};

class EventLog;

// Faults, each active in its window:
// - absent: the address byte is NACKed; no target sees the transaction.
// - nack-data: the target answers its address, but every byte the master writes is NACKed
//   (and does not reach the target). Reads are not affected.
// - bus-error, arbitration-lost: the address step returns that outcome.
// - stuck-sda: SDA is held low from the window's start until the master has given the
//   release pulses (see set_stuck_release_pulses) or the window ends; once let go it stays
//   free for the rest of that window. While held, start() returns busy, an address or
//   written byte loses arbitration (the master sends a 1 and sees a 0), and reads give 0x00.
// - busy-lock: the wire is not touched. The window is the time the controller's analog
//   filter glitches; the lock it latches is the controller's own (sim/busy_lock.h), read from
//   faults().
// - stuck-scl: a target holds SCL low for the whole window (clock pulses do not free it).
//   While held, start() and stop() return busy (neither condition can be made with SCL low),
//   and an address or byte step returns busy too: the byte cannot be clocked.
// A step that returns bus_error, arbitration_lost or busy ends the transaction's traffic:
// later steps return the same outcome and reach no target, until stop() or abort(), which the
// master must still call. Those tell every target addressed in the transaction (on_stop).
// A read the master acknowledges makes the target go on: it starts driving the next byte's
// first bit at once, so a STOP (or repeated START) that follows finds SDA low when that bit
// is 0 and cannot be made (stop() and start() return busy); the target then holds SDA through
// its byte until the master clocks it out (clock_pulse) or makes a START by hand.
// A read the master does not acknowledge makes the target let go of SDA until the next START:
// a byte clocked after it is nobody's (0xFF) and does not reach the target.
// A read that no target drives gives 0xFF (the pull-up) and returns nack; a write that
// nobody takes is NACKed. Steps outside a transaction (no start() yet) return bus_error and
// are not logged.
//
// With an EventLog, each transaction (first START to STOP or abort) becomes one event line,
// in the format of sim/transcript.h.
class Bus {
 public:
  explicit Bus(EventLog* log = nullptr);

  void attach(Target& target);
  // Takes a target off the bus (a harness putting its own device in the sensor's place).
  // Call it between transactions.
  void detach(Target& target);
  void set_faults(std::vector<FaultWindow> faults);
  // One more fault window, next to those set.
  void add_fault(const FaultWindow& fault);
  // The windows set and added, in that order; a window keeps its index while more are added.
  const std::vector<FaultWindow>& faults() const { return faults_; }

  // Keeps the transcripts of the last `count` transactions (0: none, the default).
  void keep_recent(std::size_t count);
  struct Recent {
    Nanos t;           // the first START
    std::string json;  // "ops":[...] as in the event log
  };
  const std::deque<Recent>& recent() const { return recent_; }

  // The lines as a master's pins see them, for freeing the bus by hand.
  bool sda_low(Nanos now) const;
  bool scl_low(Nanos now) const;  // a stuck-scl fault holds SCL
  void clock_pulse(Nanos now);    // one SCL pulse driven by the master (none while SCL is held)
  // SDA pulled low by hand while SCL is high: a START every target sees.
  void start_by_hand(Nanos now);
  // A target stuck by a stuck-sda fault lets SDA go after this many SCL pulses within its
  // window (default 9, as a target stuck mid-byte does); 0: it never lets go.
  void set_stuck_release_pulses(std::uint32_t pulses);
  std::uint32_t clock_pulses() const { return pulses_; }

  // One transaction: start, address, bytes, (start, address, bytes), stop.
  Outcome start(Nanos now);                          // START, or repeated START inside one
  Outcome address(Nanos now, std::uint8_t addr_rw);  // (addr << 1) | read
  Outcome write(Nanos now, std::uint8_t byte);
  // Clocks in one byte; ack is what the master answers (true: ACK, false: NACK).
  Outcome read(Nanos now, bool ack, std::uint8_t& byte);
  // STOP: ack when it went out; busy when SDA is held low (logged as "STOP HELD" once), and
  // the transaction stays open.
  Outcome stop(Nanos now);
  // The master gave up on the transaction (its time bound ran out) without a STOP.
  void abort(Nanos now, const std::string& why);

 private:
  static bool active(const FaultWindow& fault, Nanos now) {
    return fault.from <= now && now < fault.to;
  }
  bool fault_active(FaultKind kind, Nanos now) const;
  bool stuck_low(Nanos now) const;  // a stuck-sda fault holds SDA
  bool target_holds_sda() const;    // a target going on drives a 0 bit
  Outcome fail(Outcome outcome);    // a fault ends the transaction's traffic until its STOP
  void log_op(std::string_view op);
  bool recording() const { return log_ != nullptr || keep_ > 0; }
  void finish(Nanos now);

  EventLog* log_;
  std::vector<Target*> targets_;
  std::vector<FaultWindow> faults_;
  // Per fault window: for stuck-sda the pulses seen while stuck, and whether it let go.
  struct Stuck {
    std::uint32_t pulses = 0;
    bool released = false;
  };
  std::vector<Stuck> stuck_;
  std::uint32_t release_pulses_ = 9;
  std::uint32_t pulses_ = 0;
  // A target going on after an acknowledged read: the byte it drives and the bits of it
  // clocked out so far (8: its acknowledge slot, SDA released).
  struct Driving {
    Target* target = nullptr;
    std::uint8_t byte = 0;
    std::uint32_t bits = 0;
  };
  std::optional<Driving> driving_;
  bool stop_held_logged_ = false;

  // The transaction in progress.
  bool open_ = false;
  Nanos started_at_ = 0;
  std::optional<Outcome> fault_;       // the fault that ended its traffic
  Target* addressed_ = nullptr;        // the target answering since the last address step
  bool reading_ = false;               // direction of the last address step
  bool let_go_ = false;                // the target let SDA go at the master's NACK
  std::vector<Target*> addressed_in_;  // told of the STOP or abort
  std::string ops_;                    // the transcript so far, as JSON members
  std::size_t keep_ = 0;
  std::deque<Recent> recent_;
};

}  // namespace sim
