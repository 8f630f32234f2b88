// The busy-wait skipper: finds a loop that only polls, proves it, jumps over its iterations
// and over whole repetitions of a stretch that repeats, and runs the machine on in its
// interpreter after a jump. It owns all of its state; the machine holds one and calls it from
// the instruction hook, the register reads and the run loop. It reaches the machine only
// through SkipperHost, whose functions (skip/skipper_host.h) are all it may do there.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/regs.h"
#include "devices/device.h"
#include "emu/board.h"
#include "emu/memory_map.h"
#include "skip/decoder.h"

namespace emu {

class Machine;
class Interpreter;

// What the skipper may see and do of the machine: its time and counts, the core's registers,
// SRAM and the code, a device's reads, the exceptions, the debugger's points and the
// function profiler. Inline forwarding functions only (skip/skipper_host.h): no call more
// than the machine's own.
class SkipperHost {
 public:
  explicit SkipperHost(Machine& m) : m_(m) {}

  // ---- time and counts ----------------------------------------------------------------
  std::uint64_t cycle() const;
  std::uint64_t instructions() const;
  std::uint64_t next_due() const;
  std::uint64_t stop_cycle() const;
  void service() const;   // the events due now
  bool stopping() const;  // the run's end has come
  bool running() const;   // no stop, fault or finding
  bool skip_busy_waits() const;
  // An instruction the interpreter runs: its count and cycle, and taking them back.
  void count_instruction() const;
  void uncount_instruction() const;
  // Iterations jumped over: cycles and instructions that were not run.
  void skipped(std::uint64_t cycles, std::uint64_t instructions) const;
  // Whole repetitions jumped over: the devices' own schedules with them.
  void repeated(std::uint64_t cycles, std::uint64_t instructions) const;
  std::uint32_t executing() const;  // the instruction being run
  void set_executing(std::uint32_t address) const;

  // ---- the core's registers -----------------------------------------------------------
  void read_regs(Regs& regs) const;
  void write_regs(const Regs& regs) const;
  std::uint32_t core_pc() const;
  void set_core_pc(std::uint32_t pc) const;
  void read_masks(std::uint32_t& primask, std::uint32_t& basepri) const;

  // ---- memory and devices -------------------------------------------------------------
  std::uint8_t* sram() const;
  const std::uint8_t* code_at(std::uint32_t pc) const;
  const std::uint8_t* readable(std::uint32_t address, std::uint32_t size) const;
  Device* decode(std::uint32_t address, std::uint32_t& offset) const;
  std::uint64_t read_decoded(Device* d, std::uint32_t offset, std::uint32_t address,
                             unsigned size) const;
  void mmio_write(std::uint32_t address, unsigned size, std::uint64_t value) const;
  std::uint64_t repeats_until(std::uint64_t length) const;
  std::uint64_t repeat_unit(std::uint64_t most) const;
  void mark_devices() const;
  bool devices_as_marked() const;

  // ---- exceptions ---------------------------------------------------------------------
  bool exceptions_to_check() const;
  int preempting(std::uint32_t address) const;
  void enter(int exception, std::uint32_t return_pc) const;
  void exception_return() const;  // the core branched to an EXC_RETURN value
  int vect_active() const;
  const PendingBits& pending_bits() const;
  const std::vector<int>& active_exceptions() const;
  bool exceptions_reported() const;
  void report_exception(ExceptionEvent::Kind kind, int number, std::uint64_t cycle) const;
  void it_block(std::uint32_t address, std::uint32_t insn) const;

  // ---- the debugger and the profiler --------------------------------------------------
  bool debug_armed() const;
  bool debug_stop(std::uint32_t address) const;
  std::uint32_t debug_skip() const;
  void set_debug_skip(std::uint32_t address) const;
  bool watchpoints_set() const;
  bool watched(std::uint32_t address, unsigned size, bool write) const;
  void on_watch(bool write, std::uint32_t address, unsigned size) const;
  bool breakpoint_at(std::uint32_t address) const;
  // The profiled function's entry, or the return from it (only_inside: the return only while it
  // runs).
  bool profile_entry_or_return(std::uint32_t address, bool only_inside) const;

 private:
  Machine& m_;
};

class Skipper {
 public:
  explicit Skipper(Machine& m) : host_(m) {}

  static constexpr int max_tracked = 256;  // instructions from a head without coming round

