// After a skip: the interpreter runs the machine on, an instruction at a time, with the
// events, exceptions and the next skip around each one as around the core's instructions,
// until it meets one it leaves to the core.
#include <algorithm>

#include "skip/interpreter.h"

namespace emu {

// Runs the instruction at the interpreter's pc and counts it. False, with nothing changed, when
// it is left to the core. Inline: the loops below are its only callers.
inline bool Skipper::run_one(Interpreter& core) {
  const std::uint64_t executed = core.executed;
  host_.count_instruction();  // the instruction's accesses happen in its cycle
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
    host_.uncount_instruction();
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
bool Skipper::run_it_block() {
  Regs regs;
  host_.read_regs(regs);
  Interpreter core(*this, 0, 0);
  core.go_live(regs, host_.core_pc());
  InterpretedRegs state{regs, core.pc()};
  interpreted_ = &state;
  bool first = true;
  bool ran = true;
  bool returned = false;
  while (host_.running() && (first || core.in_block())) {
    const std::uint32_t address = core.pc();
    if (host_.cycle() >= host_.next_due()) {
      host_.service();
      if (host_.stopping()) break;
    }
    if (host_.debug_armed() && host_.debug_stop(address)) break;
    host_.set_executing(address);
    count_instruction();
    const std::uint32_t skip = host_.debug_skip();
    if (!run_one(core)) {
      host_.set_debug_skip(skip);
      ran = !first;  // left to the engine from here
      break;
    }
    first = false;
    if (core.exc_return != 0) {
      // A handler's return at the end of the block: the machine unstacks the frame.
      core.state(state.regs, state.pc);
      state.pc = core.exc_return;
      host_.exception_return();
      returned = true;
      break;
    }
  }
  interpreted_ = nullptr;
  if (!returned) core.state(state.regs, state.pc);
  host_.write_regs(state.regs);
  host_.set_core_pc(state.pc);
  return ran;
}

// After a skip the machine goes on here, an instruction at a time, with what happens
// around each instruction exactly as in on_code: the events due, the exceptions taken,
// the next busy wait found and skipped. Whatever the interpreter does not know (and an IT
// block, WFI, the watched function, a debugger attached with something to stop at) is left
// to the core, from the instruction it stopped at.
void Skipper::run_on(Regs& regs, std::uint32_t& pc) {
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
  host_.read_masks(masks_.primask, masks_.basepri);
  while (host_.running()) {
    const std::uint32_t address = core.pc();
    if (host_.profile_entry_or_return(address, true)) break;
    // A debugger's breakpoints, steps and watchpoints are seen by the core's hooks only.
    if (host_.debug_armed() || host_.watchpoints_set()) break;
    if (host_.cycle() >= host_.next_due()) {
      host_.service();
      if (host_.stopping()) break;
    }
    if (host_.exceptions_to_check()) {
      if (const int n = host_.preempting(address); n != 0) {
        pause();
        const std::uint32_t sp = state.regs[reg_sp];
        host_.enter(n, address);
        if (repeating()) repetition_entered(sp, state.regs[reg_sp]);
        resume();
        continue;
      }
    }
    if (at_head(address)) {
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
    host_.set_executing(address);
    count_instruction();
    if (!run_one(core)) break;
    if (core.exc_return != 0) {
      pause();
      const std::uint32_t sp = state.regs[reg_sp];
      state.pc = core.exc_return;
      host_.exception_return();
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
