// The Thumb-2 decoder: nested tests on the opcode bits, in the order of the encoding tables
// (16-bit by hw1's top five bits, 32-bit by the fixed bits of each encoding class).

#include "skip/decoder.h"

namespace emu::thumb {
namespace {

std::uint32_t ror(std::uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

// ThumbExpandImm: the 32-bit value of a modified immediate.
std::uint32_t expand_imm(std::uint32_t imm12) {
  const std::uint32_t imm8 = imm12 & 0xFF;
  if ((imm12 >> 10) != 0) return ror(0x80 | (imm12 & 0x7F), imm12 >> 7);
  switch ((imm12 >> 8) & 3) {
    case 0:
      return imm8;
    case 1:
      return imm8 * 0x0001'0001u;
    case 2:
      return imm8 * 0x0100'0100u;
    default:
      return imm8 * 0x0101'0101u;
  }
}

std::uint8_t bits(std::uint32_t v, unsigned low, unsigned count) {
  return static_cast<std::uint8_t>((v >> low) & ((1u << count) - 1));
}

// The ops of the data-processing encodings with a modified immediate or a shifted register.
bool known_dp_op(unsigned op) {
  return op <= 4 || op == 8 || op == 0xA || op == 0xB || op == 0xD || op == 0xE;
}

void decode16(std::uint32_t hw1, Insn& d) {
  const std::uint8_t low = bits(hw1, 0, 3), mid = bits(hw1, 3, 3);
  switch (hw1 >> 11) {
    case 0x00:
    case 0x01:
    case 0x02:
      d.form = Form::shift_imm;
      d.op = bits(hw1, 11, 2);
      d.rd = low;
      d.rm = mid;
      d.imm = bits(hw1, 6, 5);
      return;
    case 0x03:
      d.form = Form::add_sub3;
      d.op = bits(hw1, 9, 1);
      d.immediate = bits(hw1, 10, 1) != 0;
      d.rd = low;
      d.rn = mid;
      if (d.immediate) {
        d.imm = bits(hw1, 6, 3);
      } else {
        d.rm = bits(hw1, 6, 3);
      }
      return;
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
      d.form = Form::imm8;
      d.op = bits(hw1, 11, 2);
      d.rd = bits(hw1, 8, 3);
      d.imm = hw1 & 0xFF;
      return;
    case 0x08:
      if ((hw1 >> 10) == 0x10) {
        d.form = Form::alu;
        d.op = bits(hw1, 6, 4);
        d.rd = low;
        d.rm = mid;
        return;
      }
      d.rm = bits(hw1, 3, 4);
      if (bits(hw1, 8, 2) == 3) {
        d.form = Form::bx;
        d.link = bits(hw1, 7, 1) != 0;
        return;
      }
      d.form = Form::hi_reg;
      d.op = bits(hw1, 8, 2);
      d.rd = static_cast<std::uint8_t>(bits(hw1, 7, 1) << 3 | low);
      return;
    case 0x09:
      d.form = Form::ldr_lit;
      d.rd = bits(hw1, 8, 3);
      d.imm = (hw1 & 0xFF) << 2;
      return;
    case 0x0A:
    case 0x0B:
      d.form = Form::ldst_reg;
      d.op = bits(hw1, 9, 3);
      d.rd = low;
      d.rn = mid;
      d.rm = bits(hw1, 6, 3);
      return;
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x11: {
      const unsigned op = hw1 >> 11;
      d.form = Form::ldst_imm;
      d.bytes = op <= 0x0D ? 4 : op <= 0x0F ? 1 : 2;
      d.load = (op & 1) != 0;
      d.rd = low;
      d.rn = mid;
      d.imm = bits(hw1, 6, 5) * d.bytes;
      return;
    }
    case 0x12:
    case 0x13:
      d.form = Form::ldst_sp;
      d.load = (hw1 >> 11) == 0x13;
      d.rd = bits(hw1, 8, 3);
      d.imm = (hw1 & 0xFF) << 2;
      return;
    case 0x14:
    case 0x15:
      d.form = (hw1 >> 11) == 0x14 ? Form::adr : Form::add_sp_imm;
      d.rd = bits(hw1, 8, 3);
      d.imm = (hw1 & 0xFF) << 2;
      return;
    case 0x16:
    case 0x17:
      if ((hw1 & 0xFF00) == 0xB000) {
        d.form = Form::adjust_sp;
        d.op = bits(hw1, 7, 1);
        d.imm = (hw1 & 0x7F) << 2;
      } else if ((hw1 & 0xF500) == 0xB100) {
        d.form = Form::cbz;
        d.op = bits(hw1, 11, 1);
        d.rn = low;
        d.imm = static_cast<std::uint32_t>(bits(hw1, 9, 1) << 6 | bits(hw1, 3, 5) << 1);
      } else if ((hw1 & 0xFF00) == 0xB200) {
        d.form = Form::extend;
        d.op = bits(hw1, 6, 2);
        d.rd = low;
        d.rm = mid;
      } else if ((hw1 & 0xFE00) == 0xB400) {
        d.form = Form::push;
        d.list = static_cast<std::uint16_t>((hw1 & 0xFF) | (hw1 & 0x100) << 6);
      } else if ((hw1 & 0xFE00) == 0xBC00) {
        d.form = Form::pop;
        d.list = static_cast<std::uint16_t>((hw1 & 0xFF) | (hw1 & 0x100) << 7);
      } else if ((hw1 & 0xFF00) == 0xBF00) {
        d.imm = hw1 & 0xFF;
        d.op = bits(hw1, 4, 4);
        d.form = (hw1 & 0xF) != 0 ? Form::it : hw1 == 0xBF00 ? Form::nop : Form::hint;
      }
      return;
    case 0x1A:
    case 0x1B:
      if (bits(hw1, 8, 4) >= 14) return;  // UDF, SVC
      d.form = Form::b_cond;
      d.cond = bits(hw1, 8, 4);
      d.imm = static_cast<std::uint32_t>(static_cast<std::int8_t>(hw1 & 0xFF) * 2);
      return;
    case 0x1C:
      d.form = Form::b;
      d.imm = static_cast<std::uint32_t>(static_cast<std::int32_t>((hw1 & 0x7FF) << 21) >> 20);
      return;
    default:
      return;
  }
}

void decode_branch(std::uint32_t hw1, std::uint32_t hw2, Insn& d) {
  const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
  if ((hw2 & 0x1000) != 0) {  // BL, B.W
    const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
    d.imm = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
    if (s != 0) d.imm |= 0xFE00'0000u;
    d.form = (hw2 & 0x4000) != 0 ? Form::bl : Form::b;
    return;
  }
  if ((hw2 & 0x4000) != 0 || bits(hw1, 6, 4) >= 14) return;  // BLX (no ARM state), system
  d.cond = bits(hw1, 6, 4);
  d.imm = s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3F) << 12 | (hw2 & 0x7FF) << 1;
  if (s != 0) d.imm |= 0xFFE0'0000u;
  d.form = Form::b_cond;
}

void decode_ldst(std::uint32_t hw1, std::uint32_t hw2, Insn& d) {
  d.load = bits(hw1, 4, 1) != 0;
  d.bytes = static_cast<std::uint8_t>(1u << bits(hw1, 5, 2));
  d.rd = bits(hw2, 12, 4);
  if (d.rn == 15) {
    if (!d.load) return;
    d.mode = Mode::literal;
    d.add = bits(hw1, 7, 1) != 0;
    d.imm = hw2 & 0xFFF;
  } else if (bits(hw1, 7, 1) != 0) {
    d.imm = hw2 & 0xFFF;
  } else if ((hw2 & 0x0F00) == 0x0C00) {
    d.add = false;
    d.imm = hw2 & 0xFF;
  } else if ((hw2 & 0x0900) == 0x0900) {
    d.mode = Mode::indexed;
    d.index = bits(hw2, 10, 1) != 0;
    d.add = bits(hw2, 9, 1) != 0;
    d.imm = hw2 & 0xFF;
  } else if ((hw2 & 0x0FC0) == 0) {
    d.mode = Mode::reg;
    d.rm = bits(hw2, 0, 4);
    d.amount = bits(hw2, 4, 2);
  } else {
    return;  // the unprivileged forms
  }
  d.form = Form::ldst;
}

void decode32(std::uint32_t hw1, std::uint32_t hw2, Insn& d) {
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) != 0) {
    decode_branch(hw1, hw2, d);
    return;
  }
  d.rn = bits(hw1, 0, 4);
  d.rd = bits(hw2, 8, 4);
  d.s = bits(hw1, 4, 1) != 0;
  const std::uint32_t imm12 = bits(hw1, 10, 1) << 11 | bits(hw2, 12, 3) << 8 | (hw2 & 0xFF);
  if ((hw1 & 0xFA00) == 0xF000 && (hw2 & 0x8000) == 0) {
    d.op = bits(hw1, 5, 4);
    if (!known_dp_op(d.op)) return;
    d.form = Form::dp_imm;
    d.imm = expand_imm(imm12);
    d.rotated = (imm12 >> 10) != 0;
    return;
  }
  if ((hw1 & 0xFA00) == 0xF200 && (hw2 & 0x8000) == 0) {
    d.imm = imm12;
    switch (bits(hw1, 4, 5)) {
      case 0x00:
        d.form = Form::addw;
        return;
      case 0x0A:
        d.form = Form::subw;
        return;
      case 0x04:
      case 0x0C:
        d.form = bits(hw1, 4, 5) == 0x04 ? Form::movw : Form::movt;
        d.imm |= (hw1 & 15) << 12;
        return;
      default:
        return;
    }
  }
  if ((hw1 & 0xFE00) == 0xEA00) {
    d.op = bits(hw1, 5, 4);
    if (!known_dp_op(d.op)) return;
    d.form = Form::dp_reg;
    d.rm = bits(hw2, 0, 4);
    d.shift = bits(hw2, 4, 2);
    d.amount = static_cast<std::uint8_t>(bits(hw2, 12, 3) << 2 | bits(hw2, 6, 2));
    return;
  }
  if ((hw1 == 0xE8BD || hw1 == 0xE92D) && (hw2 & 0x2000) == 0) {
    const bool pop = hw1 == 0xE8BD;
    if (__builtin_popcount(hw2) < 2 || (!pop && (hw2 & 0x8000) != 0) ||
        (pop && (hw2 & 0xC000) == 0xC000)) {
      return;
    }
    d.form = pop ? Form::pop : Form::push;
    d.list = static_cast<std::uint16_t>(hw2);
    return;
  }
  if ((hw1 & 0xFFF0) == 0xFB00 && (hw2 & 0x00F0) == 0) {
    d.form = Form::mul;
    d.ra = bits(hw2, 12, 4);
    d.rm = bits(hw2, 0, 4);
    return;
  }
  if ((hw1 & 0xFF00) == 0xF800 && (hw1 & 0x0060) != 0x0060) decode_ldst(hw1, hw2, d);
}

}  // namespace

Insn decode(std::uint32_t hw1, std::uint32_t hw2) {
  Insn d;
  d.size = static_cast<std::uint8_t>(size(hw1));
  if (wide(hw1)) {
    decode32(hw1, hw2, d);
  } else {
    decode16(hw1, d);
  }
  return d;
}

}  // namespace emu::thumb
