// The jump over a proved loop: the proof's iteration checked against the registers, the
// bytes the skipped iterations leave in SRAM, and the registers and time moved by j
// iterations at once.
#include <algorithm>

#include "skip/interpreter.h"

namespace emu {

namespace {

// Whether the iteration reads or writes anything watches says is watched.
template <class Watches>
bool touches(const Interpreter& proof, const Watches& watches) {
  for (std::size_t k = 0; k < proof.store_count; ++k) {
    if (watches(proof.stores[k].address, proof.stores[k].size, true)) return true;
  }
  for (std::size_t k = 0; k < proof.load_count; ++k) {
    if (watches(proof.loads[k].address, proof.loads[k].size, false)) return true;
  }
  return false;
}

// A byte of SRAM the iteration stores, and the store that writes it last in the iteration.
struct LateByte {
  std::uint32_t address;
  const Interpreter::Store* store;
  std::uint8_t at(std::uint64_t i) const {
    return static_cast<std::uint8_t>(store->value.at(i) >> 8 * (address - store->address));
  }
};
using LateBytes = std::array<LateByte, 4 * Interpreter::max_accesses>;

// What the iteration leaves in memory, byte by byte: each byte stored takes the value of the
// last store over it in the iteration, whatever the sizes and the order of the stores. A byte
// must either be left as it is (stored with a fixed value it holds already), or never be read
// by the iteration before it is stored: then its value in the last iteration is written at
// the end (the late bytes). False when a byte is neither.
bool late_stores(const Interpreter& proof, const std::uint8_t* sram, LateBytes& late,
                 std::size_t& count) {
  std::size_t stored = 0;
  for (std::size_t k = 0; k < proof.store_count; ++k) {
    const Interpreter::Store& s = proof.stores[k];
    for (std::uint32_t a = s.address; a < s.address + s.size; ++a) {
      std::size_t b = 0;
      while (b < stored && late[b].address != a) ++b;
      late[b] = LateByte{a, &s};
      if (b == stored) ++stored;
    }
  }
  count = 0;
  for (std::size_t b = 0; b < stored; ++b) {
    const LateByte& byte = late[b];
    if (!byte.store->value.moves() && sram[byte.address - sram_base] == byte.at(0)) continue;
    for (std::size_t l = 0; l < proof.load_count; ++l) {
      const Interpreter::Load& load = proof.loads[l];
      if (byte.address - load.address < load.size) return false;
    }
    late[count++] = byte;
  }
  return true;
}

}  // namespace

// Whether the registers moved from before to now as step says (the flags apart).
static bool steps_alike(const std::array<std::uint32_t, 16>& before,
                        const std::array<std::uint32_t, 16>& now,
                        const std::array<std::uint32_t, 16>& step) {
  for (int i = 0; i < 15; ++i) {
    if (now[i] - before[i] != step[i]) return false;
  }
  return true;
}

// Proves the loop whose head is about to run with registers now, and jumps it ahead: true
// with now, the memory and the time where the last iteration skipped leaves them.
bool Skipper::jump(const Spin& spin, Regs& now) {
  const std::uint64_t limit = std::min(host_.next_due(), host_.stop_cycle());
  if (limit <= host_.cycle() || (limit - host_.cycle()) / spin.iteration_cycles < 4)
    return false;  // an event is near
  // Back in the loop skipped last (after an interrupt): its step is known, and the proof runs
  // at once. What the interrupted iteration left in the registers and flags that the loop
  // writes before it reads them is never used: they are taken as the loop sets them.
  if (spin.known && last_jump_.iteration_cycles == spin.iteration_cycles &&
      prove_jump(spin, now, last_jump_.step, all_regs_and_flags) == Proof::jumped) {
    return true;
  }

  bool advanced = false;  // one iteration taken already: the caller must see the new state
  const auto refuse = [&] {
    // Not provable now. Once may be chance; a head refused again and again is left alone for
    // a while, longer each time.
    if (spin_.refused_pc != spin.pc) {
      spin_.refused_pc = spin.pc;
      spin_.backoff = 32;
      spin_.quiet_until = 0;
      return advanced;
    }
    spin_.backoff = std::min<std::uint64_t>(spin_.backoff * 2, 1u << 16);
    spin_.quiet_until = host_.instructions() + spin_.backoff;
    return advanced;
  };

  // Once with the registers as they are, to see where the iteration takes them; then with
  // that step, to prove that every register comes back moved by it.
  Interpreter first(*this, spin.pc, spin.iteration_cycles);
  Regs none{};
  if (!first.run(now, none, spin.iteration_cycles)) {
    // Leaving the loop (the wait is over) tells nothing about whether it can be proved.
    return first.left ? false : refuse();
  }
  Regs step{};
  for (int i = 0; i < 15; ++i) step[i] = first.r[i].a - now[i];
  step[reg_psr] = first.psr - now[reg_psr];
  Regs before = spin.regs;
  if (!steps_alike(before, now, step) && first.store_count == 0 &&
      first.executed == spin.iteration_cycles) {
    // The head was reached another way (from outside the loop, or back from an interrupt):
    // registers the iteration overwrites still hold what the other path left there. The
    // iteration just followed stores nothing and every value in it was fixed, so it is
    // exactly what the core would do: take it, and look at the next one from where it ends.
    repeat_iterations(spin, now);
    before = now;
    for (int i = 0; i < 15; ++i) now[i] = first.r[i].a;
    now[reg_psr] = first.psr;
    host_.skipped(spin.iteration_cycles, spin.iteration_cycles);
    advanced = true;
    if (spin.known && last_jump_.iteration_cycles == spin.iteration_cycles) {
      step = last_jump_.step;  // the loop skipped last: its step, which the proof checks
    } else {
      Interpreter again(*this, spin.pc, spin.iteration_cycles);
      if (!again.run(now, none, spin.iteration_cycles)) return refuse();
      for (int i = 0; i < 15; ++i) step[i] = again.r[i].a - now[i];
      step[reg_psr] = again.psr - now[reg_psr];
    }
    before = now;
    for (int i = 0; i < 15; ++i) before[i] -= step[i];
  }
  // The iteration just run moved the registers the same way.
  for (int i = 0; i < core_reg_count; ++i) {
    if (now[i] - before[i] != step[i]) {
      // The path seen was another one (the way out and back in): look again from here.
      spin_ = spin;
      spin_.arrivals = 1;
      spin_.regs = now;
      spin_.last_cycle = host_.cycle();
      spin_.insns = 0;
      return advanced;
    }
  }
  const Proof proof = prove_jump(spin, now, step, 0);
  if (proof == Proof::refused) return refuse();
  return proof == Proof::jumped || advanced;
}

// Proves that every iteration of the loop from the registers now moves them by step and
// decides as the first, and jumps over as many as that and the next event allow. Registers
// and flags in loose that the iteration writes before it reads them may hold anything now:
// they are taken as the iteration leaves them. Nothing is changed unless it jumps.
Skipper::Proof Skipper::prove_jump(const Spin& spin, Regs& now, const Regs& step,
                                   std::uint32_t loose) {
  const std::uint64_t start = host_.cycle();
  const std::uint64_t limit = std::min(host_.next_due(), host_.stop_cycle());
  if (limit <= start) return Proof::near;
  Interpreter proof(*this, spin.pc, spin.iteration_cycles);
  if (!proof.run(now, step, spin.iteration_cycles) || proof.executed != spin.iteration_cycles)
    return Proof::refused;
  loose &= ~proof.read_first();
  Regs from = now;
  for (int i = 0; i < 15; ++i) {
    if ((loose & 1u << i) != 0) from[i] = proof.r[i].a - step[i];
  }
  if ((loose & all_flags) == all_flags) {
    from[reg_psr] = (from[reg_psr] & ~psr_flags) | (proof.psr & psr_flags);
  }
  for (int i = 0; i < 15; ++i) {
    if (proof.r[i].a != from[i] + step[i] || static_cast<std::uint32_t>(proof.r[i].b) != step[i]) {
      return Proof::refused;
    }
  }
  if (proof.psr != from[reg_psr]) return Proof::refused;
  // A debugger's watchpoint on what the loop touches sees every access: no skipping then.
  const auto watched = [this](std::uint32_t address, unsigned size, bool write) {
    return host_.watched(address, size, write);
  };
  if (host_.watchpoints_set() && touches(proof, watched)) return Proof::refused;
  LateBytes late;  // filled up to late_count
  std::size_t late_count = 0;
  if (!late_stores(proof, host_.sram(), late, late_count)) return Proof::refused;
  const std::uint64_t j = std::min(proof.stable, (limit - start) / spin.iteration_cycles);
  if (j < 2) return Proof::near;  // about to leave, or an event is near
  if (repeating() && (proof.store_count != 0 || late_count != 0)) repetition_.failed = true;
  repeat_iterations(spin, from);

  spin_.refused_pc = 0;
  spin_.quiet_until = 0;
  last_jump_ = LastJump{spin.pc, spin.key, spin.iteration_cycles, step};
  now = from;
  for (int i = 0; i < 15; ++i) now[i] += static_cast<std::uint32_t>(j) * step[i];
  std::uint8_t* sram = host_.sram();
  for (std::size_t k = 0; k < late_count; ++k) {
    sram[late[k].address - sram_base] = late[k].at(j - 1);
  }
  // Nothing since start has moved the time: the jump adds to it.
  host_.skipped(j * spin.iteration_cycles, j * spin.iteration_cycles);
  if (j < proof.stable) {
    // Stopped by an event, at the head: once the event is served, the loop is proved again
    // from there.
    spin_ = spin;
    spin_.arrivals = 1;
    for (int i = 0; i < core_reg_count; ++i) spin_.regs[i] = now[i] - step[i];
    spin_.last_cycle = host_.cycle() - spin.iteration_cycles;
    spin_.insns = 0;
  }
  return Proof::jumped;
}

}  // namespace emu
