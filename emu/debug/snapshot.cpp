// A board's whole state through the debugger's view of it, and the first difference between
// two such states in words.
#include "emu/snapshot.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "emu/board.h"
#include "emu/memory_map.h"

namespace emu {
namespace {

constexpr const char* register_names[] = {"r0",  "r1",      "r2",      "r3",        "r4",     "r5",
                                          "r6",  "r7",      "r8",      "r9",        "r10",    "r11",
                                          "r12", "sp",      "lr",      "pc",        "xpsr",   "msp",
                                          "psp", "primask", "basepri", "faultmask", "control"};
// Stops the build when the count changes. The order is not checked, and must follow the numbers
// DebugAccess::reg takes, from r0 at 0 to control at 22.
static_assert(sizeof register_names / sizeof *register_names == DebugAccess::register_count);

// The block a peripheral's registers lie in: the system control space and the DWT take
// 4 KiB, the others 1 KiB.
std::uint32_t block_span(std::uint32_t address) { return address >= 0xE000'0000u ? 0x1000 : 0x400; }

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, v);
  return text;
}

std::string count_difference(const char* what, std::uint64_t a, std::uint64_t b) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %" PRIu64 " against %" PRIu64, what, a, b);
  return text;
}

}  // namespace

// Whole-number arithmetic keeps every nanosecond, so two different times never print alike: 999
// gives 0.999 us, 1'234'567 gives 1.234567 ms.
std::string format_time(sim::Nanos t) {
  char text[48];
  if (t < sim::ns_per_ms) {
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64 " us", t / 1000, t % 1000);
  } else if (t < sim::ns_per_s) {
    std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64 " ms", t / sim::ns_per_ms,
                  t % sim::ns_per_ms);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ".%09" PRIu64 " s", t / sim::ns_per_s,
                  t % sim::ns_per_s);
  }
  return text;
}

const char* register_name(int n) {
  if (n < 0 || n >= DebugAccess::register_count) return "?";
  return register_names[n];
}

Snapshot take_snapshot(Board& board) {
  DebugAccess& d = board.debug();
  Snapshot s;
  s.t = board.now();
  s.instructions = board.instructions();
  s.cycles = board.cycles();
  for (int n = 0; n < DebugAccess::register_count; ++n) s.regs[n] = d.reg(n);
  s.sram.resize(sram_size);
  // Cut to the count the read returned, so a short read shows up as a smaller size, not as zeros.
  s.sram.resize(d.read(sram_base, s.sram.data(), s.sram.size()));
  for (const std::string& name : d.peripheral_names()) {
    const auto named = d.peripheral(name);
    if (!named || named->empty()) continue;
    const std::uint32_t span = block_span(named->front().address);
    // Works because the span is a power of two: with 0x400, a first register at 0x40005810 gives
    // the base 0x40005800. Words before the first named register are covered too.
    const std::uint32_t base = named->front().address & ~(span - 1);
    std::size_t next = 0;  // the first named register not yet passed
    std::string last = name;
    std::uint32_t last_address = base;
    for (std::uint32_t o = 0; o < span; o += 4) {
      // Needs the named registers word aligned and in rising address order: next moves on only at
      // a match, so one out of place would leave the names after it unused.
      if (next < named->size() && (*named)[next].address == base + o) {
        last = (*named)[next].name;
        last_address = base + o;
        ++next;
      }
      std::uint8_t bytes[4];
      // Unreadable words are left out. The name above has moved on already, so the words that
      // follow are still labelled from the right register.
      if (d.read(base + o, bytes, sizeof bytes) != sizeof bytes) continue;
      // Little-endian: 78 56 34 12 becomes 0x12345678. The cast keeps the top byte from being
      // shifted into the sign bit of an int.
      const std::uint32_t v = static_cast<std::uint32_t>(bytes[0]) | bytes[1] << 8 |
                              bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
      std::string reg = last;
      // A word without a name of its own is named from the last register passed: 8 bytes after CR
      // it is CR+0x8. Before the first register the peripheral's name is used.
      if (base + o != last_address) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%" PRIX32, base + o - last_address);
        reg += offset;
      }
      s.peripherals.push_back({name, reg, base + o, v});
    }
  }
  return s;
}

std::string first_difference(const Snapshot& a, const Snapshot& b) {
  // This is a's time, but b's as well wherever it is used, because a time difference returns
  // first.
  const std::string at = " at " + format_time(a.t);
  if (a.t != b.t) return "device time " + format_time(a.t) + " against " + format_time(b.t);
  if (a.instructions != b.instructions) {
    return count_difference("instructions", a.instructions, b.instructions) + at;
  }
  if (a.cycles != b.cycles) return count_difference("cycles", a.cycles, b.cycles) + at;
  for (int n = 0; n < DebugAccess::register_count; ++n) {
    if (a.regs[n] != b.regs[n]) {
      return std::string(register_names[n]) + " " + hex32(a.regs[n]) + " against " +
             hex32(b.regs[n]) + at;
    }
  }
  const std::size_t sram = std::min(a.sram.size(), b.sram.size());
  for (std::size_t i = 0; i < sram; i += 4) {
    // The last word may be short: with 6 bytes, the step at 4 compares 2, and word() reads no
    // further.
    const std::size_t n = std::min<std::size_t>(4, sram - i);
    if (std::memcmp(a.sram.data() + i, b.sram.data() + i, n) != 0) {
      auto word = [&](const std::vector<std::uint8_t>& m) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint32_t>(m[i + k]) << 8 * k;
        return v;
      };
      return "SRAM word " + hex32(sram_base + static_cast<std::uint32_t>(i)) + " " +
             hex32(word(a.sram)) + " against " + hex32(word(b.sram)) + at;
    }
  }
  if (a.sram.size() != b.sram.size()) {
    return count_difference("SRAM bytes readable", a.sram.size(), b.sram.size()) + at;
  }
  const std::size_t words = std::min(a.peripherals.size(), b.peripherals.size());
  for (std::size_t i = 0; i < words; ++i) {
    const PeripheralWord& x = a.peripherals[i];
    const PeripheralWord& y = b.peripherals[i];
    // Addresses come first: once the lists are out of step, the values at one place belong to
    // different words.
    if (x.address != y.address) {
      return x.device + " word " + hex32(x.address) + " readable in one, " + y.device + " word " +
             hex32(y.address) + " in the other" + at;
    }
    if (x.value != y.value) {
      return x.device + " " + x.name + " (" + hex32(x.address) + ") " + hex32(x.value) +
             " against " + hex32(y.value) + at;
    }
  }
  // Reached only when one list is the start of the other.
  if (a.peripherals.size() != b.peripherals.size()) {
    return count_difference("peripheral words readable", a.peripherals.size(),
                            b.peripherals.size()) +
           at;
  }
  // Nothing differed: an empty string tells the caller the states are equal.
  return {};
}

}  // namespace emu
