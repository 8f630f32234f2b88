// After a skip: the interpreter runs the machine on, an instruction at a time, with the
// events, exceptions and the next skip around each one as around the core's instructions,
// until it meets one it leaves to the core.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "skip/interpreter.h"

namespace emu {

// Runs the instruction at the interpreter's pc and counts it. False, with nothing changed, when
// it is left to the core. Inline: the loops below are its only callers.
inline bool Machine::run_one(Interpreter& core) {
  const std::uint64_t executed = core.executed;
  ++instructions_;  // the instruction's accesses happen in its cycle
  ++cycles_;
  bool ran = core.execute();
  if (!ran && proving()) {
    // Something the moves cannot follow: run it as it is, and the pass fails.
    repetition_.failed = true;
    repetition_.reg_b.fill(0);
    core.shadow(repetition_.reg_b);
    core.set_dead(0);
    ran = core.execute();
  }
  // Left to the core; or an instruction of an IT block whose condition fails, which the core
  // does not count either.
  if (!ran || core.executed == executed) {
    --instructions_;
    --cycles_;
  }
  if (repetition_.failed && repeating()) {
    // Nothing more to learn from the rest of the stretch.
    give_up_repetition();
    core.shadow(repetition_.reg_b);
    core.set_dead(0);
  }
  return ran;
}

// The IT block the core is at, from its IT instruction or from inside it, an instruction at a
// time: the run's end, a debugger's breakpoints, steps and watchpoints, and the events due,
// each exactly before the instruction it falls on, as on_code sees them (no exception is
// taken inside a block). The core goes on after the block, or from where a stop came.
bool Machine::run_it_block() {
  Regs regs;
  read_regs(regs);
  Interpreter core(*this, 0, 0);
  core.go_live(regs, core_pc());
  InterpretedRegs state{regs, core.pc()};
  interpreted_ = &state;
  bool first = true;
  bool ran = true;
  bool returned = false;
  while (status_ == Status::running && (first || core.in_block())) {
    const std::uint32_t address = core.pc();
    if (cycles_ >= next_due_) {
      service();
      if (stopping_) break;
    }
    if (dbg_armed_ && debug_stop(address)) break;
    pc_ = address;
    if (spin_.tracking && ++spin_.insns > 256) forget_spin();
    const std::uint32_t skip = dbg_.skip;
    if (!run_one(core)) {
      dbg_.skip = skip;
      ran = !first;  // left to the engine from here
      break;
    }
    first = false;
    if (core.exc_return != 0) {
      // A handler's return at the end of the block: the machine unstacks the frame.
      core.state(state.regs, state.pc);
      state.pc = core.exc_return;
      on_interrupt(excp_exception_exit);
      returned = true;
      break;
    }
  }
  interpreted_ = nullptr;
  if (!returned) core.state(state.regs, state.pc);
  write_regs(state.regs);
  set_core_pc(state.pc);
  return ran;
}

// After a skip the machine goes on here, an instruction at a time, with what happens
// around each instruction exactly as in on_code: the events due, the exceptions taken,
// the next busy wait found and skipped. Whatever the interpreter does not know (and an IT
// block, WFI, the watched function, a debugger attached with something to stop at) is left
// to the core, from the instruction it stopped at.
void Machine::run_on(Regs& regs, std::uint32_t& pc) {
  Interpreter core(*this, 0, 0);
  InterpretedRegs state{regs, pc};
  // While a repetition is proved, the moves stand beside the registers in the interpreter;
  // they are taken out while the machine works on the registers outside it.
  const auto resume = [&] {
    core.go_live(state.regs, state.pc);
    if (proving()) {
      core.shadow(repetition_.reg_b);
      core.set_dead(repetition_.dead);
    }
  };
  const auto pause = [&] {
    if (proving()) {
      repetition_.reg_b = core.shadows();
      repetition_.dead = core.dead();
    }
    core.state(state.regs, state.pc);
  };
  resume();
  interpreted_ = &state;
  masks_.held = true;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &masks_.primask);
  uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &masks_.basepri);
  while (status_ == Status::running) {
    const std::uint32_t address = core.pc();
    if (address == profiler_.entry || (profiler_.inside && address == profiler_.ret)) break;
    // A debugger's breakpoints, steps and watchpoints are seen by the core's hooks only.
    if (dbg_armed_ || !dbg_.watchpoints.empty()) break;
    if (cycles_ >= next_due_) {
      service();
      if (stopping_) break;
    }
    if (exc_check_) {
      if (const int n = preempting(address); n != 0) {
        pause();
        const std::uint32_t sp = state.regs[reg_sp];
        enter(n, address, false);
        if (repeating()) repetition_entered(sp, state.regs[reg_sp]);
        resume();
        continue;
      }
    }
    if (spin_.tracking && address == spin_.pc) {
      pause();
      if (spin_head(&state.regs)) {
        const Spin spin = spin_;
        forget_spin();
        repetition_arrival(state.regs, spin.pc);
        // A busy wait is proved on values that repeat; a dead one may not.
        if (proving() && repetition_.dead != 0) repetition_.failed = true;
        jump(spin, state.regs);
        resume();
        continue;
      }
    }
    pc_ = address;
    if (spin_.tracking && ++spin_.insns > 256) forget_spin();
    if (!run_one(core)) break;
    if (core.exc_return != 0) {
      pause();
      const std::uint32_t sp = state.regs[reg_sp];
      state.pc = core.exc_return;
      on_interrupt(excp_exception_exit);
      if (repeating()) repetition_returned(sp, state.regs[reg_sp]);
      resume();
    }
  }
  interpreted_ = nullptr;
  masks_.held = false;
  pause();
  if (repeating()) stop_repetition();
  regs = state.regs;
  pc = state.pc;
}

}  // namespace emu
