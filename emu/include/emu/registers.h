// The register tables of the emulated chip's devices: each register once, with its offset, its
// name, the bits the model implements, its reset value and how its reads and writes behave.
// The models derive their messages, their refusals, the debugger's dumps and the busy-wait
// skipper's read predicates from them; tests compare them with other readings of the manual.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace emu {

// How a read of a register behaves.
enum class Read : std::uint8_t {
  plain,     // changes nothing; a debugger reads what the core reads
  sequence,  // starts a clearing sequence that a second read leaves as it is: repeated reads
             // see the same, but a debugger's read must not start it
  clears,    // clears flags or advances a sequence: a repeated read sees something else
  data,      // takes received data that differs from one read to the next
  counts,    // counts with the cycles, at a rate the model says
  moves,     // changes by itself between the model's events (not steady)
  debugger,  // the core reads it otherwise than a debugger does
  none,      // not readable (write-only, or not modelled): a read is a finding
};

// How a write of a register is checked before the model takes it.
enum class Write : std::uint8_t {
  checked,  // a write of bits outside `bits` is a finding
  model,    // the model checks against `bits` itself, after what must come first (a key, a
            // state that refuses the write with its own finding)
  none,     // not writable (read-only, or not modelled): a write is a finding
};

inline constexpr std::uint32_t all_bits = 0xFFFF'FFFF;

// A named field of a register, as the manual names it, and its bits.
struct Field {
  const char* name;
  std::uint32_t mask;
};

struct Register {
  std::uint32_t offset = 0;
  const char* name = "";
  std::uint32_t bits = 0;   // the bits a write may set (the model implements)
  std::uint32_t reset = 0;  // the value after a reset, where it is a plain value
  Read read = Read::plain;
  Write write = Write::checked;
  bool narrow = false;            // byte and halfword writes merge into the register
  std::uint16_t words = 1;        // a run of words under one name (an array of registers)
  std::span<const Field> fields;  // its fields by name, where the model names them

  constexpr Register reads(Read r) const {
    Register c = *this;
    c.read = r;
    return c;
  }
  constexpr Register writes(Write w) const {
    Register c = *this;
    c.write = w;
    return c;
  }
  constexpr Register read_only() const { return writes(Write::none); }
  constexpr Register write_only() const { return reads(Read::none); }
  constexpr Register resets_to(std::uint32_t v) const {
    Register c = *this;
    c.reset = v;
    return c;
  }
  constexpr Register merges_narrow() const {
    Register c = *this;
    c.narrow = true;
    return c;
  }
  constexpr Register with_fields(std::span<const Field> f) const {
    Register c = *this;
    c.fields = f;
    return c;
  }
  constexpr Register array(std::uint16_t n) const {
    Register c = *this;
    c.words = n;
    return c;
  }
  constexpr bool covers(std::uint32_t o) const { return o - offset < 4u * words; }
};

// A register at offset, writable in the bits given.
constexpr Register reg(std::uint32_t offset, const char* name, std::uint32_t bits) {
  Register r;
  r.offset = offset;
  r.name = name;
  r.bits = bits;
  return r;
}

// The table of a device by its name as the board names it ("USART1", "GPIOB", "SCS"...), in
// the order of the offsets; empty for a name no device has.
std::span<const Register> register_table(std::string_view device);

}  // namespace emu
