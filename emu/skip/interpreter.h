// The interpreter of the busy-wait skipping: one iteration of a loop executed symbolically
// (every value a + b * i, its value i iterations from now), or instructions run one at a time
// on the machine itself after a skip. What it knows of an instruction comes from the decoder.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "skip/decoder.h"
#include "skip/skipper.h"
#include "skip/skipper_host.h"

namespace emu {

// The flags in the masks of what an instruction reads and writes, beside r0-r14.
inline constexpr std::uint32_t flag_n = 1u << 16, flag_z = 1u << 17, flag_c = 1u << 18,
                               flag_v = 1u << 19;
inline constexpr std::uint32_t all_flags = flag_n | flag_z | flag_c | flag_v;
inline constexpr std::uint32_t all_regs_and_flags = 0x7FFFu | all_flags;  // r0-r14 and the flags

inline std::uint32_t it_state(std::uint32_t psr) { return ((psr >> 25) & 3) | ((psr >> 8) & 0xFC); }
inline std::uint32_t it_bits(std::uint32_t it) { return (it & 3) << 25 | (it & 0xFC) << 8; }
inline constexpr std::int64_t max_step = std::int64_t{1} << 30;
inline constexpr std::uint64_t unbounded = never;
inline constexpr int max_iteration =
    256;  // instructions in one iteration of a loop that is skipped

// A value in the i-th iteration from now: a + b * i (mod 2^32).
// Trivial, so that the arrays of them (the stores of an iteration, the registers saved before
// an instruction) are not cleared each time an interpreter is made: each element is written
// before it is read.
struct Sym {
  std::uint32_t a;
  std::int64_t b;
  bool moves() const { return b != 0; }
  std::uint32_t at(std::uint64_t i) const {
    return a + static_cast<std::uint32_t>(static_cast<std::uint64_t>(b) * i);
  }
};

inline Sym fixed(std::uint32_t v) { return Sym{v, 0}; }

// The first iteration i >= 1 at which v may reach a multiple of 2^31 (0 and 2^31 included):
// before it, v keeps its sign bit, its unsigned and signed order against any other such
// value, and never reads zero.
inline std::uint64_t stable_for(const Sym& v) {
  if (v.b == 0) return unbounded;
  constexpr std::uint64_t half = std::uint64_t{1} << 31;
  const std::uint64_t a = v.a;
  if (a % half == 0) return 1;
  const std::uint64_t low = a / half * half;
  const std::uint64_t room = v.b > 0 ? low + half - a : a - low;
  const std::uint64_t step = static_cast<std::uint64_t>(v.b > 0 ? v.b : -v.b);
  return std::max<std::uint64_t>(1, (room + step - 1) / step);
}

inline bool cond_passed(unsigned cond, bool n, bool z, bool c, bool v) {
  bool r = false;
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = n == v && !z;
      break;
    default:
      return true;
  }
  return (cond & 1) != 0 ? !r : r;
}

