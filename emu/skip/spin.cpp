// Busy-wait skipping: a loop that only polls while nothing else changes is run forward to the
// next scheduled event, or to the iteration that may leave it, in one step.
//
// The skip is proved, not guessed. One iteration of the loop, from the instruction that reads
// the polled register back to it, is executed here symbolically: every value is a + b * i,
// its value in the i-th iteration from now, where only the counters read (CYCCNT) and the
// registers that the loop carries move (b != 0). The proof fails, and the loop is run
// instruction by instruction as before, on anything it cannot follow exactly: an instruction
// it does not know, a store outside SRAM or of a moving byte, an address or branch target
// that moves, an operation whose result would not stay of the form a + b * i, a register that
// does not come back moved by its step, memory read before it is written with a value that
// changes. Every flag the iteration sets comes from an addition or subtraction of such
// values; as long as none of them crosses 0 or 2^31 (mod 2^32) the flags, and with them every
// decision of the iteration, are those of iteration 0. The skip stops at the first iteration
// where that might no longer hold, and before the next scheduled event.
//
// Here: finding a loop's head, and the skip (interpreter.cpp interprets, jump.cpp proves and
// jumps, run_on.cpp runs on after it).
#include "skip/interpreter.h"

namespace emu {

// ---- finding loops ----------------------------------------------------------------------------

// A read of a register that a repeated read would see unchanged. The same instruction reading
// the same register again, with only such reads in between, may be a busy wait: its
// instruction is taken as the loop's head.
void Skipper::spin_read(std::uint32_t key) {
  if (!host_.skip_busy_waits()) return;
  const std::uint32_t pc = host_.executing();
  if (spin_.tracking) {
    // Other reads belong to the iteration, once the head has come round. Before that, a
    // read seen twice while the head was not (the head was read once, before a loop) takes
    // its place.
    if (spin_.arrivals > 0 || pc == spin_.pc) return;
    if (pc != spin_.other_pc || key != spin_.other_key) {
      if (spin_.other_pc == 0) {
        spin_.other_pc = pc;
        spin_.other_key = key;
      }
      return;
    }
  }
  if (host_.instructions() < spin_.quiet_until && pc == spin_.refused_pc) return;
  spin_.other_pc = 0;
  spin_.tracking = true;
  spin_.key = key;
  spin_.pc = pc;
  spin_.insns = 0;
  spin_.arrivals = 0;
  spin_.known = last_jump_.pc == pc && last_jump_.key == key;
}

// The loop's head is about to run again: one whole iteration lies behind. The second time,
// the loop is taken to the proof.
bool Skipper::spin_head(const Regs* regs) {
  if (spin_.arrivals > 0 && host_.cycle() == spin_.last_cycle) return false;  // the same arrival
  ++spin_.arrivals;
  if (spin_.arrivals == 1 && spin_.known) {
    // Back in the loop skipped last (after an interrupt): its step is known, and the proof
    // checks it again.
    if (regs != nullptr) {
      spin_.regs = *regs;
    } else {
      host_.read_regs(spin_.regs);
    }
    for (int i = 0; i < core_reg_count; ++i) spin_.regs[i] -= last_jump_.step[i];
    spin_.iteration_cycles = last_jump_.iteration_cycles;
    spin_.last_cycle = host_.cycle() - spin_.iteration_cycles;
    spin_.arrivals = 2;
    return true;
  }
  if (spin_.arrivals == 1) {
    if (regs != nullptr) {
      spin_.regs = *regs;
    } else {
      host_.read_regs(spin_.regs);
    }
    spin_.last_cycle = host_.cycle();
    spin_.insns = 0;
    return false;
  }
  spin_.iteration_cycles = host_.cycle() - spin_.last_cycle;
  return spin_.iteration_cycles > 0;
}

// ---- the skip -----------------------------------------------------------------------------------

void Skipper::skip_spin() {
  Regs regs;
  host_.read_regs(regs);
  const Spin spin = spin_;
  forget_spin();
  if (!jump(spin, regs)) return;
  std::uint32_t pc = spin.pc;
  run_on(regs, pc);
  host_.write_regs(regs);
  host_.set_core_pc(pc);
}

}  // namespace emu
