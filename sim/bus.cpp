/*
 * Simulates an I2C bus at byte level, with attached targets and timed faults. A transaction runs
 * from start() through address(), write() and read() to stop() or abort(); its steps collect in
 * ops_ and are logged as one line at the end. A fault met on the way sticks in fault_, and later
 * steps return it until the transaction is closed. Between bytes, driving_ models a target that
 * holds SDA partway through its next byte, which clock_pulse() can shift out by hand.
 */
#include "sim/bus.h"

#include <algorithm>
#include <cstdio>

#include "sim/events.h"
#include "sim/transcript.h"

namespace sim {
namespace {

// Short ops are formatted into a stack buffer so that logging a byte does not allocate.
struct OpText {
  // The longest text, such as "0x7F W NACK", takes 11 characters and a terminator. view() points
  // into this object, so use it before the object goes.
  char text[24];
  std::string_view view() const { return text; }
};

OpText address_op(std::uint8_t addr7, bool read, bool ack) {
  OpText op;
  std::snprintf(op.text, sizeof op.text, "0x%02X %c %s", addr7, read ? 'R' : 'W',
                ack ? "ACK" : "NACK");
  return op;
}

OpText byte_op(std::uint8_t value, bool ack) {
  OpText op;
  std::snprintf(op.text, sizeof op.text, "0x%02X %s", value, ack ? "ACK" : "NACK");
  return op;
}

std::string_view fault_op(Outcome outcome) {
  switch (outcome) {
    case Outcome::bus_error:
      return "FAULT bus-error";
    case Outcome::arbitration_lost:
      return "FAULT arbitration-lost";
    case Outcome::busy:
      return "FAULT busy";
    case Outcome::ack:
    case Outcome::nack:
      break;
  }
  return "FAULT none";
}

constexpr std::string_view ops_prefix = "\"ops\":[";

void append_op(std::string& ops, std::string_view op) {
  // Anything longer than the prefix already has an op and needs a comma, so ops must begin with
  // ops_prefix.
  if (ops.size() > ops_prefix.size()) ops += ',';
  append_json_string(ops, op);
}

}  // namespace

namespace transcript {

std::string address(std::uint8_t addr7, bool read, bool ack) {
  return std::string(address_op(addr7, read, ack).view());
}
std::string byte(std::uint8_t value, bool ack) { return std::string(byte_op(value, ack).view()); }
std::string fault(Outcome outcome) { return std::string(fault_op(outcome)); }
std::string abort(std::string_view why) { return "ABORT " + std::string(why); }

// Gives the same text that a Bus builds step by step in ops_ and closes in finish(), so the two
// can be compared directly.
std::string fields(const std::vector<std::string>& ops) {
  std::string out(ops_prefix);
  for (const std::string& op : ops) append_op(out, op);
  out += ']';
  return out;
}

std::string line(Nanos t, const std::vector<std::string>& ops) {
  return event_line(t, "i2c", fields(ops));
}

}  // namespace transcript

Bus::Bus(EventLog* log) : log_(log) {}

// The bus stores a plain pointer and owns nothing: a target must outlive its attachment and any
// open transaction that addressed it.
void Bus::attach(Target& target) { targets_.push_back(&target); }

void Bus::detach(Target& target) { std::erase(targets_, &target); }

void Bus::set_faults(std::vector<FaultWindow> faults) {
  faults_ = std::move(faults);
  // stuck_ runs parallel to faults_, one entry per window at the same index, so both must change
  // together. Pulse counts restart at zero.
  stuck_.assign(faults_.size(), Stuck{});
}

void Bus::add_fault(const FaultWindow& fault) {
  faults_.push_back(fault);
  stuck_.push_back(Stuck{});
}

void Bus::keep_recent(std::size_t count) {
  keep_ = count;
  while (recent_.size() > keep_) recent_.pop_front();
}

void Bus::set_stuck_release_pulses(std::uint32_t pulses) { release_pulses_ = pulses; }

bool Bus::fault_active(FaultKind kind, Nanos now) const {
  return std::any_of(faults_.begin(), faults_.end(),
                     [&](const FaultWindow& f) { return f.kind == kind && active(f, now); });
}

bool Bus::stuck_low(Nanos now) const {
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    if (faults_[i].kind == FaultKind::stuck_sda && active(faults_[i], now) && !stuck_[i].released)
      return true;
  }
  return false;
}