  // ---- from the machine ---------------------------------------------------------------
  // A read of a register that a repeated read would see unchanged, by the instruction being
  // run: it may be a busy wait's.
  void spin_read(std::uint32_t key);
  // A read or write that changes something: no busy wait goes on through it.
  void forget_spin() {
    spin_.tracking = false;
    spin_.arrivals = 0;
  }
  // The loop's head that a busy wait was last seen reading at.
  bool at_head(std::uint32_t address) const { return spin_.tracking && address == spin_.pc; }
  // The head is about to run again: true when the loop is to be proved and skipped now.
  bool spin_head(const Regs* regs);  // regs: nullptr to read them from the core
  // An instruction run: a busy wait comes round within a few.
  void count_instruction() {
    if (spin_.tracking && ++spin_.insns > max_tracked) forget_spin();
  }
  // The core stopped at a head spin_head() took: prove, jump and run on.
  void skip_spin();
  // The IT block the core is at, run by the interpreter. False when its first instruction is
  // left to the engine.
  bool run_it_block();
  // An exception taken or returned from: a repetition being proved reports it again in each
  // repetition jumped.
  void note(ExceptionEvent::Kind kind, int number, std::uint64_t cycle) {
    if (proving()) repetition_.notes.push_back({kind, number, cycle - repetition_.start_cycle});
  }

  // The registers as the instruction being run sees them while the interpreter runs (the
  // exception entry and return work on them then), or nullptr.
  struct InterpretedRegs {
    Regs regs;
    std::uint32_t pc;
  };
  InterpretedRegs* interpreted() const { return interpreted_; }
  // PRIMASK and BASEPRI while the interpreter runs on: only the core's MSR and CPS change them.
  struct Masks {
    bool held = false;
    std::uint32_t primask = 0, basepri = 0;
  };
  const Masks& masks() const { return masks_; }

  // ---- the interpreter's view -----------------------------------------------------------
  // The busy wait being looked at: the instruction that read a polled register, and the
  // iterations seen since.
  struct Spin {
    std::uint32_t key = 0;  // the register read
    std::uint32_t pc = 0;   // the reading instruction: the loop's head
    int arrivals = 0;       // times the head came round again
    std::uint32_t insns = 0;
    std::uint64_t last_cycle = 0;
    std::uint64_t iteration_cycles = 0;
    Regs regs{};  // at the previous arrival
    bool tracking = false;
    bool known = false;                         // the loop skipped last
    std::uint32_t other_pc = 0, other_key = 0;  // another read seen before the head came round
    // A head whose loop could not be proved is left alone for a while.
    std::uint32_t refused_pc = 0;
    std::uint64_t backoff = 0;
    std::uint64_t quiet_until = 0;
  };
  // The loop skipped last, to take up again at once when an interrupt returns into it.
  struct LastJump {
    std::uint32_t pc = 1;  // never an instruction's address
    std::uint32_t key = 0;
    std::uint64_t iteration_cycles = 0;
    Regs step{};
  };

  // A stretch of the run that repeats: from a loop's head back to it, the same instructions
  // with the same decisions, every value either the same or moved by the same amount as in
  // the stretch before, and the peripherals doing the same (repetition.cpp). It is looked at
  // in two passes: the first finds how much each register and each word of SRAM moves in one
  // repetition; the second runs the next repetition with those amounts beside the values and
  // proves that they hold, and for how many repetitions every decision stays the same.
  struct Word {
    std::uint32_t address = 0;  // word aligned
    std::uint32_t start = 0;    // its value before the pass touched it
    std::int64_t b = 0;         // its move per repetition, as last written
    std::int64_t first_b = 0;   // its move when first read
    bool read_first = false;    // read before anything was written to it
  };
  struct Note {
    ExceptionEvent::Kind kind;
    int number;
    std::uint64_t offset;  // cycles after the start of the repetition
  };
  // The cycles of the last arrivals at a loop's head, newest first: [0] is the latest.
  class Arrivals {
   public:
    static constexpr std::size_t capacity = 4096;  // 300 ms of arrivals in an RX flood
    void clear() { count_ = 0; }
    void push(std::uint64_t cycle) {
      head_ = (head_ + 1) % capacity;
      at_[head_] = cycle;
      count_ = std::min(count_ + 1, capacity);
    }
    // Moves every arrival later by cycles: the stretch jumped over is left out of the history.
    void shift(std::uint64_t cycles) {
      for (auto& a : at_) a += cycles;
    }
    std::size_t size() const { return count_; }
    std::uint64_t operator[](std::size_t k) const { return at_[(head_ + capacity - k) % capacity]; }

