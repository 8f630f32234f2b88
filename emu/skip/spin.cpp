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
// Here: the machine's registers as the interpreter sees them, finding a loop's head, and the
// skip (interpreter.cpp interprets, jump.cpp proves and jumps, run_on.cpp runs on after it).
#include <unicorn/unicorn.h>

#include "skip/interpreter.h"

namespace emu {
namespace {

// The general registers and the flags. Unicorn 2.0.1 reads the flags back only through XPSR
// and writes them only through APSR (the NZCVQ views read as zero).
constexpr std::array<int, 16> read_reg_ids{
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
constexpr std::array<int, 16> write_reg_ids{
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_APSR};

}  // namespace

// ---- registers --------------------------------------------------------------------------------

void Machine::read_regs(Regs& regs) const {
  std::array<void*, spin_regs> ptrs;
  for (int i = 0; i < spin_regs; ++i) ptrs[i] = &regs[i];
  int ids[spin_regs];
  std::copy(read_reg_ids.begin(), read_reg_ids.end(), ids);
  uc_reg_read_batch(uc_, ids, ptrs.data(), spin_regs);
}

void Machine::write_regs(const Regs& regs) {
  std::array<void*, spin_regs> ptrs;
  Regs copy = regs;
  for (int i = 0; i < spin_regs; ++i) ptrs[i] = &copy[i];
  int ids[spin_regs];
  std::copy(write_reg_ids.begin(), write_reg_ids.end(), ids);
  uc_reg_write_batch(uc_, ids, ptrs.data(), spin_regs);
  // The IT state (the interpreter may stop inside a block) goes in through XPSR, the only view
  // that writes it.
  core_in_block_ = (regs[reg_psr] & psr_it_bits) != 0;
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  if ((xpsr & psr_it_bits) != (regs[reg_psr] & psr_it_bits)) {
    xpsr = (xpsr & ~psr_it_bits) | (regs[reg_psr] & psr_it_bits);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  }
}

void Machine::core_regs(Regs& regs) const {
  if (interpreted_ != nullptr) {
    regs = interpreted_->regs;
  } else {
    read_regs(regs);
  }
}

void Machine::set_core_regs(const Regs& regs) {
  if (interpreted_ == nullptr) return write_regs(regs);
  // Only the flags of the status register are written, as through APSR.
  const std::uint32_t rest = interpreted_->regs[reg_psr] & ~psr_flags;
  interpreted_->regs = regs;
  interpreted_->regs[reg_psr] = rest | (regs[reg_psr] & psr_flags);
}

std::uint32_t Machine::core_pc() const {
  if (interpreted_ != nullptr) return interpreted_->pc;
  std::uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  return pc;
}

void Machine::set_core_pc(std::uint32_t pc) {
  if (interpreted_ != nullptr) {
    interpreted_->pc = pc & ~1u;
    return;
  }
  pc |= 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
}

// ---- finding loops ----------------------------------------------------------------------------

// A read of a register that a repeated read would see unchanged. The same instruction reading
// the same register again, with only such reads in between, may be a busy wait: its
// instruction is taken as the loop's head.
void Machine::spin_read(std::uint32_t key) {
  if (!config_.skip_busy_waits) return;
  if (spin_.tracking) {
    // Other reads belong to the iteration, once the head has come round. Before that, a
    // read seen twice while the head was not (the head was read once, before a loop) takes
    // its place.
    if (spin_.arrivals > 0 || pc_ == spin_.pc) return;
    if (pc_ != spin_.other_pc || key != spin_.other_key) {
      if (spin_.other_pc == 0) {
        spin_.other_pc = pc_;
        spin_.other_key = key;
      }
      return;
    }
  }
  if (instructions_ < spin_.quiet_until && pc_ == spin_.refused_pc) return;
  spin_.other_pc = 0;
  spin_.tracking = true;
  spin_.key = key;
  spin_.pc = pc_;
  spin_.insns = 0;
  spin_.arrivals = 0;
  spin_.known = last_jump_.pc == pc_ && last_jump_.key == key;
}

// The loop's head is about to run again: one whole iteration lies behind. The second time,
// the loop is taken to the proof.
bool Machine::spin_head(const Regs* regs) {
  if (spin_.arrivals > 0 && cycles_ == spin_.last_cycle) return false;  // the same arrival
  ++spin_.arrivals;
  if (spin_.arrivals == 1 && spin_.known) {
    // Back in the loop skipped last (after an interrupt): its step is known, and the proof
    // checks it again.
    if (regs != nullptr) {
      spin_.regs = *regs;
    } else {
      read_regs(spin_.regs);
    }
    for (int i = 0; i < spin_regs; ++i) spin_.regs[i] -= last_jump_.step[i];
    spin_.iteration_cycles = last_jump_.iteration_cycles;
    spin_.last_cycle = cycles_ - spin_.iteration_cycles;
    spin_.arrivals = 2;
    return true;
  }
  if (spin_.arrivals == 1) {
    if (regs != nullptr) {
      spin_.regs = *regs;
    } else {
      read_regs(spin_.regs);
    }
    spin_.last_cycle = cycles_;
    spin_.insns = 0;
    return false;
  }
  spin_.iteration_cycles = cycles_ - spin_.last_cycle;
  return spin_.iteration_cycles > 0;
}

// ---- the skip -----------------------------------------------------------------------------------

void Machine::skip_spin() {
  Regs regs;
  read_regs(regs);
  const Spin spin = spin_;
  forget_spin();
  if (!jump(spin, regs)) return;
  std::uint32_t pc = spin.pc;
  run_on(regs, pc);
  write_regs(regs);
  pc |= 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
}

}  // namespace emu