bool Bus::target_holds_sda() const {
  // bits counts the bits already shifted out, highest first. With byte 0xA5 and bits 1 the mask is
  // 0x40, that bit is zero and SDA is held low. At 8 comes the acknowledge slot, where the target
  // leaves the line free.
  return driving_ && driving_->bits < 8 && (driving_->byte & (0x80u >> driving_->bits)) == 0;
}

bool Bus::sda_low(Nanos now) const { return stuck_low(now) || target_holds_sda(); }

bool Bus::scl_low(Nanos now) const { return fault_active(FaultKind::stuck_scl, now); }

void Bus::start_by_hand(Nanos now) {
  static_cast<void>(now);
  driving_.reset();
}

void Bus::clock_pulse(Nanos now) {
  if (scl_low(now)) return;  // SCL cannot rise: no pulse on the wire
  ++pulses_;
  // The target shifts out its next bit; after its byte and the acknowledge slot, which nobody
  // pulls low (a NACK), it lets go.
  if (driving_ && ++driving_->bits > 8) driving_.reset();
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    if (faults_[i].kind != FaultKind::stuck_sda || !active(faults_[i], now) || stuck_[i].released)
      continue;
    ++stuck_[i].pulses;
    // Zero release pulses means that clocking never frees the line; it then stays low until the
    // window ends.
    if (release_pulses_ != 0 && stuck_[i].pulses >= release_pulses_) stuck_[i].released = true;
  }
}

void Bus::log_op(std::string_view op) {
  if (recording()) append_op(ops_, op);
}

Outcome Bus::fail(Outcome outcome) {
  fault_ = outcome;
  // Without an addressed target, no later byte can reach one.
  addressed_ = nullptr;
  log_op(fault_op(outcome));
  return outcome;
}

Outcome Bus::start(Nanos now) {
  // A START inside an open transaction is a repeated one: it keeps the start time, the ops and the
  // list of addressed targets, so everything up to the STOP is one log line.
  const bool repeated = open_;
  if (!open_) {
    open_ = true;
    started_at_ = now;
    fault_.reset();
    addressed_in_.clear();
    if (recording()) ops_.assign(ops_prefix);
  }
  if (fault_) return *fault_;
  addressed_ = nullptr;
  let_go_ = false;
  // Tested before driving_ is dropped, because a target still putting out a zero bit keeps SDA low
  // and makes a START impossible.
  if (sda_low(now) || scl_low(now)) return fail(Outcome::busy);
  driving_.reset();  // a target going on sees the START
  log_op(repeated ? transcript::restart : transcript::start);
  return Outcome::ack;
}

Outcome Bus::address(Nanos now, std::uint8_t addr_rw) {
  if (!open_) return Outcome::bus_error;
  if (fault_) return *fault_;
  if (scl_low(now)) return fail(Outcome::busy);
  if (fault_active(FaultKind::bus_error, now)) return fail(Outcome::bus_error);
  if (fault_active(FaultKind::arbitration_lost, now) || stuck_low(now))
    return fail(Outcome::arbitration_lost);

  const auto addr7 = static_cast<std::uint8_t>(addr_rw >> 1);
  reading_ = (addr_rw & 1) != 0;
  addressed_ = nullptr;
  // An absent window hides all targets, so the address gets an ordinary NACK and the transaction
  // stays usable, unlike after fail().
  if (!fault_active(FaultKind::absent, now)) {
    for (Target* target : targets_) {
      if (target->address() == addr7) {
        addressed_ = target;
        break;
      }
    }
  }
  if (addressed_ != nullptr) {
    // Listed once even if addressed again after a repeated START, so that finish() calls its
    // on_stop() a single time.
    if (std::find(addressed_in_.begin(), addressed_in_.end(), addressed_) == addressed_in_.end())
      addressed_in_.push_back(addressed_);
    addressed_->on_start(now, reading_);
  }
  const bool ack = addressed_ != nullptr;
  if (recording()) log_op(address_op(addr7, reading_, ack).view());
  return ack ? Outcome::ack : Outcome::nack;
}

