// Busy-wait skipping: a loop that only polls registers while nothing else changes is run
// forward to the next scheduled event in one step.
#include <algorithm>
#include <cstring>

#include "machine.h"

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
}

void Machine::snapshot_stack(std::uint32_t sp, std::array<std::uint8_t, stack_window>& out) const {
  const std::uint32_t from = sp - 32;
  if (from - sram_base <= sram_size - stack_window) {
    std::memcpy(out.data(), sram_.data() + (from - sram_base), stack_window);
    return;
  }
  for (int i = 0; i < stack_window; ++i) {
    const std::uint32_t a = from + static_cast<std::uint32_t>(i);
    out[i] = a - sram_base < sram_size ? sram_[a - sram_base] : 0;
  }
}

// A read of a status register or counter. The same instruction reading the same register
// again and again, with only such reads in between and the registers moving by the same step
// each time, is a busy wait that may be skipped up to the next scheduled event.
void Machine::spin_read(std::uint32_t key) {
  if (probe_.active) return;
  // Other status reads inside the loop (a wait bounded by the cycle counter reads both)
  // belong to the iteration that the first read tracked.
  if (spin_.tracking && (spin_.key != key || spin_.pc != pc_)) return;
  if (!spin_.tracking) {
    forget_spin();
    spin_.tracking = true;
    spin_.insns = 0;
    spin_.key = key;
    spin_.pc = spin_.lo = spin_.hi = pc_;
    spin_.last_cycle = cycles_;
    if (known_.valid && known_.pc == pc_ && known_.key == key) {
      // Back in the loop skipped last: its step is known; the skip checks it again.
      spin_.period = known_.period;
      spin_.insns_per_iter = known_.insns_per_iter;
      spin_.lo = known_.lo;
      spin_.hi = known_.hi;
      read_regs(spin_.regs[2]);
      for (int i = 0; i < spin_regs; ++i) spin_.regs[1][i] = spin_.regs[2][i] - known_.step[i];
      spin_.seen = 3;
      spin_.armed = true;
      return;
    }
    read_regs(spin_.regs[0]);
    snapshot_stack(spin_.regs[0][13], spin_.stack[0]);
    spin_.seen = 1;
    return;
  }
  const std::uint64_t period = cycles_ - spin_.last_cycle;
  if (spin_.seen >= 2 && (period != spin_.period || spin_.insns != spin_.insns_per_iter)) {
    forget_spin();
    return;
  }
  spin_.period = period;
  spin_.insns_per_iter = spin_.insns;
  spin_.insns = 0;
  spin_.last_cycle = cycles_;
  const int slot = std::min(spin_.seen, 2);
  if (spin_.seen >= 3) {
    spin_.regs[0] = spin_.regs[1];
    spin_.regs[1] = spin_.regs[2];
    spin_.stack[0] = spin_.stack[1];
    spin_.stack[1] = spin_.stack[2];
  }
  read_regs(spin_.regs[slot]);
  snapshot_stack(spin_.regs[slot][13], spin_.stack[slot]);
  ++spin_.seen;
  if (spin_.seen < 3) return;
  bool linear = spin_.stack[0] == spin_.stack[1] && spin_.stack[1] == spin_.stack[2];
  for (int i = 0; i < spin_regs && linear; ++i) {
    linear = spin_.regs[2][i] - spin_.regs[1][i] == spin_.regs[1][i] - spin_.regs[0][i];
  }
  linear = linear && spin_.regs[2][13] == spin_.regs[1][13] &&
           spin_.regs[2][15] == spin_.regs[1][15] && spin_.period > 0;
  spin_.armed = linear;
}

bool Machine::probe(const Regs& base, const Regs& step, std::uint64_t start, std::uint64_t k) {
  Regs r;
  for (int i = 0; i < spin_regs; ++i) r[i] = base[i] + static_cast<std::uint32_t>(k) * step[i];
  write_regs(r);
  cycles_ = start + k * spin_.period;
  probe_ = Probe{true, 0, false};
  uc_emu_start(uc_, spin_.pc | 1, 0xFFFFFFFF, 0, 0);
  probe_.active = false;
  if (!probe_.back) return false;
  Regs after;
  read_regs(after);
  for (int i = 0; i < spin_regs; ++i) {
    if (after[i] != r[i] + step[i]) return false;
  }
  return true;
}

void Machine::skip_spin() {
  Spin spin = spin_;
  forget_spin();
  Regs now;
  read_regs(now);
  Regs step;
  known_.valid = false;
  for (int i = 0; i < spin_regs; ++i) {
    step[i] = spin.regs[2][i] - spin.regs[1][i];
    if (now[i] != spin.regs[2][i] + step[i]) return;  // not where the loop would be
  }
  const std::uint64_t start = cycles_;
  const std::uint64_t limit = std::min(next_due_, stop_cycle_);
  if (limit <= start || (limit - start) / spin.period < 4) return;
  const std::uint64_t k_max = (limit - start) / spin.period - 1;
  spin_ = spin;
  const std::uint64_t insns0 = instructions_;
  // Iteration k runs from state now + k * step. Find the first that leaves the loop.
  std::uint64_t j = k_max;
  if (!probe(now, step, start, k_max)) {
    std::uint64_t lo = 0, hi = k_max;  // the iteration at hi leaves; lo is the first unknown
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (probe(now, step, start, mid)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    j = hi;
  }
  forget_spin();
  known_ =
      KnownLoop{true, spin.pc, spin.key, spin.period, spin.insns_per_iter, spin.lo, spin.hi, step};
  Regs r;
  for (int i = 0; i < spin_regs; ++i) r[i] = now[i] + static_cast<std::uint32_t>(j) * step[i];
  write_regs(r);
  std::uint32_t pc = spin.pc | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  cycles_ = start + j * spin.period;
  instructions_ = insns0 + j * spin.insns_per_iter;
}

}  // namespace emu
