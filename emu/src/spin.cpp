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
#include <algorithm>
#include <cstring>

#include "decoder.h"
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

constexpr int reg_sp = 13;
constexpr int reg_lr = 14;
constexpr int reg_psr = 15;  // in Regs; the interpreter keeps the flags apart
constexpr std::uint32_t psr_flags = 0xF800'0000u;
// The flags in the masks of what an instruction reads and writes, beside r0-r14.
constexpr std::uint32_t flag_n = 1u << 16, flag_z = 1u << 17, flag_c = 1u << 18, flag_v = 1u << 19;
constexpr std::uint32_t all_flags = flag_n | flag_z | flag_c | flag_v;
constexpr std::uint32_t all_regs_and_flags = 0x7FFFu | all_flags;  // r0-r14 and the flags

std::uint32_t it_state(std::uint32_t psr) { return ((psr >> 25) & 3) | ((psr >> 8) & 0xFC); }
std::uint32_t it_bits(std::uint32_t it) { return (it & 3) << 25 | (it & 0xFC) << 8; }
constexpr std::int64_t max_step = std::int64_t{1} << 30;
constexpr std::uint64_t unbounded = never;
constexpr int max_iteration = 256;  // instructions in one iteration of a loop that is skipped

// A value in the i-th iteration from now: a + b * i (mod 2^32).
struct Sym {
  std::uint32_t a = 0;
  std::int64_t b = 0;
  bool moves() const { return b != 0; }
  std::uint32_t at(std::uint64_t i) const {
    return a + static_cast<std::uint32_t>(static_cast<std::uint64_t>(b) * i);
  }
};

Sym fixed(std::uint32_t v) { return Sym{v, 0}; }

// The first iteration i >= 1 at which v may reach a multiple of 2^31 (0 and 2^31 included):
// before it, v keeps its sign bit, its unsigned and signed order against any other such
// value, and never reads zero.
std::uint64_t stable_for(const Sym& v) {
  if (v.b == 0) return unbounded;
  constexpr std::uint64_t half = std::uint64_t{1} << 31;
  const std::uint64_t a = v.a;
  if (a % half == 0) return 1;
  const std::uint64_t low = a / half * half;
  const std::uint64_t room = v.b > 0 ? low + half - a : a - low;
  const std::uint64_t step = static_cast<std::uint64_t>(v.b > 0 ? v.b : -v.b);
  return std::max<std::uint64_t>(1, (room + step - 1) / step);
}

