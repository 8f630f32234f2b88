// The Thumb-2 instruction decoder: a halfword pair turned into an instruction form and its
// fields. The busy-wait prover, the interpreter that runs after a skip and the machine's IT
// block and sleep checks all decode here.
//
// It accepts the forms that waits and the code around them are made of (the 16-bit set but
// SVC, UDF, CPS, the hints other than as hints, LDM/STM, REV and BKPT; the 32-bit branches,
// data processing with immediates and shifted registers, PUSH.W/POP.W, MUL/MLA, the unsigned
// single loads and stores); anything else is Form::unknown, with its size still right.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace emu::thumb {

// Whether the instruction that starts with hw1 is 32 bits long.
constexpr bool wide(std::uint32_t hw1) { return (hw1 >> 11) >= 0x1D; }
constexpr unsigned size(std::uint32_t hw1) { return wide(hw1) ? 4 : 2; }
// IT (a mask of zero is a hint, not IT).
constexpr bool is_it(std::uint32_t hw1) { return (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0; }
// The number of instructions (1 to 4) an IT instruction's block covers.
constexpr int it_length(std::uint32_t hw1) { return 4 - __builtin_ctz(hw1 & 0xF); }
// WFI or WFE.
constexpr bool is_sleep(std::uint32_t hw1) { return hw1 == 0xBF30 || hw1 == 0xBF20; }

enum class Form : std::uint8_t {
  unknown,
  // 16 bits
  shift_imm,   // LSL/LSR/ASR rd, rm, #imm: op = shift type (0 LSL, 1 LSR, 2 ASR); MOVS is LSL #0
  add_sub3,    // ADDS/SUBS rd, rn, rm or #imm: op 1 for SUBS; immediate: imm, else rm
  imm8,        // op 0 MOVS, 1 CMP, 2 ADDS, 3 SUBS rd, #imm
  alu,         // rd = rd op rm, op the data-processing opcode (0 AND ... 15 MVN)
  hi_reg,      // op 0 ADD, 1 CMP, 2 MOV rd, rm on any registers
  bx,          // BX rm; link: BLX rm
  ldr_lit,     // LDR rd, [PC, #imm]
  ldst_reg,    // rd, [rn, rm]: op 0 STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, 7 LDRSH
  ldst_imm,    // STR/LDR{,B,H} rd, [rn, #imm]: load, bytes
  ldst_sp,     // STR/LDR rd, [SP, #imm]: load
  adr,         // ADR rd, #imm (the offset from the aligned pc + 4)
  add_sp_imm,  // ADD rd, SP, #imm
  adjust_sp,   // ADD/SUB SP, SP, #imm: op 1 for SUB
  cbz,         // CBZ/CBNZ rn, #imm: op 1 for CBNZ
  extend,      // op 0 SXTH, 1 SXTB, 2 UXTH, 3 UXTB rd, rm
  it,          // imm: firstcond and mask (the low byte)
  nop,
  hint,  // op: 1 YIELD, 2 WFE, 3 WFI, 4 SEV, or another hint
  b,     // B #imm (both sizes)
  // both sizes
  push,    // list: r0-r12 and LR (bit 14)
  pop,     // list: r0-r12, LR and PC (bit 15)
  b_cond,  // B<cond> #imm: cond
  // 32 bits
  bl,      // BL #imm
  dp_imm,  // op rd, rn, #imm with a modified immediate: op the opcode, s, rotated
  addw,    // ADDW rd, rn, #imm (rn 15: ADR)
  subw,    // SUBW rd, rn, #imm (rn 15: ADR, backwards)
  movw,    // MOVW rd, #imm
  movt,    // MOVT rd, #imm
  dp_reg,  // op rd, rn, rm, shift #amount: op the opcode, s
  mul,     // MUL rd, rn, rm (ra 15) or MLA rd, rn, rm, ra
  ldst,    // LDR/STR{,B,H}.W rd, address: load, bytes, mode
};

// The address of a 32-bit single load or store.
enum class Mode : std::uint8_t {
  literal,  // [PC, #+/-imm] (a load)
  offset,   // [rn, #+/-imm]
  indexed,  // [rn, #+/-imm]! (index) or [rn], #+/-imm: rn written back
  reg,      // [rn, rm, LSL #amount]
};

struct Insn {
  Form form = Form::unknown;
  std::uint8_t size = 2;  // bytes
  std::uint8_t op = 0;
  std::uint8_t rd = 0;  // the destination, or the register loaded or stored
  std::uint8_t rn = 0;
  std::uint8_t rm = 0;
  std::uint8_t ra = 0;
  std::uint8_t cond = 14;  // always, but in B<cond>
  std::uint8_t shift = 0;  // 0 LSL, 1 LSR, 2 ASR, 3 ROR (amount 0: RRX)
  std::uint8_t amount = 0;
  std::uint8_t bytes = 4;  // of a load or store
  Mode mode = Mode::offset;
  bool s = false;          // sets the flags (32-bit data processing)
  bool immediate = false;  // add_sub3 with an immediate
  bool link = false;       // BLX
  bool load = false;
  bool add = true;         // the offset is added
  bool index = true;       // indexed: the address is the one written back
  bool rotated = false;    // dp_imm: the immediate's carry is its bit 31
  std::uint32_t imm = 0;   // immediate, byte offset, branch offset from pc + 4 (two's complement)
  std::uint16_t list = 0;  // push, pop
};

// Decodes the instruction at hw1 (and hw2, read only when wide(hw1)).
Insn decode(std::uint32_t hw1, std::uint32_t hw2);

// The instructions decoded last, by address. An entry holds the four bytes at its address it
// was decoded from (a 16-bit instruction's next halfword with them) and is used only while the
// code there still reads the same, so code written anew is decoded anew.
class Cache {
 public:
  // code: the bytes from pc on, the first in the low byte.
  const Insn& get(std::uint32_t pc, std::uint32_t code) {
    Entry& e = entries_[(pc >> 1) & (count - 1)];
    const std::uint64_t key = pc | std::uint64_t{code} << 32;
    if (e.key != key) {
      e.key = key;
      e.insn = decode(code & 0xFFFF, code >> 16);
    }
    return e.insn;
  }

 private:
  static constexpr std::size_t count = 1024;
  struct Entry {
    std::uint64_t key = 1;  // the address (odd: none yet) and above it the code
    Insn insn;
  };
  std::array<Entry, count> entries_{};  // in the owner itself: no pointer to follow first
};

}  // namespace emu::thumb