   private:
    std::vector<std::uint64_t> at_ = std::vector<std::uint64_t>(capacity);
    std::size_t head_ = 0, count_ = 0;
  };
  using Moves = std::array<std::int64_t, 15>;
  struct Repetition {
    enum class Pass { none, find, prove };
    Pass pass = Pass::none;
    bool failed = false;
    std::uint32_t pc = 1;      // the loop's head, where repetitions begin
    std::uint64_t length = 0;  // in cycles
    std::uint64_t start_cycle = 0, start_insns = 0;
    Regs start_regs{};
    Moves start_b{};               // the moves the second pass proves
    Moves reg_b{};                 // the moves beside the registers now
    std::uint32_t dead = 0;        // registers and flags whose value nothing may use
    std::vector<Word> words;       // SRAM touched in the pass
    std::vector<Word> moves;       // words found moving in the first pass
    PendingBits pending{};         // exceptions pending at the start
    std::vector<int> active;       // and active
    std::uint64_t stable = never;  // repetitions that keep every decision of this one
    bool leaving = false;          // the jump ended at the first one that may not
    std::vector<Note> notes;
    Arrivals arrivals;              // cycles of the last arrivals at pc
    std::uint64_t quiet_until = 0;  // after a failure, arrivals are let pass
    std::uint64_t next_look = 0;    // the next arrival looked at for a length
    // The loop last jumped over and its length, tried first when it is reached again.
    std::uint32_t known_pc = 1;
    std::uint64_t known_length = 0;
    Moves known_b{};                // its registers' moves
    std::vector<Word> known_moves;  // and its words'
    int known_misses = 0;
    std::uint64_t entered = 0;  // the cycle of the first arrival at pc
    bool from_known = false;    // the pass under way tries it
    bool known_nested = false;  // it had other loops inside
    bool nested = false;        // the passes under way have
    // For each SRAM word, its place in words plus one (0: not in it), so that an access
    // finds its word without a search; kept with words by repetition_word and clear_words.
    std::vector<std::uint16_t> slot = std::vector<std::uint16_t>(sram_size / 4);
    void clear_words() {
      for (const Word& w : words) slot[(w.address - sram_base) / 4] = 0;
      words.clear();
    }
  };
  static constexpr std::uint64_t min_repeats = 8;  // repetitions not worth the passes for fewer
  bool repeating() const { return repetition_.pass != Repetition::Pass::none; }
  bool proving() const { return repetition_.pass == Repetition::Pass::prove; }
  Repetition& repetition() { return repetition_; }
  // An access to SRAM by the instruction being run during a pass: for a write, b is the move
  // of the value written; a read returns the move of the value read. A part of a moving word
  // cannot be followed: the pass fails.
  std::int64_t repetition_word(std::uint32_t address, unsigned size, bool write, std::int64_t b);
  thumb::Cache& decoded() { return decoded_; }
  const SkipperHost& host() const { return host_; }

 private:
  bool jump(const Spin& spin, Regs& now);
  enum class Proof : std::uint8_t { jumped, near, refused };
  Proof prove_jump(const Spin& spin, Regs& now, const Regs& step, std::uint32_t loose);
  void repeat_iterations(const Spin& spin, const Regs& now);
  bool jump_repeats(const Spin& spin, const Regs& now, Moves& moved);
  void run_on(Regs& regs, std::uint32_t& pc);
  bool run_one(Interpreter& core);

  void repetition_arrival(Regs& regs, std::uint32_t pc);
  std::uint64_t repetition_candidate(std::uint64_t& unit) const;
  bool prove_repetition(const Regs& regs);
  bool prove_repetition_from(const Regs& regs);
  void repetition_entered(std::uint32_t sp_before, std::uint32_t sp);
  void repetition_returned(std::uint32_t sp_before, std::uint32_t sp);
  void give_up_repetition();
  void stop_repetition() {
    repetition_.pass = Repetition::Pass::none;
    repetition_.failed = false;
    repetition_.dead = 0;
    repetition_.reg_b.fill(0);
  }
  std::int64_t repetition_moves(std::uint32_t address) const;  // a word's move now
  void repetition_frame(std::uint32_t sp, bool write);
  bool fold_repetitions(Regs& regs);

  SkipperHost host_;
  Spin spin_;
  LastJump last_jump_;
  Repetition repetition_;
  InterpretedRegs* interpreted_ = nullptr;
  Masks masks_;
  thumb::Cache decoded_;  // the interpreter's instructions
};

}  // namespace emu
