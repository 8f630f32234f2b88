// The Cortex-M3 exception model: priorities, pending and active exceptions, entry with its
// stack frame, tail chaining and return.
#include <bit>
#include <cstdio>

#include "core/machine.h"

namespace emu {
namespace {

// Cortex-M3 exception timing: stacking and vector fetch, unstacking, and a tail chain
// that skips both.
constexpr std::uint64_t entry_cycles = 12;
constexpr std::uint64_t return_cycles = 12;
constexpr std::uint64_t tail_chain_cycles = 6;

constexpr std::uint32_t xpsr_thumb = 1u << 24;
constexpr std::uint32_t xpsr_aligned = 1u << 9;  // the frame was padded to 8 bytes
// Values put in LR on entry: a return to them goes back to an interrupted handler or to thread
// mode, both on the main stack.
constexpr std::uint32_t exc_return_handler = 0xFFFFFFF1;
constexpr std::uint32_t exc_return_thread = 0xFFFFFFF9;

}  // namespace

// A rising line pends its interrupt unless that is already pending or active. If the line is still
// high when the handler returns, on_interrupt pends it again. Lowering the line does not take back
// what is pending.
void Machine::set_irq_level(int irq, bool level) {
  Exception& e = exc_[irq_base + irq];
  e.level = level;
  if (level && !e.active && !pending(irq_base + irq)) {
    set_pending(irq_base + irq, true);
    exc_check_ = true;
  }
}

void Machine::pend(int exception) {
  set_pending(exception, true);
  // Asks the instruction hook to look for an exception to enter. Whatever may let one run has to
  // set this, or it would stay pending unnoticed; unpend can do without, as it only removes a
  // candidate.
  exc_check_ = true;
}

void Machine::unpend(int exception) { set_pending(exception, false); }

void Machine::set_enabled_irq(int irq, bool on) {
  exc_[irq_base + irq].enabled = on;
  exc_check_ = true;
}

void Machine::set_priority(int exception, std::uint8_t value) {
  exc_[exception].priority = value & 0xF0;  // four priority bits are implemented
  exc_check_ = true;
}

// Keeps the bits that decide preemption; the rest only order pending exceptions. With prigroup 5
// the mask is 0xC0, so priority 0x70 is in group 0x40. With prigroup 7 the mask is 0, and no
// configurable exception preempts another.
int Machine::group(std::uint8_t priority) const {
  const std::uint32_t mask = (0xFFu << (prigroup + 1)) & 0xFFu;
  return static_cast<int>(priority & mask);
}

// A lower number is more urgent. 256 lies beyond any priority byte, so with nothing active and no
// mask every enabled exception can run. Without with_masks, PRIMASK and BASEPRI are ignored, as
// the wake-up from sleep needs.
int Machine::execution_priority(bool with_masks) const {
  int p = 256;
  for (int n : active_) p = std::min(p, group(exc_[n].priority));
  if (with_masks) {
    const Skipper::Masks& masks = skipper_.masks();
    std::uint32_t primask = masks.primask, basepri = masks.basepri;
    if (!masks.held) {
      uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
      uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &basepri);
    }
    // A BASEPRI of 0 masks nothing, so it must not be taken as priority 0.
    if ((basepri & 0xF0) != 0) p = std::min(p, group(static_cast<std::uint8_t>(basepri & 0xF0)));
    if ((primask & 1) != 0) p = std::min(p, 0);
  }
  return p;
}

// Returns the pending exception to take first, or 0 with group 256 when there is none. Masks and
// active handlers are left to the caller.
int Machine::best_pending(int& group_out) const {
  int best = 0;
  int best_priority = std::numeric_limits<int>::max();
  for (int w = 0; w < pending_words; ++w) {
    // bits &= bits - 1 clears the lowest set bit, so the loop runs once for each pending
    // exception.
    for (std::uint64_t bits = pending_bits_[w]; bits != 0; bits &= bits - 1) {
      const int n = 64 * w + std::countr_zero(bits);
      const Exception& e = exc_[n];
      // The enable bit counts for interrupts alone; system exceptions from 4 up need none.
      if (n < 4 || (n >= irq_base && !e.enabled)) continue;
      // The priority byte orders by group priority, then subpriority; a tie goes to the lower
      // exception number (the bits are taken in that order).
      if (e.priority < best_priority) {
        best_priority = e.priority;
        best = n;
      }
    }
  }
  group_out = best == 0 ? 256 : group(exc_[best].priority);
  return best;
}

