// Repetitions: a stretch of the run from a loop's head back to it that repeats exactly (the
// idle wait between two readings: a millisecond of busy waiting and the tick's interrupt) is
// jumped over whole repetitions at a time.
//
// The first pass runs one repetition and notes how far each register and each word of SRAM
// it reads and then writes has moved. The second runs the next repetition with those moves
// beside the values: every instruction carries them along as the busy-wait proof does (a + b
// * k in the k-th repetition from now), a decision taken on a moving value bounds the number
// of repetitions that decide the same, and anything the moves cannot follow (a peripheral
// written or read where a read changes something, a move that would not stay a + b * k, a
// busy wait that would skip differently) fails the pass. At its end every register and word
// must have moved by what was noted and be noted to move by it again, the peripherals must
// change by themselves only in ways that repeat with the stretch, and then as many further
// repetitions as all that allows are taken in one step, with the exceptions they report.
#include <algorithm>
#include <cstring>

#include "skip/skipper_host.h"

namespace emu {
namespace {

constexpr std::size_t max_words = 256;          // SRAM words one repetition may touch
constexpr std::uint64_t min_length = 1024;      // shorter stretches are left to the busy waits
constexpr std::uint64_t max_length = 1u << 27;  // cycles in one repetition (1.8 s at 72 MHz)
constexpr std::size_t short_history = 32;       // arrivals looked at without a unit
constexpr std::uint64_t max_units = 16;         // the longest repetition looked for, in units
constexpr int max_known_misses = 3;             // tries of a length that held before
constexpr std::uint64_t settle_share = 8;       // of that length, run before it is tried
// In the mask of dead values: the registers an exception frame holds, and the flags.
constexpr std::uint32_t frame_regs = 0xF | 1u << 12 | 1u << reg_lr;
constexpr std::uint32_t flag_bits = 0xFu << 16;

std::int64_t move(std::uint32_t to, std::uint32_t from) {
  return static_cast<std::int32_t>(to - from);
}

}  // namespace

std::int64_t Skipper::repetition_moves(std::uint32_t address) const {
  const std::uint32_t word = address & ~3u;
  for (const Word& w : repetition_.words) {
    if (w.address == word) return w.b;
  }
  if (proving()) {
    for (const Word& w : repetition_.moves) {
      if (w.address == word) return w.b;
    }
  }
  return 0;
}

std::int64_t Skipper::repetition_word(std::uint32_t address, unsigned size, bool write,
                                      std::int64_t b) {
  const std::uint32_t word = address & ~3u;
  if (word - sram_base > sram_size - 4) {
    repetition_.failed = true;
    return 0;
  }
  std::uint16_t& slot = repetition_.slot[(word - sram_base) / 4];
  if (slot == 0) {
    if (repetition_.words.size() == max_words) {
      repetition_.failed = true;
      return 0;
    }
    Word w;
    w.address = word;
    std::memcpy(&w.start, host_.sram() + (word - sram_base), 4);
    w.read_first = !write;
    w.b = write ? 0 : repetition_moves(word);
    w.first_b = w.b;
    repetition_.words.push_back(w);
    slot = static_cast<std::uint16_t>(repetition_.words.size());
  }
  Word* it = &repetition_.words[slot - 1];
  if (size != 4 && (b != 0 || it->b != 0)) {
    repetition_.failed = true;  // a part of a moving word
    return 0;
  }
  if (write) {
    it->b = b;
    return 0;
  }
  return it->b;
}

void Skipper::repetition_frame(std::uint32_t sp, bool write) {
  // r0-r3, r12, LR, the return address and xPSR.
  constexpr std::array<int, 8> regs{0, 1, 2, 3, 12, 14, -1, -1};
  for (std::size_t i = 0; i < regs.size(); ++i) {
    const std::uint32_t address = sp + 4 * static_cast<std::uint32_t>(i);
    if (write) {
      repetition_word(address, 4, true, regs[i] < 0 ? 0 : repetition_.reg_b[regs[i]]);
    } else {
      const std::int64_t b = repetition_word(address, 4, false, 0);
      if (regs[i] >= 0) {
        repetition_.reg_b[regs[i]] = b;
      } else if (b != 0) {
        repetition_.failed = true;
      }
    }
  }
}

// The end of the first pass: how far each register and each word read and then written has
// moved, and the start of the second. False when the peripherals would not let it repeat.
bool Skipper::prove_repetition(const Regs& regs) {
  Repetition& p = repetition_;
  p.moves.clear();
  for (const Word& w : p.words) {
    std::uint32_t now = 0;
    std::memcpy(&now, host_.sram() + (w.address - sram_base), 4);
    if (w.read_first && now != w.start) p.moves.push_back({w.address, 0, move(now, w.start)});
  }
  for (int i = 0; i < 15; ++i) p.start_b[i] = move(regs[i], p.start_regs[i]);
  return prove_repetition_from(regs);
}

// The start of the second pass, with the moves it is to prove in p.start_b and p.moves.
bool Skipper::prove_repetition_from(const Regs& regs) {
  Repetition& p = repetition_;
  // Nothing may change by itself in the proving repetition but what repeats.
  if (host_.repeats_until(p.length) < host_.cycle() + 2 * p.length) return false;
  p.pass = Repetition::Pass::prove;
  p.start_cycle = host_.cycle();
  p.start_insns = host_.instructions();
  p.start_regs = regs;
  p.reg_b = p.start_b;
  p.dead = 0;
  host_.mark_devices();
  p.clear_words();
  p.notes.clear();
  p.stable = never;
  p.pending = host_.pending_bits();
  p.active = host_.active_exceptions();
  return true;
}

// A length since an earlier arrival at which the stretch may repeat: the arrivals in it came
// as in the stretch before, and every change the peripherals make by themselves in the next
// few stretches repeats with it. 0 when there is none.
std::uint64_t Skipper::repetition_candidate(std::uint64_t& unit) const {
  const Arrivals& a = repetition_.arrivals;
  // Whether the k arrivals before the latest came as the k before them, length earlier.
  const auto again = [&a](std::size_t k, std::uint64_t length) {
    if (2 * k >= a.size()) return false;
    for (std::size_t j = k; j >= 1; --j) {  // the oldest first: that is where a change shows
      if (a[j] - a[j + k] != length) return false;
    }
    return true;
  };
  const auto repeats = [this](std::uint64_t length) {
    return host_.repeats_until(length) >= host_.cycle() + (2 + min_repeats) * length;
  };
  // A repetition is a whole number of what the peripherals repeat with.
  unit = host_.repeat_unit(max_length);
  if (unit > max_length) return 0;
  if (unit < min_length) {
    for (std::size_t k = 1; k < std::min<std::size_t>(a.size(), short_history); ++k) {
      const std::uint64_t length = host_.cycle() - a[k];
      if (length < min_length) continue;
      if (length > max_length) break;
      if (again(k, length) && repeats(length)) return length;
    }
    return 0;
  }
  // Each multiple of the unit that the arrivals can show twice: the arrival that long ago,
  // found by its cycle (the arrivals are in order).
  for (std::uint64_t length = unit; length <= std::min(max_length, max_units * unit);
       length += unit) {
    if (a.size() < 3 || host_.cycle() - a[a.size() - 1] < 2 * length) break;
    // The first arrival at or before the target.
    std::size_t lo = 1, hi = a.size() - 1;
    const std::uint64_t target = host_.cycle() - length;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (a[mid] > target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (a[lo] == target && again(lo, length) && repeats(length)) return length;
  }
  return 0;
}

// An exception taken: the frame holds the registers, and their moves, that the handler
// returns to.
void Skipper::repetition_entered(std::uint32_t sp_before, std::uint32_t sp) {
  if (sp != sp_before) {
    repetition_frame(sp, true);
    if ((repetition_.dead & (frame_regs | flag_bits)) != 0) repetition_.failed = true;  // stacked
  }
  repetition_.dead &= ~(1u << reg_sp | 1u << reg_lr);
  repetition_.reg_b[reg_sp] = 0;
  repetition_.reg_b[reg_lr] = 0;
}

// An exception return: unstacked, or chained to the next handler on the same frame.
void Skipper::repetition_returned(std::uint32_t sp_before, std::uint32_t sp) {
  if (sp != sp_before) {
    repetition_frame(sp_before, false);
    repetition_.dead &= ~(frame_regs | flag_bits);
  } else {
    repetition_.reg_b[reg_lr] = 0;
  }
  repetition_.reg_b[reg_sp] = 0;
}

void Skipper::repetition_arrival(Regs& regs, std::uint32_t pc) {
  Repetition& p = repetition_;
  if (repeating()) {
    const std::uint64_t end = p.start_cycle + p.length;
    if (pc != p.pc && host_.cycle() <= end) {
      p.nested = true;  // another loop inside the repetition
      // One that the length tried had none: the loop has been left.
      if (!p.from_known || p.known_nested) return;
      p.failed = true;
    }
    if (pc == p.pc) p.arrivals.push(host_.cycle());
    if (pc == p.pc && host_.cycle() < end) return;
    const bool whole = host_.cycle() == end && pc == p.pc && !p.failed;
    if (whole && p.pass == Repetition::Pass::find && prove_repetition(regs)) return;
    const std::uint64_t before = host_.cycle();
    if (whole && p.pass == Repetition::Pass::prove && fold_repetitions(regs)) {
      stop_repetition();
      p.known_pc = p.pc;
      p.known_length = p.length;
      p.known_b = p.start_b;
      p.known_moves = p.moves;
      p.known_nested = p.nested;
      p.known_misses = 0;
      // The arrivals of the repetitions jumped over are those of the one proved: the history
      // stays as it would be, and the next stretch is looked at from it at once.
      p.arrivals.shift(host_.cycle() - before);
      // Jumped up to a decision that may change: most likely the loop is left in the next
      // stretch (the delay's count runs out), and a try there would be lost.
      if (p.leaving) p.quiet_until = host_.cycle() + p.length;
      return;
    }
    give_up_repetition();
    return;
  }

  if (pc != p.pc) {
    p.pc = pc;
    p.arrivals.clear();
    p.quiet_until = 0;  // what failed was another loop, or this one in another call
    p.known_misses = 0;
    p.entered = host_.cycle();
  }
  p.arrivals.push(host_.cycle());
  if (host_.cycle() < p.quiet_until || !host_.skip_busy_waits()) return;
  // A loop that repeated before is tried at once with the length it had (the firmware's
  // delay, called again), though not from its first arrivals: the interrupts take a moment to
  // fall into step. A few misses in a row, and its arrivals have to show a length.
  p.from_known =
      pc == p.known_pc && p.known_misses < max_known_misses &&
      host_.cycle() - p.entered >= p.known_length / settle_share &&
      host_.repeats_until(p.known_length) >= host_.cycle() + (2 + min_repeats) * p.known_length;
  std::uint64_t length = p.known_length;
  if (!p.from_known) {
    // A repetition shows in the arrivals for as long as it lasts: looking again a sixteenth of
    // what the peripherals repeat with later finds it as well (under an RX flood the head
    // comes round at every byte).
    if (host_.cycle() < p.next_look) return;
    std::uint64_t unit = 1;
    length = repetition_candidate(unit);
    if (length == 0) {
      p.next_look = host_.cycle() + unit / 16;
      return;
    }
  }
  p.failed = false;
  p.nested = false;
  p.length = length;
  if (p.from_known) {
    // Straight to the proof, with the moves the loop had: they are checked as if just found.
    p.start_b = p.known_b;
    p.moves = p.known_moves;
    if (!prove_repetition_from(regs)) p.from_known = false;
    return;
  }
  p.pass = Repetition::Pass::find;
  p.start_cycle = host_.cycle();
  p.start_insns = host_.instructions();
  p.start_regs = regs;
  p.reg_b.fill(0);
  p.clear_words();
}

// The end of a pass that did not prove a repetition, as soon as it fails.
void Skipper::give_up_repetition() {
  Repetition& p = repetition_;
  stop_repetition();
  if (p.from_known) {
    // Not yet a repetition (the loop had only just been entered), or no longer one: the
    // arrivals since are still history.
    ++p.known_misses;
    return;
  }
  // Not a repetition after all: let the next few arrivals pass before looking again.
  p.quiet_until = host_.cycle() + 8 * p.length;
  p.arrivals.clear();
}

// The end of the proving repetition: checks what it proved and jumps over the repetitions
// that follow. False, with nothing changed, when the proof does not hold.
bool Skipper::fold_repetitions(Regs& regs) {
  Repetition& p = repetition_;
  for (int i = 0; i < 15; ++i) {
    if (move(regs[i], p.start_regs[i]) != p.start_b[i] || p.reg_b[i] != p.start_b[i]) {
      return false;
    }
  }
  if (regs[reg_psr] != p.start_regs[reg_psr] || host_.active_exceptions() != p.active ||
      p.dead != 0) {
    return false;
  }
  if (!host_.devices_as_marked()) return false;
  if (host_.pending_bits() != p.pending) return false;
  for (const Word& w : p.words) {
    if (!w.read_first) continue;
    std::uint32_t now = 0;
    std::memcpy(&now, host_.sram() + (w.address - sram_base), 4);
    if (move(now, w.start) != w.first_b || w.b != w.first_b) return false;
  }
  for (const Word& m : p.moves) {
    const bool seen = std::any_of(p.words.begin(), p.words.end(), [&](const Word& w) {
      return w.address == m.address && w.read_first;
    });
    if (!seen) return false;
  }

  const std::uint64_t limit = host_.repeats_until(p.length);
  if (limit <= host_.cycle()) return false;
  const std::uint64_t repeats = std::min(p.stable - 1, (limit - host_.cycle()) / p.length);
  p.leaving = repeats == p.stable - 1;
  if (repeats < min_repeats) return false;

  const std::uint64_t insns = host_.instructions() - p.start_insns;
  for (int i = 0; i < 15; ++i) {
    regs[i] += static_cast<std::uint32_t>(repeats) * static_cast<std::uint32_t>(p.start_b[i]);
  }
  std::uint8_t* sram = host_.sram();
  for (const Word& w : p.words) {
    if (w.b == 0) continue;
    std::uint32_t v = 0;
    std::memcpy(&v, sram + (w.address - sram_base), 4);
    v += static_cast<std::uint32_t>(repeats) * static_cast<std::uint32_t>(w.b);
    std::memcpy(sram + (w.address - sram_base), &v, 4);
  }
  if (host_.exceptions_reported()) {
    for (std::uint64_t k = 1; k <= repeats; ++k) {
      for (const Note& n : p.notes)
        host_.report_exception(n.kind, n.number, p.start_cycle + k * p.length + n.offset);
    }
  }
  host_.repeated(repeats * p.length, repeats * insns);
  return true;
}

}  // namespace emu
