// The busy waits inside a stretch that repeats: the iterations a jump skips must do the same
// in every repetition of the stretch.
#include "skip/interpreter.h"

namespace emu {

// While a repetition is proved, the iterations jumped from the registers now must do the same
// in every repetition.
void Skipper::repeat_iterations(const Spin& spin, const Regs& now) {
  if (!proving() || repetition_.failed) return;
  Moves moved{};
  if (jump_repeats(spin, now, moved)) {
    repetition_.reg_b = moved;
  } else {
    repetition_.failed = true;
  }
}

// Whether the iterations of the loop, from the registers now, do the same in every
// repetition of the stretch being proved: no decision taken on a value that moves from one
// repetition to the next, and the same moves beside the registers after every iteration
// (those in moved: a register the iteration overwrites loses the move it had).
bool Skipper::jump_repeats(const Spin& spin, const Regs& now, Moves& moved) {
  Regs regs = now;
  Moves in = repetition_.reg_b;
  for (int pass = 0; pass < 2; ++pass) {
    Interpreter it(*this, spin.pc, repetition_.length);
    it.by_repetition = true;
    Regs moves{};
    for (int i = 0; i < 15; ++i) moves[i] = static_cast<std::uint32_t>(in[i]);
    if (!it.run(regs, moves, spin.iteration_cycles) || it.moving_flag || it.store_count != 0 ||
        it.executed != spin.iteration_cycles) {
      return false;
    }
    for (int i = 0; i < 15; ++i) {
      if (pass == 1 && it.r[i].b != in[i]) return false;
      regs[i] = it.r[i].a;
      in[i] = it.r[i].b;
    }
    regs[reg_psr] = it.psr;
  }
  moved = in;
  return true;
}

}  // namespace emu