bool cond_passed(unsigned cond, bool n, bool z, bool c, bool v) {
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

std::uint32_t ror(std::uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

}  // namespace

// One iteration of a loop, executed symbolically from its head back to it.
class Iteration {
 public:
  struct Store {
    std::uint32_t address;
    unsigned size;
    Sym value;
  };

  Iteration(Machine& m, std::uint32_t head, std::uint64_t period)
      : m_(m), head_(head), period_(period) {}

  // Runs the iteration from registers regs (moving by step per iteration). False when the
  // iteration cannot be followed exactly, or runs more than most instructions (then it has
  // left the loop, or taken another way round it).
  bool run(const Machine::Regs& regs, const Machine::Regs& step,
           std::uint64_t most = max_iteration);

  // Live: instructions run one at a time on the machine itself (every value fixed, stores
  // and register accesses done as they come).
  void go_live(const Machine::Regs& regs, std::uint32_t pc);
  void state(Machine::Regs& regs, std::uint32_t& pc) const;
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
  bool load_store(const thumb::Insn& d, std::uint32_t pc);  // LDR/STR{,B,H}.W
  bool in_it() const { return (it_ & 0xF) != 0; }
  void it_advance() { it_ = (it_ & 7) == 0 ? 0 : (it_ & 0xE0) | ((it_ << 1) & 0x1F); }
  Sym reg(unsigned n) {
    read_ |= 1u << n;
    read_first_ |= (1u << n) & ~written_;
    return r[n];
  }
  Sym get(unsigned n) { return n == 15 ? fixed(pc_ + 4) : reg(n); }
  void put(unsigned n, const Sym& v) {
    if ((written_ & 1u << n) == 0) saved_[n] = r[n];  // for an instruction left to the core
    written_ |= 1u << n;
    r[n] = v;
  }
  bool set(unsigned n, const Sym& v) {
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
    if (live_ && m_.proving()) {
      m_.period_.stable = std::min(m_.period_.stable, n);
      // Too few repetitions would be left to jump over: the pass is lost already.
      if (m_.period_.stable <= Machine::min_repeats) m_.period_.failed = true;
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
  Sym add_flags(const Sym& x, const Sym& y, bool carry, bool negate_y, bool set_flags);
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
  bool store(std::uint32_t address, unsigned size, const Sym& v);
  bool branch(const Sym& target, bool exchange);

  Machine& m_;
  std::uint32_t head_;
  std::uint64_t period_;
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

bool Iteration::logical(unsigned op, bool mov, std::uint32_t x, std::uint32_t y, bool set_flags,
                        bool carry, unsigned rd) {
  std::uint32_t v = 0;
  switch (op) {
    case 0x0:
      v = x & y;
      break;
    case 0x1:
      v = x & ~y;
      break;
    case 0x2:
      v = mov ? y : x | y;
      break;
    case 0x3:
      v = mov ? ~y : x | ~y;
      break;
    case 0x4:
      v = x ^ y;
      break;
    default:
      return false;
  }
  if (set_flags) {
    written_ |= flag_n | flag_z | flag_c;
    n_ = (v >> 31) != 0;
    z_ = v == 0;
    c_ = carry;
  }
  if (rd == 15) return set_flags && (op == 0x0 || op == 0x4);  // TST, TEQ
  return set(rd, fixed(v));
}

Sym Iteration::add_flags(const Sym& x, const Sym& y, bool carry, bool negate_y, bool set_flags) {
  const std::uint32_t ya = negate_y ? ~y.a : y.a;
  const std::uint64_t us = std::uint64_t{x.a} + ya + (carry ? 1 : 0);
  const std::int64_t ss = std::int64_t{static_cast<std::int32_t>(x.a)} +
                          static_cast<std::int32_t>(ya) + (carry ? 1 : 0);
  const Sym result{static_cast<std::uint32_t>(us), negate_y ? x.b - y.b : x.b + y.b};
  if (set_flags) {
    bound_operands(x, y);
    nz(result);
    written_ |= flag_c | flag_v;
    c_ = (us >> 32) != 0;
    v_ = std::int64_t{static_cast<std::int32_t>(result.a)} != ss;
  }
  return result;
}

// A live read of a peripheral register. While a repetition is looked at, only a register
// that reads the same, or counts the cycles, repeats.
bool Iteration::load_device(std::uint32_t address, unsigned size, bool sign, Sym& out) {
  std::uint32_t offset = 0;
  Device* d = m_.decode(address, offset);
  if (d == nullptr || !d->clocked || sign) return false;  // the core reports it
  std::int64_t moves = 0;
  if (m_.repeating() && d->data_read(offset & ~3u)) {
    data_read_ = true;  // a value nothing in the repetition may use
  } else if (m_.repeating()) {
    std::uint32_t per_cycle = 0;
    if (!d->steady_read(offset & ~3u, per_cycle) || (per_cycle != 0 && size != 4)) {
      m_.period_.failed = true;
    }
    if (m_.proving()) {
      moves = static_cast<std::int64_t>(per_cycle) * static_cast<std::int64_t>(m_.period_.length);
    }
    if (moves > max_step) {
      m_.period_.failed = true;
      moves = 0;
    }
  }
  out = Sym{static_cast<std::uint32_t>(m_.mmio_read(address, size)), moves};
  return true;
}

// A read of SRAM not forwarded from a store of the iteration: the value, and its move per
// repetition while a repetition is looked at.
bool Iteration::load_sram(std::uint32_t address, unsigned size, std::uint32_t& value,
                          std::int64_t& moves) {
  std::memcpy(&value, m_.sram_.data() + (address - sram_base), size);
  if (live_) {
    if (!m_.dbg_.watchpoints.empty()) m_.on_watch(false, address, size);
    if (m_.repeating()) moves = m_.period_word(address, size, false, 0);
    return true;
  }
  if (load_count == max_accesses) return false;
  loads[load_count++] = Load{address, size};
  // What the iterations of a busy wait read, it reads in every repetition too.
  if (!m_.repeating()) return true;
  const std::int64_t b = m_.period_word(address, size, false, 0);
  if (by_repetition) moves = b;
  return moves == 0 || size == 4;
}

bool Iteration::load(std::uint32_t address, unsigned size, bool sign, Sym& out) {
  accessed_ = true;
  if ((address & (size - 1)) != 0) return false;
  // Live, SRAM and code are read here and every other address is a peripheral's.
  const bool in_sram = address - sram_base <= sram_size - size;
  const std::uint8_t* code = in_sram ? nullptr : m_.readable(address, size);
  if (live_ && !in_sram && code == nullptr) return load_device(address, size, sign, out);
  for (auto s = stores.rbegin() + static_cast<std::ptrdiff_t>(max_accesses - store_count);
       s != stores.rend(); ++s) {
    if (address + size <= s->address || s->address + s->size <= address) continue;
    if (s->address != address || s->size != size) return false;
    if (size < 4 && s->value.moves()) return false;
    out = s->value;
    if (size < 4) {
      const std::uint32_t mask = (1u << (size * 8)) - 1;
      std::uint32_t v = out.a & mask;
      if (sign && (v >> (size * 8 - 1)) != 0) v |= ~mask;
      out = fixed(v);
    }
    return true;
  }
  std::uint32_t value = 0;
  std::int64_t moves = 0;
  if (in_sram) {
    if (!load_sram(address, size, value, moves)) return false;
  } else if (code != nullptr) {
    std::memcpy(&value, code, size);  // flash, or what the boot mode maps at 0
  } else {
    std::uint32_t offset = 0;
    Device* d = m_.decode(address, offset);
    std::uint32_t per_cycle = 0;
    if (d == nullptr || !d->clocked || !d->steady_read(offset & ~3u, per_cycle)) return false;
    if (per_cycle != 0 && size != 4) return false;
    // A steady register reads the same until the next event, or counts with the cycles: the
    // t-th instruction of the iteration runs at the cycle count now + t + 1.
    const std::uint32_t word =
        d->read(offset & ~3u) + per_cycle * static_cast<std::uint32_t>(executed);
    value = word >> ((offset & 3u) * 8);
    if (size < 4) value &= (1u << (size * 8)) - 1;
    out = Sym{value, static_cast<std::int64_t>(per_cycle) * static_cast<std::int64_t>(period_)};
    if (out.b > max_step) return false;
    if (sign) return false;
    return true;
  }
  if (sign && size < 4 && (value >> (size * 8 - 1)) != 0) value |= ~((1u << (size * 8)) - 1);
  out = Sym{value, moves};
  return true;
}

bool Iteration::store(std::uint32_t address, unsigned size, const Sym& v) {
  accessed_ = true;
  if (live_ && (address & (size - 1)) == 0) {
    if (address - sram_base <= sram_size - size) {
      if (!m_.dbg_.watchpoints.empty()) m_.on_watch(true, address, size);
      if (m_.repeating()) m_.period_word(address, size, true, v.b);
      std::memcpy(m_.sram_.data() + (address - sram_base), &v.a, size);
      return true;
    }
    std::uint32_t offset = 0;
    Device* d = m_.decode(address, offset);
    if (d == nullptr || !d->clocked) return false;  // the core reports it
    if (m_.repeating()) m_.period_.failed = true;   // a write to a peripheral: not repeated
    m_.mmio_write(address, size, size < 4 ? v.a & ((1u << (size * 8)) - 1) : v.a);
    return true;
  }
  if ((address & (size - 1)) != 0 || address - sram_base > sram_size - size) return false;
  if (size < 4 && v.moves()) return false;
  Sym value = v;
  if (size < 4) value = fixed(v.a & ((1u << (size * 8)) - 1));
  if (store_count == max_accesses) return false;
  stores[store_count++] = Store{address, size, value};
  return true;
}

bool Iteration::branch(const Sym& target, bool exchange) {
  accessed_ = true;
  if (target.moves()) return false;
  if (live_ && exchange && target.a >= 0xFFFF'FFE0u && m_.vect_active() != 0) {
    exc_return = target.a;  // the machine returns from the exception
    return true;
  }
  if (exchange && (target.a & 1) == 0) return false;  // to ARM state, or an EXC_RETURN
  if (target.a >= 0xF000'0000u) return false;
  next_ = target.a & ~1u;
  return true;
}

bool Iteration::run(const Machine::Regs& regs, const Machine::Regs& step, std::uint64_t most) {
  for (int i = 0; i < 15; ++i) {
    r[i] = Sym{regs[i], static_cast<std::int32_t>(step[i])};
  }
  if (r[reg_sp].moves() || (regs[reg_psr] & psr_it_bits) != 0 || step[reg_psr] != 0) return false;
  n_ = (regs[reg_psr] >> 31) != 0;
  z_ = (regs[reg_psr] >> 30 & 1) != 0;
  c_ = (regs[reg_psr] >> 29 & 1) != 0;
  v_ = (regs[reg_psr] >> 28 & 1) != 0;
  pc_ = head_;
  for (int count = 0; count < max_iteration; ++count) {
    if (!step_one()) return false;
    if (executed > most) {
      left = true;
      return false;
    }
    pc_ = next_;
    if (pc_ == head_) {
      carry_in();  // the flags leave the iteration
      psr = (regs[reg_psr] & ~psr_flags) | (n_ ? 1u << 31 : 0) | (z_ ? 1u << 30 : 0) |
            (c_ ? 1u << 29 : 0) | (v_ ? 1u << 28 : 0) | (regs[reg_psr] & (1u << 27));
      return it_ == 0;
    }
  }
  return false;
}

void Iteration::go_live(const Machine::Regs& regs, std::uint32_t pc) {
  live_ = true;
  for (int i = 0; i < 15; ++i) r[i] = fixed(regs[i]);
  n_ = (regs[reg_psr] >> 31) != 0;
  z_ = (regs[reg_psr] >> 30 & 1) != 0;
  c_ = (regs[reg_psr] >> 29 & 1) != 0;
  v_ = (regs[reg_psr] >> 28 & 1) != 0;
  psr_rest_ = regs[reg_psr] & ~(psr_flags | psr_it_bits);
  it_ = it_state(regs[reg_psr]);
  dead_ = 0;
  pc_ = pc & ~1u;
}

void Iteration::state(Machine::Regs& regs, std::uint32_t& pc) const {
  for (int i = 0; i < 15; ++i) regs[i] = r[i].a;
  regs[reg_psr] = (n_ ? 1u << 31 : 0) | (z_ ? 1u << 30 : 0) | (c_ ? 1u << 29 : 0) |
                  (v_ ? 1u << 28 : 0) | psr_rest_ | it_bits(it_);
  pc = pc_;
}

bool Iteration::execute() {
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
  if (m_.proving() && !settle_dead()) m_.period_.failed = true;
  pc_ = next_;
  return true;
}

// After an instruction while a repetition is proved: what it wrote from a dead value is dead,
// what it wrote from live values is live again. False when it used a dead value where the
// value could change what the repetition does.
bool Iteration::settle_dead() {
  const std::uint32_t used = read_ & dead_;
  if ((used & all_flags) != 0 || (used != 0 && accessed_)) return false;
  if (used != 0 || data_read_) {
    dead_ |= written_;
  } else {
    dead_ &= ~written_;
  }
  return true;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one case per instruction form
bool Iteration::step_one() {
  using thumb::Form;
  const std::uint32_t pc = pc_;
  const std::uint8_t* code = m_.code_at(pc);
  if (code == nullptr || pc == m_.watch_.entry || pc == m_.watch_.ret) return false;
  // A debugger's breakpoint is hit at every iteration that passes it: no loop through one is
  // jumped over.
  if (!live_ && !m_.dbg_.breakpoints.empty() &&
      std::find(m_.dbg_.breakpoints.begin(), m_.dbg_.breakpoints.end(), pc) !=
          m_.dbg_.breakpoints.end()) {
    return false;
  }
  const std::uint32_t hw1 = code[0] | static_cast<std::uint32_t>(code[1]) << 8;
  const std::uint32_t hw2 =
      thumb::wide(hw1) ? code[2] | static_cast<std::uint32_t>(code[3]) << 8 : 0;
  const thumb::Insn& d = m_.decoded_.get(pc, hw1, hw2);
  next_ = pc + d.size;

  // Inside an IT block: the instruction runs only if its condition holds (then it costs a
  // cycle); 16-bit data processing sets no flags there.
  const bool in_block = in_it();
  if (in_block) {
    const unsigned cond = it_ >> 4;
    it_advance();
    if (!cond_passed(cond, n_, z_, carry_in(), v_)) return true;
  }
  ++executed;
  const bool flags16 = !in_block;

  switch (d.form) {
    case Form::shift_imm: {  // LSL, LSR, ASR (imm); MOVS
      const unsigned op = d.op, imm = d.imm;
      const Sym m = reg(d.rm);
      if (op == 0 && imm == 0) {
        if (flags16) nz(m);
        return set(d.rd, m);
      }
      if (m.moves() && (op != 0 || flags16)) return false;
      Sym v;
      bool carry = carry_in();
      if (op == 0) {
        v = Sym{m.a << imm, m.b * (std::int64_t{1} << imm)};
        carry = (m.a >> (32 - imm) & 1) != 0;
      } else if (op == 1) {
        const unsigned s = imm == 0 ? 32 : imm;
        v = fixed(s == 32 ? 0 : m.a >> s);
        carry = (m.a >> (s - 1) & 1) != 0;
      } else {
        const unsigned s = imm == 0 ? 32 : imm;
        v = fixed(static_cast<std::uint32_t>(static_cast<std::int32_t>(m.a) >> (s == 32 ? 31 : s)));
        carry = (m.a >> (s - 1) & 1) != 0;
      }
      if (flags16) {
        nz(v);
        written_ |= flag_c;
        c_ = carry;
      }
      return set(d.rd, v);
    }
    case Form::add_sub3: {  // ADD/SUB register or 3-bit immediate
      const bool sub = d.op != 0;
      const Sym y = d.immediate ? fixed(d.imm) : reg(d.rm);
      return set(d.rd, add_flags(reg(d.rn), y, sub, sub, flags16));
    }
    case Form::imm8: {  // MOVS, CMP, ADDS, SUBS imm8
      const Sym imm = fixed(d.imm);
      switch (d.op) {
        case 0:
          if (flags16) nz(imm);
          return set(d.rd, imm);
        case 1:
          add_flags(reg(d.rd), imm, true, true, true);
          return true;
        case 2:
          return set(d.rd, add_flags(reg(d.rd), imm, false, false, flags16));
        default:
          return set(d.rd, add_flags(reg(d.rd), imm, true, true, flags16));
      }
    }
    case Form::alu: {  // data processing, registers
      const unsigned op = d.op, rd = d.rd;
      const Sym x = reg(rd), y = reg(d.rm);
      switch (op) {
        case 0x5:  // ADC
          return set(rd, add_flags(x, y, carry_in(), false, flags16));
        case 0x6:  // SBC
          return set(rd, add_flags(x, y, carry_in(), true, flags16));
        case 0x9:  // RSB #0
          return set(rd, add_flags(fixed(0), y, true, true, flags16));
        case 0xA:  // CMP
          add_flags(x, y, true, true, true);
          return true;
        case 0xB:  // CMN
          add_flags(x, y, false, false, true);
          return true;
        case 0xD: {  // MUL
          Sym v;
          if (!product(x, y, v)) return false;
          if (flags16) nz(v);
          return set(rd, v);
        }
        default:
          break;
      }
      // The bitwise operations and the register shifts: only on values that do not move.
      if (x.moves() || y.moves()) return false;
      std::uint32_t v = 0;
      bool carry = carry_in();
      bool write = true;
      const unsigned s = y.a & 0xFF;
      switch (op) {
        case 0x0:
          v = x.a & y.a;
          break;
        case 0x1:
          v = x.a ^ y.a;
          break;
        case 0x2:  // LSL
          v = s >= 32 ? 0 : x.a << s;
          if (s > 0) carry = s <= 32 && (x.a >> (32 - s) & 1) != 0;
          break;
        case 0x3:  // LSR
          v = s >= 32 ? 0 : x.a >> s;
          if (s > 0) carry = s <= 32 && (x.a >> (s - 1) & 1) != 0;
          break;
        case 0x4:  // ASR
          v = static_cast<std::uint32_t>(static_cast<std::int32_t>(x.a) >> std::min(s, 31u));
          if (s > 0) carry = (static_cast<std::int32_t>(x.a) >> std::min(s - 1, 31u) & 1) != 0;
          break;
        case 0x7:  // ROR
          v = ror(x.a, s);
          if (s > 0) carry = (v >> 31) != 0;
          break;
        case 0x8:  // TST
          v = x.a & y.a;
          write = false;
          break;
        case 0xC:
          v = x.a | y.a;
          break;
        case 0xE:
          v = x.a & ~y.a;
          break;
        case 0xF:
          v = ~y.a;
          break;
        default:
          return false;
      }
      if (flags16 || !write) {
        written_ |= flag_n | flag_z | flag_c;
        n_ = (v >> 31) != 0;
        z_ = v == 0;
        c_ = carry;
      }
      return !write || set(rd, fixed(v));
    }
    case Form::hi_reg:  // special data processing
      switch (d.op) {
        case 0:  // ADD (no flags)
          if (d.rd == 15) return false;
          return set(d.rd, add_flags(get(d.rd), get(d.rm), false, false, false));
        case 1:  // CMP
          add_flags(get(d.rd), get(d.rm), true, true, true);
          return true;
        default:  // MOV
          if (d.rd == 15) return false;
          return set(d.rd, get(d.rm));
      }
    case Form::bx: {  // BX, BLX
      const Sym target = get(d.rm);
      if (d.link) put(reg_lr, fixed(next_ | 1));
      return branch(target, true);
    }
    case Form::ldr_lit: {  // LDR (literal)
      const std::uint32_t address = ((pc + 4) & ~3u) + d.imm;
      Sym v;
      return load(address, 4, false, v) && set(d.rd, v);
    }
    case Form::ldst_reg: {  // load/store, register offset
      const unsigned rd = d.rd;
      const Sym base = reg(d.rn), off = reg(d.rm);
      if (base.moves() || off.moves()) return false;
      const std::uint32_t address = base.a + off.a;
      Sym v;
      switch (d.op) {
        case 0:
          return store(address, 4, reg(rd));
        case 1:
          return store(address, 2, reg(rd));
        case 2:
          return store(address, 1, reg(rd));
        case 3:
          return load(address, 1, true, v) && set(rd, v);
        case 4:
          return load(address, 4, false, v) && set(rd, v);
        case 5:
          return load(address, 2, false, v) && set(rd, v);
        case 6:
          return load(address, 1, false, v) && set(rd, v);
        default:
          return load(address, 2, true, v) && set(rd, v);
      }
    }
    case Form::ldst_imm: {  // load/store, immediate offset
      if (reg(d.rn).moves()) return false;
      const std::uint32_t address = reg(d.rn).a + d.imm;
      Sym v;
      if (!d.load) return store(address, d.bytes, reg(d.rd));
      return load(address, d.bytes, false, v) && set(d.rd, v);
    }
    case Form::ldst_sp: {  // load/store SP-relative
      const std::uint32_t address = reg(reg_sp).a + d.imm;
      Sym v;
      if (!d.load) return store(address, 4, reg(d.rd));
      return load(address, 4, false, v) && set(d.rd, v);
    }
    case Form::adr:
      return set(d.rd, fixed(((pc + 4) & ~3u) + d.imm));
    case Form::add_sp_imm:  // ADD Rd, SP, imm8
      return set(d.rd, fixed(reg(reg_sp).a + d.imm));
    case Form::adjust_sp:  // ADD/SUB SP, SP, imm7
      return set(reg_sp, fixed(d.op != 0 ? reg(reg_sp).a - d.imm : reg(reg_sp).a + d.imm));
    case Form::cbz: {  // CBZ, CBNZ
      const Sym v = reg(d.rn);
      bound(v);
      accessed_ = true;  // a decision on the register, as an address would be
      const bool zero = v.a == 0;
      if (zero != (d.op != 0)) next_ = pc + 4 + d.imm;
      return true;
    }
    case Form::extend: {  // SXTH, SXTB, UXTH, UXTB
      const Sym m = reg(d.rm);
      if (m.moves()) return false;
      std::uint32_t v = m.a;
      switch (d.op) {
        case 0:
          v = static_cast<std::uint32_t>(static_cast<std::int16_t>(v));
          break;
        case 1:
          v = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
          break;
        case 2:
          v &= 0xFFFF;
          break;
        default:
          v &= 0xFF;
          break;
      }
      return set(d.rd, fixed(v));
    }
    case Form::push: {
      const unsigned count = static_cast<unsigned>(__builtin_popcount(d.list));
      std::uint32_t address = reg(reg_sp).a - 4 * count;
      const std::uint32_t sp = address;
      if (sp - sram_base > sram_size - 4 * count || (sp & 3) != 0) return false;
      for (unsigned i = 0; i < 16; ++i) {
        if ((d.list >> i & 1) == 0) continue;
        if (!store(address, 4, get(i))) return false;
        address += 4;
      }
      return set(reg_sp, fixed(sp));
    }
    case Form::pop: {
      std::uint32_t address = reg(reg_sp).a;
      const unsigned count = static_cast<unsigned>(__builtin_popcount(d.list));
      if (address - sram_base > sram_size - 4 * count || (address & 3) != 0) return false;
      std::array<Sym, 16> values;
      for (unsigned i = 0; i < 16; ++i) {
        if ((d.list >> i & 1) == 0) continue;
        if (!load(address, 4, false, values[i])) return false;
        address += 4;
      }
      if ((d.list & 0x8000) != 0 && !branch(values[15], true)) return false;
      for (unsigned i = 0; i < 15; ++i) {
        if ((d.list >> i & 1) != 0 && !set(i, values[i])) return false;
      }
      return set(reg_sp, fixed(address));
    }
    case Form::it:
      it_ = d.imm;
      if (live_) m_.it_block(pc, hw1);  // no exception is taken inside the block
      return true;
    case Form::nop:
      return true;
    case Form::b_cond:
      if (cond_passed(d.cond, n_, z_, carry_in(), v_)) next_ = pc + 4 + d.imm;
      return true;
    case Form::b:
    case Form::bl:
      if (d.form == Form::bl) put(reg_lr, fixed(next_ | 1));
      next_ = pc + 4 + d.imm;
      return true;
    case Form::dp_imm: {  // data processing, modified immediate
      const unsigned rn = d.rn, rd = d.rd, op = d.op;
      const bool set_flags = d.s;
      bool carry = carry_in();
      if (d.rotated) carry = (d.imm >> 31) != 0;  // the immediate's own carry
      const Sym imm = fixed(d.imm);
      const Sym x = get(rn);
      const bool compare = rd == 15 && set_flags;
      switch (op) {
        case 0x8:    // ADD, CMN
        case 0xA:    // ADC
        case 0xB:    // SBC
        case 0xD:    // SUB, CMP
        case 0xE: {  // RSB
          if (rn == 15 || rn == reg_sp || (rd == 15 && !compare)) return false;
          Sym v;
          if (op == 0x8) v = add_flags(x, imm, false, false, set_flags);
          if (op == 0xA) v = add_flags(x, imm, carry_in(), false, set_flags);
          if (op == 0xB) v = add_flags(x, imm, carry_in(), true, set_flags);
          if (op == 0xD) v = add_flags(x, imm, true, true, set_flags);
          if (op == 0xE) v = add_flags(imm, x, true, true, set_flags);
          return compare || set(rd, v);
        }
        default:
          break;
      }
      // The bitwise operations; MOV and MVN take no register.
      const bool mov = (op == 0x2 || op == 0x3) && rn == 15;
      if (!mov && x.moves()) return false;
      return logical(op, mov, x.a, imm.a, set_flags, carry, rd);
    }
    case Form::addw:  // ADDW, ADR
      if (d.rn == reg_sp) return false;
      return set(d.rd, d.rn == 15 ? fixed(((pc + 4) & ~3u) + d.imm)
                                  : add_flags(reg(d.rn), fixed(d.imm), false, false, false));
    case Form::subw:  // SUBW, ADR
      if (d.rn == reg_sp) return false;
      return set(d.rd, d.rn == 15 ? fixed(((pc + 4) & ~3u) - d.imm)
                                  : add_flags(reg(d.rn), fixed(d.imm), true, true, false));
    case Form::movw:
      return set(d.rd, fixed(d.imm));
    case Form::movt:
      if (reg(d.rd).moves()) return false;
      return set(d.rd, fixed((reg(d.rd).a & 0xFFFF) | d.imm << 16));
    case Form::dp_reg: {  // data processing, shifted register
      const unsigned op = d.op, rn = d.rn, rd = d.rd, rm = d.rm;
      const unsigned type = d.shift, amount = d.amount;
      const bool set_flags = d.s;
      if (rm == 15 || rn == reg_sp || rm == reg_sp) return false;
      const Sym m = reg(rm);
      Sym y;
      bool carry = carry_in();
      if (type == 0) {  // LSL
        y = Sym{m.a << amount, m.b * (std::int64_t{1} << amount)};
        if (amount > 0) carry = (m.a >> (32 - amount) & 1) != 0;
      } else {
        if (m.moves()) return false;
        const unsigned s = amount == 0 && type != 3 ? 32 : amount;
        if (type == 1) {
          y = fixed(s == 32 ? 0 : m.a >> s);
          carry = (m.a >> (s - 1) & 1) != 0;
        } else if (type == 2) {
          y = fixed(static_cast<std::uint32_t>(static_cast<std::int32_t>(m.a) >> std::min(s, 31u)));
          carry = (m.a >> (s - 1) & 1) != 0;
        } else if (amount == 0) {  // RRX
          y = fixed((carry_in() ? 1u << 31 : 0) | m.a >> 1);
          carry = (m.a & 1) != 0;
        } else {
          y = fixed(ror(m.a, s));
          carry = (y.a >> 31) != 0;
        }
      }
      const Sym x = get(rn);
      const bool compare = rd == 15 && set_flags;
      if (rd == 15 && !compare) return false;
      switch (op) {
        case 0x8: {
          const Sym v = add_flags(x, y, false, false, set_flags);
          return compare || set(rd, v);
        }
        case 0xA: {
          const Sym v = add_flags(x, y, carry_in(), false, set_flags);
          return compare || set(rd, v);
        }
        case 0xB: {
          const Sym v = add_flags(x, y, carry_in(), true, set_flags);
          return compare || set(rd, v);
        }
        case 0xD: {
          const Sym v = add_flags(x, y, true, true, set_flags);
          return compare || set(rd, v);
        }
        case 0xE: {
          const Sym v = add_flags(y, x, true, true, set_flags);
          return compare || set(rd, v);
        }
        default:
          break;
      }
      const bool mov = (op == 0x2 || op == 0x3) && rn == 15;
      if (mov && op == 0x2 && !set_flags) return set(rd, y);  // MOV.W, LSL.W by an immediate
      if (y.moves() || (!mov && x.moves())) return false;
      return logical(op, mov, x.a, y.a, set_flags, carry, rd);
    }
    case Form::mul: {  // MUL, MLA
      const unsigned ra = d.ra, rn = d.rn, rm = d.rm, rd = d.rd;
      if (rn >= 13 || rm >= 13 || rd >= 13 || (ra != 15 && ra >= 13)) return false;
      const Sym x = reg(rn), y = reg(rm);
      Sym v;
      if (!product(x, y, v)) return false;
      if (ra != 15) v = add_flags(v, reg(ra), false, false, false);
      return set(rd, v);
    }
    case Form::ldst:  // load/store single
      return load_store(d, pc);
    default:  // the other hints (WFI, WFE, SEV, YIELD) end the proof
      return false;
  }
}

bool Iteration::load_store(const thumb::Insn& d, std::uint32_t pc) {
  const unsigned rt = d.rd, rn = d.rn, size = d.bytes;
  if (rt == 15 || rt == reg_sp) return false;
  std::uint32_t address = 0;
  switch (d.mode) {
    case thumb::Mode::literal: {
      const std::uint32_t base = (pc + 4) & ~3u;
      address = d.add ? base + d.imm : base - d.imm;
      break;
    }
    case thumb::Mode::offset:
      if (reg(rn).moves()) return false;
      address = d.add ? reg(rn).a + d.imm : reg(rn).a - d.imm;
      break;
    case thumb::Mode::indexed: {  // pre- or post-indexed, written back
      if (reg(rn).moves()) return false;
      if (rn == rt || rn == reg_sp) return false;
      const std::uint32_t moved = d.add ? reg(rn).a + d.imm : reg(rn).a - d.imm;
      address = d.index ? moved : reg(rn).a;
      Sym v;
      if (d.load) {
        if (!load(address, size, false, v)) return false;
        put(rn, fixed(moved));
        return set(rt, v);
      }
      if (!store(address, size, reg(rt))) return false;
      put(rn, fixed(moved));
      return true;
    }
    case thumb::Mode::reg: {  // register, LSL #0-3
      if (reg(rn).moves()) return false;
      const Sym m = reg(d.rm);
      if (m.moves() || d.rm >= 13) return false;
      address = reg(rn).a + (m.a << d.amount);
      break;
    }
  }
  if (!d.load) return store(address, size, reg(rt));
  Sym v;
  return load(address, size, false, v) && set(rt, v);
}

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
  if (native_ != nullptr) {
    regs = native_->regs;
  } else {
    read_regs(regs);
  }
}

void Machine::set_core_regs(const Regs& regs) {
  if (native_ == nullptr) return write_regs(regs);
  // Only the flags of the status register are written, as through APSR.
  const std::uint32_t rest = native_->regs[reg_psr] & ~psr_flags;
  native_->regs = regs;
  native_->regs[reg_psr] = rest | (regs[reg_psr] & psr_flags);
}

std::uint32_t Machine::core_pc() const {
  if (native_ != nullptr) return native_->pc;
  std::uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  return pc;
}

void Machine::set_core_pc(std::uint32_t pc) {
  if (native_ != nullptr) {
    native_->pc = pc & ~1u;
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
    spin_.period = last_jump_.period;
    spin_.last_cycle = cycles_ - spin_.period;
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
  spin_.period = cycles_ - spin_.last_cycle;
  return spin_.period > 0;
}

// ---- the skip -----------------------------------------------------------------------------------

void Machine::skip_spin() {
  Regs regs;
  read_regs(regs);
  const Spin spin = spin_;
  forget_spin();
  if (!jump(spin, regs)) return;
  std::uint32_t pc = spin.pc;
  run_native(regs, pc);
  write_regs(regs);
  pc |= 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
}

// Proves the loop whose head is about to run with registers now, and jumps it ahead: true
// with now, the memory and the time where the last iteration skipped leaves them.
namespace {

// Whether the iteration reads or writes anything watches says is watched.
template <class Watches>
bool touches(const Iteration& proof, const Watches& watches) {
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
  const Iteration::Store* store;
  std::uint8_t at(std::uint64_t i) const {
    return static_cast<std::uint8_t>(store->value.at(i) >> 8 * (address - store->address));
  }
};
using LateBytes = std::array<LateByte, 4 * Iteration::max_accesses>;

// What the iteration leaves in memory, byte by byte: each byte stored takes the value of the
// last store over it in the iteration, whatever the sizes and the order of the stores. A byte
// must either be left as it is (stored with a fixed value it holds already), or never be read
// by the iteration before it is stored: then its value in the last iteration is written at
// the end (the late bytes). False when a byte is neither.
bool late_stores(const Iteration& proof, const std::uint8_t* sram, LateBytes& late,
                 std::size_t& count) {
  std::size_t stored = 0;
  for (std::size_t k = 0; k < proof.store_count; ++k) {
    const Iteration::Store& s = proof.stores[k];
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
      const Iteration::Load& load = proof.loads[l];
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

bool Machine::jump(const Spin& spin, Regs& now) {
  const std::uint64_t limit = std::min(next_due_, stop_cycle_);
  if (limit <= cycles_ || (limit - cycles_) / spin.period < 4) return false;  // an event is near
  // Back in the loop skipped last (after an interrupt): its step is known, and the proof runs
  // at once. What the interrupted iteration left in the registers and flags that the loop
  // writes before it reads them is never used: they are taken as the loop sets them.
  if (spin.known && last_jump_.period == spin.period &&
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
    spin_.quiet_until = instructions_ + spin_.backoff;
    return advanced;
  };

  // Once with the registers as they are, to see where the iteration takes them; then with
  // that step, to prove that every register comes back moved by it.
  Iteration first(*this, spin.pc, spin.period);
  Regs none{};
  if (!first.run(now, none, spin.period)) {
    // Leaving the loop (the wait is over) tells nothing about whether it can be proved.
    return first.left ? false : refuse();
  }
  Regs step{};
  for (int i = 0; i < 15; ++i) step[i] = first.r[i].a - now[i];
  step[reg_psr] = first.psr - now[reg_psr];
  Regs before = spin.regs;
  if (!steps_alike(before, now, step) && first.store_count == 0 && first.executed == spin.period) {
    // The head was reached another way (from outside the loop, or back from an interrupt):
    // registers the iteration overwrites still hold what the other path left there. The
    // iteration just followed stores nothing and every value in it was fixed, so it is
    // exactly what the core would do: take it, and look at the next one from where it ends.
    repeat_iterations(spin, now);
    before = now;
    for (int i = 0; i < 15; ++i) now[i] = first.r[i].a;
    now[reg_psr] = first.psr;
    cycles_ += spin.period;
    instructions_ += spin.period;
    skipped_ += spin.period;
    advanced = true;
    if (spin.known && last_jump_.period == spin.period) {
      step = last_jump_.step;  // the loop skipped last: its step, which the proof checks
    } else {
      Iteration again(*this, spin.pc, spin.period);
      if (!again.run(now, none, spin.period)) return refuse();
      for (int i = 0; i < 15; ++i) step[i] = again.r[i].a - now[i];
      step[reg_psr] = again.psr - now[reg_psr];
    }
    before = now;
    for (int i = 0; i < 15; ++i) before[i] -= step[i];
  }
  // The iteration just run moved the registers the same way.
  for (int i = 0; i < spin_regs; ++i) {
    if (now[i] - before[i] != step[i]) {
      // The path seen was another one (the way out and back in): look again from here.
      spin_ = spin;
      spin_.arrivals = 1;
      spin_.regs = now;
      spin_.last_cycle = cycles_;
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
Machine::Proof Machine::prove_jump(const Spin& spin, Regs& now, const Regs& step,
                                   std::uint32_t loose) {
  const std::uint64_t start = cycles_;
  const std::uint64_t limit = std::min(next_due_, stop_cycle_);
  if (limit <= start) return Proof::near;
  Iteration proof(*this, spin.pc, spin.period);
  if (!proof.run(now, step, spin.period) || proof.executed != spin.period) return Proof::refused;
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
    return debug_watches(address, size, write);
  };
  if (!dbg_.watchpoints.empty() && touches(proof, watched)) return Proof::refused;
  LateBytes late;  // filled up to late_count
  std::size_t late_count = 0;
  if (!late_stores(proof, sram_.data(), late, late_count)) return Proof::refused;
  const std::uint64_t j = std::min(proof.stable, (limit - start) / spin.period);
  if (j < 2) return Proof::near;  // about to leave, or an event is near
  if (repeating() && (proof.store_count != 0 || late_count != 0)) period_.failed = true;
  repeat_iterations(spin, from);

  spin_.refused_pc = 0;
  spin_.quiet_until = 0;
  last_jump_ = LastJump{spin.pc, spin.key, spin.period, step};
  now = from;
  for (int i = 0; i < 15; ++i) now[i] += static_cast<std::uint32_t>(j) * step[i];
  for (std::size_t k = 0; k < late_count; ++k) {
    sram_[late[k].address - sram_base] = late[k].at(j - 1);
  }
  cycles_ = start + j * spin.period;
  instructions_ += j * spin.period;
  skipped_ += j * spin.period;
  if (j < proof.stable) {
    // Stopped by an event, at the head: once the event is served, the loop is proved again
    // from there.
    spin_ = spin;
    spin_.arrivals = 1;
    for (int i = 0; i < spin_regs; ++i) spin_.regs[i] = now[i] - step[i];
    spin_.last_cycle = cycles_ - spin.period;
    spin_.insns = 0;
  }
  return Proof::jumped;
}

// While a repetition is proved, the iterations jumped from the registers now must do the same
// in every repetition.
void Machine::repeat_iterations(const Spin& spin, const Regs& now) {
  if (!proving() || period_.failed) return;
  Moves moved{};
  if (jump_repeats(spin, now, moved)) {
    period_.reg_b = moved;
  } else {
    period_.failed = true;
  }
}

// Whether the iterations of the loop, from the registers now, do the same in every
// repetition of the stretch being proved: no decision taken on a value that moves from one
// repetition to the next, and the same moves beside the registers after every iteration
// (those in moved: a register the iteration overwrites loses the move it had).
bool Machine::jump_repeats(const Spin& spin, const Regs& now, Moves& moved) {
  Regs regs = now;
  Moves in = period_.reg_b;
  for (int pass = 0; pass < 2; ++pass) {
    Iteration it(*this, spin.pc, period_.length);
    it.by_repetition = true;
    Regs moves{};
    for (int i = 0; i < 15; ++i) moves[i] = static_cast<std::uint32_t>(in[i]);
    if (!it.run(regs, moves, spin.period) || it.moving_flag || it.store_count != 0 ||
        it.executed != spin.period) {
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

// Runs the instruction at the interpreter's pc and counts it. False, with nothing changed, when
// it is left to the core.
bool Machine::run_one(Iteration& core) {
  const std::uint64_t executed = core.executed;
  ++instructions_;  // the instruction's accesses happen in its cycle
  ++cycles_;
  bool ran = core.execute();
  if (!ran && proving()) {
    // Something the moves cannot follow: run it as it is, and the pass fails.
    period_.failed = true;
    period_.reg_b.fill(0);
    core.shadow(period_.reg_b);
    core.set_dead(0);
    ran = core.execute();
  }
  // Left to the core; or an instruction of an IT block whose condition fails, which the core
  // does not count either.
  if (!ran || core.executed == executed) {
    --instructions_;
    --cycles_;
  }
  if (period_.failed && repeating()) {
    // Nothing more to learn from the rest of the stretch.
    period_give_up();
    core.shadow(period_.reg_b);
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
  Iteration core(*this, 0, 0);
  core.go_live(regs, core_pc());
  NativeRegs state{regs, core.pc()};
  native_ = &state;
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
  native_ = nullptr;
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
void Machine::run_native(Regs& regs, std::uint32_t& pc) {
  Iteration core(*this, 0, 0);
  NativeRegs state{regs, pc};
  // While a repetition is proved, the moves stand beside the registers in the interpreter;
  // they are taken out while the machine works on the registers outside it.
  const auto resume = [&] {
    core.go_live(state.regs, state.pc);
    if (proving()) {
      core.shadow(period_.reg_b);
      core.set_dead(period_.dead);
    }
  };
  const auto pause = [&] {
    if (proving()) {
      period_.reg_b = core.shadows();
      period_.dead = core.dead();
    }
    core.state(state.regs, state.pc);
  };
  resume();
  native_ = &state;
  masks_.held = true;
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &masks_.primask);
  uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &masks_.basepri);
  while (status_ == Status::running) {
    const std::uint32_t address = core.pc();
    if (address == watch_.entry || (watch_.inside && address == watch_.ret)) break;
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
        if (repeating()) period_entered(sp, state.regs[reg_sp]);
        resume();
        continue;
      }
    }
    if (spin_.tracking && address == spin_.pc) {
      pause();
      if (spin_head(&state.regs)) {
        const Spin spin = spin_;
        forget_spin();
        period_arrival(state.regs, spin.pc);
        // A busy wait is proved on values that repeat; a dead one may not.
        if (proving() && period_.dead != 0) period_.failed = true;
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
      if (repeating()) period_returned(sp, state.regs[reg_sp]);
      resume();
    }
  }
  native_ = nullptr;
  masks_.held = false;
  pause();
  if (repeating()) period_stop();
  regs = state.regs;
  pc = state.pc;
}

}  // namespace emu
