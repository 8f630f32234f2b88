// The interpreter's instructions: what each decoded form does to the values a + b * i, to
// the flags and to memory, and where the proof must give up.
#include "skip/interpreter.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// memcpy of an access's 1, 2 or 4 bytes, each size a copy of its own that the compiler makes a
// single move (a copy of a size known only at run time is a library call).
void copy_access(void* to, const void* from, unsigned size) {
  switch (size) {
    case 1:
      std::memcpy(to, from, 1);
      break;
    case 2:
      std::memcpy(to, from, 2);
      break;
    case 4:
      std::memcpy(to, from, 4);
      break;
    default:
      std::memcpy(to, from, size);
      break;
  }
}

// The low `size` bytes of a loaded word, sign-extended when asked.
std::uint32_t narrowed(std::uint32_t v, unsigned size, bool sign) {
  if (size >= 4) return v;
  const std::uint32_t mask = (1u << (size * 8)) - 1;
  v &= mask;
  if (sign && (v >> (size * 8 - 1)) != 0) v |= ~mask;
  return v;
}

// An operand shifted by an immediate, as both sizes encode it: type 0 LSL, 1 LSR, 2 ASR, 3 ROR,
// an amount of 0 meaning 32 for LSR and ASR and RRX for ROR. carry holds the carry flag and
// becomes the shifter's carry out. Only LSL keeps a moving value moving: the caller refuses the
// others on one.
[[gnu::always_inline]] inline Sym shift_by_imm(const Sym& m, unsigned type, unsigned amount,
                                               bool& carry) {
  if (type == 0) {
    if (amount > 0) carry = (m.a >> (32 - amount) & 1) != 0;
    return Sym{m.a << amount, m.b * (std::int64_t{1} << amount)};
  }
  if (type == 3 && amount == 0) {  // RRX
    const Sym v = fixed((carry ? 1u << 31 : 0) | m.a >> 1);
    carry = (m.a & 1) != 0;
    return v;
  }
  const unsigned s = amount == 0 ? 32 : amount;
  if (type == 3) {
    const Sym v = fixed(ror(m.a, s));
    carry = (v.a >> 31) != 0;
    return v;
  }
  carry = (m.a >> (s - 1) & 1) != 0;
  if (type == 1) return fixed(s == 32 ? 0 : m.a >> s);
  return fixed(static_cast<std::uint32_t>(static_cast<std::int32_t>(m.a) >> std::min(s, 31u)));
}

}  // namespace