int Machine::vect_pending() const {
  int g = 0;
  return best_pending(g);
}

void Machine::note(ExceptionEvent::Kind kind, int number) {
  // A repetition being proved may be jumped over: what it reports is reported again for
  // each repetition jumped.
  skipper_.note(kind, number, cycles_);
  note_at(kind, number, cycles_);
}

void Machine::note_at(ExceptionEvent::Kind kind, int number, std::uint64_t cycle) const {
  const bool logged =
      kind != ExceptionEvent::Kind::exit && events() != nullptr && config_.exception_events;
  if (!config_.on_exception && !logged) return;  // nobody to tell: no time to work out
  const sim::Nanos t = ns_at(cycle);
  if (config_.on_exception) config_.on_exception({kind, number, t});
  if (logged) events()->record(t, "exception", "\"n\":" + std::to_string(number));
}

// Returns the exception to enter before the instruction at address, or 0. exc_check_ is cleared
// only if nothing could run even unmasked: a change of PRIMASK or BASEPRI does not set it again,
// so a masked exception has to keep it set.
int Machine::preempting(std::uint32_t address) {
  int g = 0;
  const int n = best_pending(g);
  if (n == 0 || g >= execution_priority(false)) {
    exc_check_ = false;  // nothing can preempt until pending, enables or priorities change
    return 0;
  }
  if (g >= execution_priority(true)) return 0;         // masked: PRIMASK or BASEPRI may change
  // With IT at 0x100 and two 16-bit instructions after it, 0x102 and 0x104 are refused, while
  // 0x100 and 0x106 may be interrupted.
  if (address > it_lo_ && address < it_hi_) return 0;  // never inside an IT block
  return n;
}

bool Machine::try_exception(std::uint32_t address) {
  const int n = preempting(address);
  if (n == 0) return false;
  enter(n, address, false);
  return true;
}