Outcome Bus::write(Nanos now, std::uint8_t byte) {
  if (!open_) return Outcome::bus_error;
  if (fault_) return *fault_;
  if (scl_low(now)) return fail(Outcome::busy);
  if (stuck_low(now)) return fail(Outcome::arbitration_lost);
  bool ack = false;
  // Under a nack_data fault the target never sees the byte, so its state does not move on.
  if (addressed_ != nullptr && !reading_ && !fault_active(FaultKind::nack_data, now))
    ack = addressed_->on_write(now, byte);
  if (recording()) log_op(byte_op(byte, ack).view());
  return ack ? Outcome::ack : Outcome::nack;
}

Outcome Bus::read(Nanos now, bool ack, std::uint8_t& byte) {
  byte = 0xFF;  // nobody drives SDA: the pull-up reads as ones
  if (!open_) return Outcome::bus_error;
  if (fault_) return *fault_;
  if (scl_low(now)) return fail(Outcome::busy);
  Outcome outcome = Outcome::nack;
  if (stuck_low(now)) {
    // A line held low reads as zeros, and the call still reports success: the controller cannot
    // tell this from real data.
    byte = 0x00;
    outcome = Outcome::ack;
  } else if (addressed_ != nullptr && reading_ && !let_go_) {
    // After an acknowledged read the next byte was already fetched into driving_. Calling
    // on_read() again would skip a byte, since a target may advance its pointer on each call.
    byte = driving_ ? driving_->byte : addressed_->on_read(now);
    outcome = Outcome::ack;
  }
  driving_.reset();
  // Acknowledged: the target puts out the first bit of its next byte at once. Not
  // acknowledged: it lets SDA go until the next START.
  if (ack && outcome == Outcome::ack && addressed_ != nullptr && reading_ && !stuck_low(now))
    driving_ = Driving{addressed_, addressed_->on_read(now), 0};
  if (!ack && outcome == Outcome::ack && !stuck_low(now)) let_go_ = true;
  if (recording()) log_op(byte_op(byte, ack).view());
  return outcome;
}

Outcome Bus::stop(Nanos now) {
  if (!open_) return Outcome::ack;
  // If the last read was acknowledged and the next byte is 0x12, its top bit is zero and SDA stays
  // low. The STOP then returns busy and the transaction stays open until clock pulses free the
  // line or abort() ends it.
  if (sda_low(now) || scl_low(now)) {
    // A caller may retry in a loop; only the first refusal is logged.
    if (!stop_held_logged_) log_op(transcript::stop_held);
    stop_held_logged_ = true;
    return Outcome::busy;
  }
  driving_.reset();  // a target going on sees the STOP
  log_op(transcript::stop);
  finish(now);
  return Outcome::ack;
}

// Closes the transaction without looking at the lines, so it works while they are held. driving_
// is left alone: a target in mid-byte still holds SDA afterwards.
void Bus::abort(Nanos now, const std::string& why) {
  if (!open_) return;
  if (recording()) log_op(transcript::abort(why));
  finish(now);
}

void Bus::finish(Nanos now) {
  // The transaction's line first, so that what the targets log at their STOP follows it.
  if (recording()) {
    ops_ += ']';
    if (log_ != nullptr) log_->record(started_at_, "i2c", ops_);
    // With keep_ at zero the size test below would match an empty queue and pop from it.
    if (keep_ > 0) {
      if (recent_.size() == keep_) recent_.pop_front();
      recent_.push_back({started_at_, ops_});
    }
  }
  for (Target* target : addressed_in_) target->on_stop(now);
  open_ = false;
  fault_.reset();
  addressed_ = nullptr;
  addressed_in_.clear();
  stop_held_logged_ = false;
  let_go_ = false;
}

}  // namespace sim