inline std::uint32_t ror(std::uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

// One iteration of a loop, executed symbolically from its head back to it.
class Interpreter {
 public:
  struct Store {
    std::uint32_t address;
    unsigned size;
    Sym value;
  };

  Interpreter(Skipper& skipper, std::uint32_t head, std::uint64_t iteration_cycles)
      : s_(skipper), host_(skipper.host()), head_(head), iteration_cycles_(iteration_cycles) {}

  // Runs the iteration from registers regs (moving by step per iteration). False when the
  // iteration cannot be followed exactly, or runs more than most instructions (then it has
  // left the loop, or taken another way round it).
  bool run(const Regs& regs, const Regs& step, std::uint64_t most = max_iteration);

  // Live: instructions run one at a time on the machine itself (every value fixed, stores
  // and register accesses done as they come).
  void go_live(const Regs& regs, std::uint32_t pc);
  void state(Regs& regs, std::uint32_t& pc) const;
  std::uint32_t pc() const { return pc_; }
  bool in_block() const { return in_it(); }  // the next instruction is in an IT block
  // Runs the instruction at pc(). False, with nothing changed, for an instruction left to the
  // core: one it does not know, an access that would fault.
  bool execute();
  std::uint32_t dead() const { return dead_; }
  // After run(): the registers and flags the iteration read before it wrote them.
  std::uint32_t read_first() const { return read_first_; }
  void set_dead(std::uint32_t dead) { dead_ = dead; }
  std::uint32_t exc_return = 0;  // set when the instruction returned from an exception

  std::array<Sym, 15> r{};  // r0-r12, SP, LR at the end
  std::uint32_t psr = 0;    // flags at the end
  std::uint64_t executed = 0;
  bool left = false;                 // run() went on past most instructions without coming back
  std::uint64_t stable = unbounded;  // iterations that keep every decision of iteration 0
  // By repetition: b is the move of a value from one repetition of a longer stretch of the
  // run to the next (the SRAM words' moves come from the machine), not from one iteration to
  // the next; a flag then decided by a moving value is noted.
  bool by_repetition = false;
  bool moving_flag = false;
  void shadow(const std::array<std::int64_t, 15>& b) {
    for (int i = 0; i < 15; ++i) r[i].b = b[i];
  }
  std::array<std::int64_t, 15> shadows() const {
    std::array<std::int64_t, 15> b{};
    for (int i = 0; i < 15; ++i) b[i] = r[i].b;
    return b;
  }
  // Memory stored, and memory read before any store to it (a wait does few of either).
  struct Load {
    std::uint32_t address;
    unsigned size;
  };
  static constexpr std::size_t max_accesses = 32;
  std::array<Store, max_accesses> stores;
  std::array<Load, max_accesses> loads;
  std::size_t store_count = 0, load_count = 0;

 private:
  bool step_one();
  // The families of instruction forms step_one() runs (interpreter.cpp).
  bool data16(const thumb::Insn& d, thumb::Form form, std::uint32_t pc, bool flags16);
  bool alu16(const thumb::Insn& d, bool flags16);
  bool bitwise16(unsigned op, unsigned rd, const Sym& x, const Sym& y, bool flags16);
  bool arithmetic32(unsigned op, unsigned rd, const Sym& x, const Sym& y, bool set_flags,
                    bool compare);
  bool dp_imm(const thumb::Insn& d);
  bool dp_reg(const thumb::Insn& d);
  bool wide_imm(const thumb::Insn& d, thumb::Form form, std::uint32_t pc);
  bool multiply(const thumb::Insn& d);
  bool load_store16(const thumb::Insn& d, thumb::Form form, std::uint32_t pc);
  bool push(const thumb::Insn& d);
  bool pop(const thumb::Insn& d);
  bool branches(const thumb::Insn& d, thumb::Form form, std::uint32_t pc);
  bool load_store(const thumb::Insn& d, std::uint32_t pc);  // LDR/STR{,B,H}.W
  bool in_it() const { return (it_ & 0xF) != 0; }
  void it_advance() { it_ = (it_ & 7) == 0 ? 0 : (it_ & 0xE0) | ((it_ << 1) & 0x1F); }
  Sym reg(unsigned n) {
    read_ |= 1u << n;
    read_first_ |= (1u << n) & ~written_;
    return r[n];
  }
  [[gnu::always_inline]] Sym get(unsigned n) { return n == 15 ? fixed(pc_ + 4) : reg(n); }
  void put(unsigned n, const Sym& v) {
    if ((written_ & 1u << n) == 0) saved_[n] = r[n];  // for an instruction left to the core
    written_ |= 1u << n;
    r[n] = v;
  }
  [[gnu::always_inline]] bool set(unsigned n, const Sym& v) {
    if (n == 15 || v.b > max_step || v.b < -max_step) return false;
    if (n == reg_sp && v.moves()) return false;
    put(n, v);
    return true;
  }
  void bound(const Sym& v) {
    if (!v.moves()) return;
    const std::uint64_t n = stable_for(v);
    stable = std::min(stable, n);
    moving_flag = true;
    if (live_ && s_.proving()) {
      Skipper::Repetition& p = s_.repetition();
      p.stable = std::min(p.stable, n);
      // Too few repetitions would be left to jump over: the pass is lost already.
      if (p.stable <= Skipper::min_repeats) p.failed = true;
    }
  }
  // By repetition, the operands that decide the carry and overflow of an addition are
  // bounded only once something reads the flags: a subtraction of two values that move
  // together, whose flags the next comparison replaces, decides nothing.
  void bound_operands(const Sym& x, const Sym& y) {
    if (!by_repetition) {
      bound(x);
      bound(y);
      return;
    }
    unread_[0] = x;
    unread_[1] = y;
  }
  bool carry_in() {
    read_ |= all_flags;  // every flag, as the conditions read them
    read_first_ |= all_flags & ~written_;
    bound(unread_[0]);
    bound(unread_[1]);
    unread_ = {};
    return c_;
  }
  // Flags of an addition x + y + carry (subtraction: y inverted, carry 1), and its value.
  Sym add_flags(Sym x, Sym y, bool carry, bool negate_y, bool set_flags);
  void nz(const Sym& v) {
    bound(v);
    written_ |= flag_n | flag_z;
    n_ = (v.a >> 31) != 0;
    z_ = v.a == 0;
  }
  // AND, BIC, ORR (MOV), ORN (MVN) and EOR of fixed values, their flags, and the result in
  // rd (none for TST and TEQ).
  bool logical(unsigned op, bool mov, std::uint32_t x, std::uint32_t y, bool set_flags, bool carry,
               unsigned rd);
  // x * y: a moving value times a fixed one. By repetition, only fixed values: the fixed
  // factor can change from one iteration of the loop to the next, and the move with it.
  bool product(const Sym& x, const Sym& y, Sym& v) const {
    if (by_repetition && (x.moves() || y.moves())) return false;
    if (!x.moves()) {
      v = Sym{x.a * y.a, y.b * static_cast<std::int32_t>(x.a)};
    } else if (!y.moves()) {
      v = Sym{x.a * y.a, x.b * static_cast<std::int32_t>(y.a)};
    } else {
      return false;
    }
    return true;
  }
  bool load(std::uint32_t address, unsigned size, bool sign, Sym& out);
  bool load_device(std::uint32_t address, unsigned size, bool sign, Sym& out);
  bool load_sram(std::uint32_t address, unsigned size, std::uint32_t& value, std::int64_t& moves);
  bool store(std::uint32_t address, unsigned size, Sym v);
  bool branch(Sym target, bool exchange);

  Skipper& s_;
  SkipperHost host_;  // a copy: the machine one load away, as from the skipper
  std::uint32_t head_;
  std::uint64_t iteration_cycles_;  // the cycles of one iteration of the loop
  std::uint32_t pc_ = 0;
  std::uint32_t next_ = 0;  // the next instruction unless a branch changes it
  bool n_ = false, z_ = false, c_ = false, v_ = false;
  std::uint32_t it_ = 0;
  bool live_ = false;
  std::uint32_t psr_rest_ = 0;   // the bits other than the flags
  std::array<Sym, 2> unread_{};  // operands of the last addition that set the flags
  // Live, in the instruction being run: the registers and flags it reads and writes, whether
  // it reads or writes memory, branches or decides on a register, and whether it reads a
  // peripheral's data register.
  std::uint32_t read_ = 0, written_ = 0;
  std::uint32_t read_first_ = 0;  // of a whole iteration: read before it wrote them
  std::array<Sym, 15> saved_;     // the registers written, as they were before the instruction
  bool accessed_ = false, data_read_ = false;
  // While a repetition is proved: the registers and flags that hold a value taken from a
  // peripheral's data register, or computed from one. Such a value may differ from one
  // repetition to the next, so it must never reach memory, an address or a decision, and must
  // be gone when the repetition ends.
  std::uint32_t dead_ = 0;
  bool settle_dead();
};

// In the header, so that the machine's loop around each instruction takes it in.
inline bool Interpreter::execute() {
  const bool n = n_, z = z_, c = c_, v = v_;
  const std::uint32_t it = it_;
  exc_return = 0;
  read_ = written_ = 0;
  accessed_ = data_read_ = false;
  if (!step_one()) {
    for (unsigned i = 0; i < 15; ++i) {
      if ((written_ & 1u << i) != 0) r[i] = saved_[i];
    }
    n_ = n;
    z_ = z;
    c_ = c;
    v_ = v;
    it_ = it;
    return false;
  }
  if (s_.proving() && !settle_dead()) s_.repetition().failed = true;
  pc_ = next_;
  return true;
}

}  // namespace emu