bool Interpreter::logical(unsigned op, bool mov, std::uint32_t x, std::uint32_t y, bool set_flags,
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

Sym Interpreter::add_flags(Sym x, Sym y, bool carry, bool negate_y, bool set_flags) {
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
bool Interpreter::load_device(std::uint32_t address, unsigned size, bool sign, Sym& out) {
  std::uint32_t offset = 0;
  Device* d = host_.decode(address, offset);
  if (d == nullptr || !d->clocked || sign) return false;  // the core reports it
  std::int64_t moves = 0;
  if (s_.repeating() && d->data_read(offset & ~3u)) {
    data_read_ = true;  // a value nothing in the repetition may use
  } else if (s_.repeating()) {
    std::uint32_t per_cycle = 0;
    if (!d->steady_read(offset & ~3u, per_cycle) || (per_cycle != 0 && size != 4)) {
      s_.repetition().failed = true;
    }
    if (s_.proving()) {
      moves =
          static_cast<std::int64_t>(per_cycle) * static_cast<std::int64_t>(s_.repetition().length);
    }
    if (moves > max_step) {
      s_.repetition().failed = true;
      moves = 0;
    }
  }
  out = Sym{static_cast<std::uint32_t>(host_.read_decoded(d, offset, address, size)), moves};
  return true;
}

// A read of SRAM not forwarded from a store of the iteration: the value, and its move per
// repetition while a repetition is looked at.
bool Interpreter::load_sram(std::uint32_t address, unsigned size, std::uint32_t& value,
                            std::int64_t& moves) {
  copy_access(&value, host_.sram() + (address - sram_base), size);
  if (live_) {
    if (host_.watchpoints_set()) host_.on_watch(false, address, size);
    if (s_.repeating()) moves = s_.repetition_word(address, size, false, 0);
    return true;
  }
  if (load_count == max_accesses) return false;
  loads[load_count++] = Load{address, size};
  // What the iterations of a busy wait read, it reads in every repetition too.
  if (!s_.repeating()) return true;
  const std::int64_t b = s_.repetition_word(address, size, false, 0);
  if (by_repetition) moves = b;
  return moves == 0 || size == 4;
}

bool Interpreter::load(std::uint32_t address, unsigned size, bool sign, Sym& out) {
  accessed_ = true;
  if ((address & (size - 1)) != 0) return false;
  // Live, SRAM and code are read here and every other address is a peripheral's.
  const bool in_sram = address - sram_base <= sram_size - size;
  if (in_sram && live_ && !host_.watchpoints_set() && !s_.repeating()) {
    // Live, unwatched and outside a repetition (no store is held then): SRAM as it is.
    std::uint32_t value = 0;
    copy_access(&value, host_.sram() + (address - sram_base), size);
    out = fixed(narrowed(value, size, sign));
    return true;
  }
  // No memory lies at or above the peripherals: their reads go straight to the models.
  static_assert(flash_base + flash_size <= peripheral_base &&
                system_memory_base + system_memory_size <= peripheral_base &&
                sram_base + sram_size <= peripheral_base);
  const std::uint8_t* code =
      in_sram || address >= peripheral_base ? nullptr : host_.readable(address, size);
  if (live_ && !in_sram && code == nullptr) return load_device(address, size, sign, out);
  for (auto s = stores.rbegin() + static_cast<std::ptrdiff_t>(max_accesses - store_count);
       s != stores.rend(); ++s) {
    if (address + size <= s->address || s->address + s->size <= address) continue;
    if (s->address != address || s->size != size) return false;
    if (size < 4 && s->value.moves()) return false;
    out = size < 4 ? fixed(narrowed(s->value.a, size, sign)) : s->value;
    return true;
  }
  std::uint32_t value = 0;
  std::int64_t moves = 0;
  if (in_sram) {
    if (!load_sram(address, size, value, moves)) return false;
  } else if (code != nullptr) {
    copy_access(&value, code, size);  // flash, or what the boot mode maps at 0
  } else {
    std::uint32_t offset = 0;
    Device* d = host_.decode(address, offset);
    std::uint32_t per_cycle = 0;
    if (d == nullptr || !d->clocked || !d->steady_read(offset & ~3u, per_cycle)) return false;
    if (per_cycle != 0 && size != 4) return false;
    // A steady register reads the same until the next event, or counts with the cycles: the
    // t-th instruction of the iteration runs at the cycle count now + t + 1.
    const std::uint32_t word =
        d->read(offset & ~3u) + per_cycle * static_cast<std::uint32_t>(executed);
    value = word >> ((offset & 3u) * 8);
    if (size < 4) value &= (1u << (size * 8)) - 1;
    out = Sym{value,
              static_cast<std::int64_t>(per_cycle) * static_cast<std::int64_t>(iteration_cycles_)};
    if (out.b > max_step) return false;
    if (sign) return false;
    return true;
  }
  out = Sym{narrowed(value, size, sign), moves};
  return true;
}

bool Interpreter::store(std::uint32_t address, unsigned size, Sym v) {
  accessed_ = true;
  if (live_ && (address & (size - 1)) == 0) {
    if (address - sram_base <= sram_size - size) {
      if (host_.watchpoints_set()) host_.on_watch(true, address, size);
      if (s_.repeating()) s_.repetition_word(address, size, true, v.b);
      copy_access(host_.sram() + (address - sram_base), &v.a, size);
      return true;
    }
    std::uint32_t offset = 0;
    Device* d = host_.decode(address, offset);
    if (d == nullptr || !d->clocked) return false;      // the core reports it
    if (s_.repeating()) s_.repetition().failed = true;  // a write to a peripheral: not repeated
    host_.mmio_write(address, size, size < 4 ? v.a & ((1u << (size * 8)) - 1) : v.a);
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

bool Interpreter::branch(Sym target, bool exchange) {
  accessed_ = true;
  if (target.moves()) return false;
  if (live_ && exchange && target.a >= 0xFFFF'FFE0u && host_.vect_active() != 0) {
    exc_return = target.a;  // the machine returns from the exception
    return true;
  }
  if (exchange && (target.a & 1) == 0) return false;  // to ARM state, or an EXC_RETURN
  if (target.a >= 0xF000'0000u) return false;
  next_ = target.a & ~1u;
  return true;
}

bool Interpreter::run(const Regs& regs, const Regs& step, std::uint64_t most) {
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

void Interpreter::go_live(const Regs& regs, std::uint32_t pc) {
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

void Interpreter::state(Regs& regs, std::uint32_t& pc) const {
  for (int i = 0; i < 15; ++i) regs[i] = r[i].a;
  regs[reg_psr] = (n_ ? 1u << 31 : 0) | (z_ ? 1u << 30 : 0) | (c_ ? 1u << 29 : 0) |
                  (v_ ? 1u << 28 : 0) | psr_rest_ | it_bits(it_);
  pc = pc_;
}

// After an instruction while a repetition is proved: what it wrote from a dead value is dead,
// what it wrote from live values is live again. False when it used a dead value where the
// value could change what the repetition does.
bool Interpreter::settle_dead() {
  const std::uint32_t used = read_ & dead_;
  if ((used & all_flags) != 0 || (used != 0 && accessed_)) return false;
  if (used != 0 || data_read_) {
    dead_ |= written_;
  } else {
    dead_ &= ~written_;
  }
  return true;
}

// ---- the instruction forms, by family -------------------------------------------------------
// Always inline, and each called from step_one() only: the compiler makes them one function again,
// so that the split costs no call per instruction.

// 16-bit data processing with immediates, on the high registers, with SP, and the extends.
[[gnu::always_inline]] inline bool Interpreter::data16(const thumb::Insn& d, thumb::Form form,
                                                       std::uint32_t pc, bool flags16) {
  using thumb::Form;
  switch (form) {
    case Form::shift_imm: {  // LSL, LSR, ASR (imm); MOVS
      const Sym m = reg(d.rm);
      if (d.op == 0 && d.imm == 0) {
        if (flags16) nz(m);
        return set(d.rd, m);
      }
      if (m.moves() && (d.op != 0 || flags16)) return false;
      bool carry = carry_in();
      const Sym v = shift_by_imm(m, d.op, d.imm, carry);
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
    case Form::adr:
      return set(d.rd, fixed(((pc + 4) & ~3u) + d.imm));
    case Form::add_sp_imm:  // ADD Rd, SP, imm8
      return set(d.rd, fixed(reg(reg_sp).a + d.imm));
    case Form::adjust_sp:  // ADD/SUB SP, SP, imm7
      return set(reg_sp, fixed(d.op != 0 ? reg(reg_sp).a - d.imm : reg(reg_sp).a + d.imm));
    default: {  // SXTH, SXTB, UXTH, UXTB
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
  }
}

// The 16-bit data processing on registers: the arithmetic and MUL, then the bitwise operations
// and the shifts by a register.
[[gnu::always_inline]] inline bool Interpreter::alu16(const thumb::Insn& d, bool flags16) {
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
      Sym v{};
      if (!product(x, y, v)) return false;
      if (flags16) nz(v);
      return set(rd, v);
    }
    default:
      return bitwise16(op, rd, x, y, flags16);
  }
}

// AND, EOR, ORR, BIC, MVN, TST and the shifts by a register: only on values that do not move.
[[gnu::always_inline]] inline bool Interpreter::bitwise16(unsigned op, unsigned rd, const Sym& x,
                                                          const Sym& y, bool flags16) {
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

namespace {

// Whether a 32-bit data-processing op is an addition or subtraction: ADD/CMN, ADC, SBC, SUB/CMP
// or RSB.
constexpr bool arithmetic_op(unsigned op) {
  return op == 0x8 || op == 0xA || op == 0xB || op == 0xD || op == 0xE;
}

}  // namespace

// Such an addition or subtraction, into rd or, as a comparison, into the flags only.
[[gnu::always_inline]] inline bool Interpreter::arithmetic32(unsigned op, unsigned rd, const Sym& x,
                                                             const Sym& y, bool set_flags,
                                                             bool compare) {
  Sym v{};
  switch (op) {
    case 0x8:  // ADD, CMN
      v = add_flags(x, y, false, false, set_flags);
      break;
    case 0xA:  // ADC
      v = add_flags(x, y, carry_in(), false, set_flags);
      break;
    case 0xB:  // SBC
      v = add_flags(x, y, carry_in(), true, set_flags);
      break;
    case 0xD:  // SUB, CMP
      v = add_flags(x, y, true, true, set_flags);
      break;
    default:  // RSB
      v = add_flags(y, x, true, true, set_flags);
      break;
  }
  return compare || set(rd, v);
}

// 32-bit data processing with a modified immediate.
[[gnu::always_inline]] inline bool Interpreter::dp_imm(const thumb::Insn& d) {
  const unsigned rn = d.rn, rd = d.rd, op = d.op;
  const bool set_flags = d.s;
  bool carry = carry_in();
  if (d.rotated) carry = (d.imm >> 31) != 0;  // the immediate's own carry
  const Sym imm = fixed(d.imm);
  const Sym x = get(rn);
  const bool compare = rd == 15 && set_flags;
  if (arithmetic_op(op)) {
    if (rn == 15 || rn == reg_sp || (rd == 15 && !compare)) return false;
    return arithmetic32(op, rd, x, imm, set_flags, compare);
  }
  // The bitwise operations; MOV and MVN take no register.
  const bool mov = (op == 0x2 || op == 0x3) && rn == 15;
  if (!mov && x.moves()) return false;
  return logical(op, mov, x.a, imm.a, set_flags, carry, rd);
}

// 32-bit data processing with a shifted register.
[[gnu::always_inline]] inline bool Interpreter::dp_reg(const thumb::Insn& d) {
  const unsigned op = d.op, rn = d.rn, rd = d.rd, rm = d.rm;
  const bool set_flags = d.s;
  if (rm == 15 || rn == reg_sp || rm == reg_sp) return false;
  const Sym m = reg(rm);
  bool carry = carry_in();
  if (d.shift != 0 && m.moves()) return false;
  const Sym y = shift_by_imm(m, d.shift, d.amount, carry);
  const Sym x = get(rn);
  const bool compare = rd == 15 && set_flags;
  if (rd == 15 && !compare) return false;
  if (arithmetic_op(op)) return arithmetic32(op, rd, x, y, set_flags, compare);
  const bool mov = (op == 0x2 || op == 0x3) && rn == 15;
  if (mov && op == 0x2 && !set_flags) return set(rd, y);  // MOV.W, LSL.W by an immediate
  if (y.moves() || (!mov && x.moves())) return false;
  return logical(op, mov, x.a, y.a, set_flags, carry, rd);
}

// ADDW, SUBW (ADR with PC), MOVW, MOVT.
[[gnu::always_inline]] inline bool Interpreter::wide_imm(const thumb::Insn& d, thumb::Form form,
                                                         std::uint32_t pc) {
  using thumb::Form;
  switch (form) {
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
    default:  // MOVT
      if (reg(d.rd).moves()) return false;
      return set(d.rd, fixed((reg(d.rd).a & 0xFFFF) | d.imm << 16));
  }
}

// MUL, MLA.
[[gnu::always_inline]] inline bool Interpreter::multiply(const thumb::Insn& d) {
  const unsigned ra = d.ra, rn = d.rn, rm = d.rm, rd = d.rd;
  if (rn >= 13 || rm >= 13 || rd >= 13 || (ra != 15 && ra >= 13)) return false;
  const Sym x = reg(rn), y = reg(rm);
  Sym v{};
  if (!product(x, y, v)) return false;
  if (ra != 15) v = add_flags(v, reg(ra), false, false, false);
  return set(rd, v);
}

// The 16-bit loads and stores of one register.
[[gnu::always_inline]] inline bool Interpreter::load_store16(const thumb::Insn& d, thumb::Form form,
                                                             std::uint32_t pc) {
  using thumb::Form;
  Sym v{};
  switch (form) {
    case Form::ldr_lit: {  // LDR (literal)
      const std::uint32_t address = ((pc + 4) & ~3u) + d.imm;
      return load(address, 4, false, v) && set(d.rd, v);
    }
    case Form::ldst_reg: {  // load/store, register offset
      const unsigned rd = d.rd;
      const Sym base = reg(d.rn), off = reg(d.rm);
      if (base.moves() || off.moves()) return false;
      const std::uint32_t address = base.a + off.a;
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
      if (!d.load) return store(address, d.bytes, reg(d.rd));
      return load(address, d.bytes, false, v) && set(d.rd, v);
    }
    default: {  // load/store SP-relative
      const std::uint32_t address = reg(reg_sp).a + d.imm;
      if (!d.load) return store(address, 4, reg(d.rd));
      return load(address, 4, false, v) && set(d.rd, v);
    }
  }
}

[[gnu::always_inline]] inline bool Interpreter::push(const thumb::Insn& d) {
  const unsigned count = static_cast<unsigned>(__builtin_popcount(d.list));
  std::uint32_t address = reg(reg_sp).a - 4 * count;
  const std::uint32_t sp = address;
  if (sp - sram_base > sram_size - 4 * count || (sp & 3) != 0) return false;
  for (std::uint32_t list = d.list; list != 0; list &= list - 1) {  // lowest first
    if (!store(address, 4, get(static_cast<unsigned>(__builtin_ctz(list))))) return false;
    address += 4;
  }
  return set(reg_sp, fixed(sp));
}

[[gnu::always_inline]] inline bool Interpreter::pop(const thumb::Insn& d) {
  std::uint32_t address = reg(reg_sp).a;
  const unsigned count = static_cast<unsigned>(__builtin_popcount(d.list));
  if (address - sram_base > sram_size - 4 * count || (address & 3) != 0) return false;
  std::array<Sym, 16> values;
  for (std::uint32_t list = d.list; list != 0; list &= list - 1) {  // lowest first
    if (!load(address, 4, false, values[__builtin_ctz(list)])) return false;
    address += 4;
  }
  if ((d.list & 0x8000) != 0 && !branch(values[15], true)) return false;
  for (std::uint32_t list = d.list & 0x7FFFu; list != 0; list &= list - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(list));
    if (!set(i, values[i])) return false;
  }
  return set(reg_sp, fixed(address));
}

// BX, BLX, CBZ, CBNZ, B<cond>, B, BL.
[[gnu::always_inline]] inline bool Interpreter::branches(const thumb::Insn& d, thumb::Form form,
                                                         std::uint32_t pc) {
  using thumb::Form;
  switch (form) {
    case Form::bx: {  // BX, BLX
      const Sym target = get(d.rm);
      if (d.link) put(reg_lr, fixed(next_ | 1));
      return branch(target, true);
    }
    case Form::cbz: {  // CBZ, CBNZ
      const Sym v = reg(d.rn);
      bound(v);
      accessed_ = true;  // a decision on the register, as an address would be
      const bool zero = v.a == 0;
      if (zero != (d.op != 0)) next_ = pc + 4 + d.imm;
      return true;
    }
    case Form::b_cond:
      if (cond_passed(d.cond, n_, z_, carry_in(), v_)) next_ = pc + 4 + d.imm;
      return true;
    default:  // B, BL
      if (form == Form::bl) put(reg_lr, fixed(next_ | 1));
      next_ = pc + 4 + d.imm;
      return true;
  }
}

// The instruction at pc_, decoded, past its IT condition: one family of forms each.
bool Interpreter::step_one() {
  using thumb::Form;
  const std::uint32_t pc = pc_;
  const std::uint8_t* code = host_.code_at(pc);
  if (code == nullptr || host_.profile_entry_or_return(pc, false)) return false;
  // A debugger's breakpoint is hit at every iteration that passes it: no loop through one is
  // jumped over.
  if (!live_ && host_.breakpoint_at(pc)) return false;
  // code_at() vouches for four bytes: read at once, whatever the instruction's size.
  const std::uint32_t word = code[0] | static_cast<std::uint32_t>(code[1]) << 8 |
                             static_cast<std::uint32_t>(code[2]) << 16 |
                             static_cast<std::uint32_t>(code[3]) << 24;
  const thumb::Insn& d = s_.decoded().get(pc, word);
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

  // The families switch on this copy of the form, not on d's: inlined, their switches fold into
  // this one, and every instruction takes one dispatch.
  const Form form = d.form;
  switch (form) {
    case Form::shift_imm:
    case Form::add_sub3:
    case Form::imm8:
    case Form::hi_reg:
    case Form::adr:
    case Form::add_sp_imm:
    case Form::adjust_sp:
    case Form::extend:
      return data16(d, form, pc, flags16);
    case Form::alu:
      return alu16(d, flags16);
    case Form::dp_imm:
      return dp_imm(d);
    case Form::dp_reg:
      return dp_reg(d);
    case Form::addw:
    case Form::subw:
    case Form::movw:
    case Form::movt:
      return wide_imm(d, form, pc);
    case Form::mul:
      return multiply(d);
    case Form::ldr_lit:
    case Form::ldst_reg:
    case Form::ldst_imm:
    case Form::ldst_sp:
      return load_store16(d, form, pc);
    case Form::push:
      return push(d);
    case Form::pop:
      return pop(d);
    case Form::ldst:  // load/store single
      return load_store(d, pc);
    case Form::bx:
    case Form::cbz:
    case Form::b_cond:
    case Form::b:
    case Form::bl:
      return branches(d, form, pc);
    case Form::it:
      it_ = d.imm;
      if (live_) host_.it_block(pc, word & 0xFFFF);  // no exception is taken inside the block
      return true;
    case Form::nop:
      return true;
    default:  // the other hints (WFI, WFE, SEV, YIELD) end the proof
      return false;
  }
}

bool Interpreter::load_store(const thumb::Insn& d, std::uint32_t pc) {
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
      Sym v{};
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
  Sym v{};
  return load(address, size, false, v) && set(rt, v);
}

}  // namespace emu