// Stacks the registers, unless tail chaining, then looks up the vector and makes the exception
// active. The old frame serves a tail chain, whose caller has set LR and whose return_pc is not
// used.
void Machine::enter(int exception, std::uint32_t return_pc, bool tail_chain) {
  skipper_.forget_spin();
  bool ok = true;
  if (!tail_chain) {
    Regs r;
    core_regs(r);
    std::uint32_t sp = r[13];
    std::uint32_t xpsr =
        (r[15] & 0xF800'0000u) | xpsr_thumb | static_cast<std::uint32_t>(vect_active());
    // Bit 9 records the padding so that the return can undo it. SP 0x20001004 has bit 2 set: minus
    // 32 and rounded down it is 0x20000FE0, and the return adds 32 + 4 to reach 0x20001004 again.
    if ((sp & 4) != 0) xpsr |= xpsr_aligned;
    sp = (sp - 32) & ~7u;
    const std::array<std::uint32_t, 8> frame{r[0], r[1], r[2], r[3], r[12], r[14], return_pc, xpsr};
    for (std::size_t i = 0; i < frame.size(); ++i) ok = ok && write_word(sp + 4 * i, frame[i]);
    if (!ok) {
      stop_fault("stacking for exception " + std::to_string(exception) + " at SP " + hex(sp) +
                 " left SRAM");
      return;
    }
    r[13] = sp;
    // Read before the exception joins active_: an empty list means that thread mode was
    // interrupted.
    r[14] = active_.empty() ? exc_return_thread : exc_return_handler;
    set_core_regs(r);
    cycles_ += entry_cycles;
  } else {
    cycles_ += tail_chain_cycles;
  }
  const std::uint32_t slot = vtor + 4 * static_cast<std::uint32_t>(exception);
  const std::uint32_t handler = read_word(slot, ok);
  if (ok && in_system_memory(handler)) {
    stop_fetch(handler & ~1u, "exception " + std::to_string(exception) +
                                  " vectors through the boot loader's table at " + hex(slot) +
                                  " (VTOR " + hex(vtor) +
                                  ", and address 0 maps system memory after the boot loader's "
                                  "Go); its code is not modelled: the image must set VTOR to "
                                  "its own vector table");
    return;
  }
  if (!ok || (handler & 1) == 0) {
    cfsr |= 1u << 17;  // INVSTATE
    stop_fault("vector of exception " + std::to_string(exception) + " is " + hex(handler) +
               ", not a Thumb address");
    return;
  }
  // State changes only after the vector has passed its checks. active_ is a stack with the running
  // handler at its back, which on_interrupt relies on.
  set_pending(exception, false);
  exc_[exception].active = true;
  active_.push_back(exception);
  set_core_pc(handler);
  // The handler starts outside an IT block, so the interrupted code's range must not hold back
  // exceptions there.
  it_lo_ = it_hi_ = 0;
  note(tail_chain ? ExceptionEvent::Kind::tail_chain : ExceptionEvent::Kind::entry, exception);
}

// Completes an exception return when the engine reports an exit with an EXC_RETURN value in PC.
// Anything else ends the run as a CPU fault, with the status bits set first because stop_fault
// prints them.
void Machine::on_interrupt(std::uint32_t number) {
  const std::uint32_t pc = core_pc();
  if (number != excp_exception_exit || pc < 0xFFFFFFE0u) {
    std::string what;
    switch (number) {
      case 1:
        what = "undefined instruction";
        cfsr |= 1u << 16;
        break;
      case 2:
        what = "SVC instruction (supervisor calls are not modelled)";
        break;
      case 3:
        what = "instruction fetch fault";
        cfsr |= 1u << 0;
        break;
      case 4:
        what = "data access fault";
        cfsr |= 1u << 8;
        break;
      case 7:
        what = "breakpoint instruction";
        break;
      case 18:
        what = "invalid state (Thumb bit clear)";
        cfsr |= 1u << 17;
        break;
      default:
        what = "CPU exception " + std::to_string(number);
        break;
    }
    hfsr |= 1u << 30;  // FORCED
    stop_fault(what);
    return;
  }
  const std::uint32_t exc_return = pc | 1;
  const bool to_thread = exc_return == exc_return_thread;
  // A return to thread mode is valid with exactly one active exception, a return to a handler with
  // more than one.
  if (active_.empty() || (exc_return != exc_return_thread && exc_return != exc_return_handler) ||
      to_thread != (active_.size() == 1)) {
    cfsr |= 1u << 18;  // INVPC
    hfsr |= 1u << 30;
    stop_fault("exception return with EXC_RETURN " + hex(exc_return) + " in the wrong state");
    return;
  }
  const int done = active_.back();
  active_.pop_back();
  exc_[done].active = false;
  if (exc_[done].level) set_pending(done, true);  // a line still asserted pends again
  note(ExceptionEvent::Kind::exit, done);
  skipper_.forget_spin();
  // The execution priority may have dropped, so exceptions that were held back have to be looked
  // at again.
  exc_check_ = true;

  // Tail chain: a pending exception that may run now is entered on the same frame.
  int g = 0;
  const int next = best_pending(g);
  if (next != 0 && g < execution_priority(true)) {
    Regs r;
    core_regs(r);
    // The next handler gets the same EXC_RETURN, as it will return to the same interrupted code.
    r[14] = exc_return;
    set_core_regs(r);
    enter(next, 0, true);
    return;
  }
  Regs r;
  core_regs(r);
  std::uint32_t sp = r[13];
  bool ok = true;
  std::array<std::uint32_t, 8> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = read_word(sp + 4 * static_cast<std::uint32_t>(i), ok);
  }
  // read_word also accepts flash, hence the separate SRAM check. The subtraction is unsigned, so
  // an SP below SRAM becomes a huge offset and fails too.
  if (!ok || sp - sram_base > sram_size - 32) {
    stop_fault("unstacking from SP " + hex(sp) + " left SRAM");
    return;
  }
  sp += 32 + ((frame[7] & xpsr_aligned) != 0 ? 4 : 0);
  r[0] = frame[0];
  r[1] = frame[1];
  r[2] = frame[2];
  r[3] = frame[3];
  r[12] = frame[4];
  r[13] = sp;
  r[14] = frame[5];
  // This slot holds the status register, not PC. Its flags are restored; the exception number need
  // not be, as active_ keeps track of it.
  r[15] = frame[7] & 0xF800'0000u;
  set_core_regs(r);
  set_core_pc(frame[6]);
  cycles_ += return_cycles;
}

}  // namespace emu
