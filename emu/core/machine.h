// Inside the emulated board: the core's state and clock, its exceptions, memory and the
// instruction hook; the devices it runs are declared in devices/device.h.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/device.h"
#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/memory_map.h"
#include "sim/events.h"
#include "skip/decoder.h"

namespace emu {

// The IT state's bits in the xPSR.
inline constexpr std::uint32_t psr_it_bits = 0x0600'FC00u;
// Unicorn's interrupt number for a branch to an EXC_RETURN value.
inline constexpr std::uint32_t excp_exception_exit = 8;

class Machine;
class Interpreter;
class RomLoader;

struct MmioRegion {
  Machine* machine;
  std::uint32_t base;
};

class Machine {
 public:
  Machine(const Image& image, const BoardConfig& config);
  ~Machine();

  // ---- time ---------------------------------------------------------------------------
  std::uint64_t cycle() const { return cycles_; }
  sim::Nanos ns_at(std::uint64_t cycle) const;
  sim::Nanos now_ns() const { return ns_at(cycles_); }
  std::uint64_t cycle_at(sim::Nanos t) const;  // first cycle at or after t
  // A model has an event due at this cycle.
  void schedule(std::uint64_t cycle) {
    if (cycle < next_due_) next_due_ = cycle;
  }
  const Clocks& clocks() const { return clocks_; }
  void set_clocks(const Clocks& clocks);

  // ---- interrupts ---------------------------------------------------------------------
  void set_irq_level(int irq, bool level);  // a peripheral's interrupt line
  void pend(int exception);
  void unpend(int exception);
  bool pending(int exception) const {
    return (pending_bits_[exception / 64] >> (exception % 64) & 1) != 0;
  }
  bool active(int exception) const { return exc_[exception].active; }
  bool enabled_irq(int irq) const { return exc_[irq_base + irq].enabled; }
  void set_enabled_irq(int irq, bool on);
  std::uint8_t priority(int exception) const { return exc_[exception].priority; }
  void set_priority(int exception, std::uint8_t value);
  std::uint32_t prigroup = 0;
  std::uint32_t vtor = 0;
  int vect_active() const { return active_.empty() ? 0 : active_.back(); }
  int vect_pending() const;  // highest priority pending exception, 0 if none
  bool ret_to_base() const { return active_.size() <= 1; }

  // ---- the world ----------------------------------------------------------------------
  sim::World& world() const { return *config_.world; }
  sim::EventLog* events() const;
  void usart_byte(bool console, std::uint8_t byte, std::uint64_t at_cycle);
  // A byte the ROM boot loader sends on USART1.
  void loader_byte(std::uint8_t byte, std::uint64_t at_cycle) const;
  // USART1's RX line from outside (a terminal): each byte with the time its stop bit ends.
  struct RxByte {
    std::uint8_t byte;
    sim::Nanos at;
  };
  std::deque<RxByte> rx_line;
  std::uint32_t rx_line_baud = 115200;  // the sender's rate
  void rx_line_input(const std::uint8_t* bytes, std::size_t count);
  // Flash and system memory as the flash interface programs them; code_changed() drops what
  // the core engine translated from the bytes changed.
  std::uint8_t* flash_bytes() { return flash_.data(); }
  std::uint8_t* option_bytes() { return sysmem_.data() + (option_bytes_base - system_memory_base); }
  void code_changed(std::uint32_t address, std::uint32_t size);
  bool in_rom() const { return rom_ != nullptr; }
  bool rom_waiting() const;        // the ROM boot loader waits for a byte with nothing to do
  bool stop_when_waiting = false;  // run_until returns once it does
  // USART1's line setting as the chip uses it now: false while it is not set up.
  bool usart1_setting(std::uint32_t& baud, bool& parity);
  void warn(const std::string& line) const;
  I2cPins pins;
  bool trcena = false;              // DEMCR: the DWT counts
  void set_trcena(bool on);         // a write of DEMCR.TRCENA, from its cycle on
  std::uint32_t flash_latency = 0;  // FLASH_ACR wait states
  Device* device(const char* name);
  // RCC enables and resets.
  void set_clocked(const char* name, bool on);
  void reset_device(const char* name);

  // ---- stop reasons -------------------------------------------------------------------
  void stop_unmodelled(const std::string& what);
  void stop_fault(const std::string& what);
  // The core ran into the boot loader's code (status 4, as an access no model covers).
  void stop_fetch(std::uint32_t address, const std::string& what);
  std::uint32_t cfsr = 0;
  std::uint32_t hfsr = 0;

  // ---- Board's view -------------------------------------------------------------------
  Status run_until(sim::Nanos t);
  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t skipped_instructions() const { return skipped_; }
  std::uint64_t repeated_instructions() const { return repeated_; }
  std::uint32_t stack_peak() const;
  const std::string& report() const { return report_; }
  const std::string& last_console_line() const { return last_line_; }
  void finish();
  // Leaves in the chip what earlier code would have (start_state.cpp); after reset_core().
  void leave(const StartState& left);
  void profile(std::uint32_t address) { profiler_.entry = address & ~1u; }
  const FunctionStats& function_stats() const { return profiler_.stats; }

  // Called by Unicorn.
  void on_code(std::uint32_t address);
  void on_watch(bool write, std::uint32_t address, unsigned size);  // debug_access.cpp
  void on_interrupt(std::uint32_t number);
  bool on_invalid(uc_mem_type type, std::uint64_t address, int size, std::int64_t value);
  void on_access(uc_mem_type type, std::uint32_t address, unsigned size, std::int64_t value);
  std::uint64_t mmio_read(std::uint32_t address, unsigned size);
  void mmio_write(std::uint32_t address, unsigned size, std::uint64_t value);

 private:
  struct Exception {  // whether it is pending: pending_bits_
    bool active = false;
    bool enabled = false;  // IRQs only; system exceptions are always enabled
    bool level = false;    // a peripheral's line is asserted
    std::uint8_t priority = 0;
  };
  struct Access {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    unsigned size = 0;
    bool write = false;
    Device* device = nullptr;
    std::uint32_t offset = 0;
  };
  static constexpr int spin_regs = 16;
  using Regs = std::array<std::uint32_t, spin_regs>;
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
  struct Profiler {
    std::uint32_t entry = 1;  // never a Thumb instruction address
    bool inside = false;
    std::uint32_t ret = 0;
    std::uint64_t insns0 = 0, cycles0 = 0;
    FunctionStats stats;
  };

  // A debugger's state (debug_access.cpp).
  struct Watchpoint {
    WatchKind kind;
    std::uint32_t address, size;
  };
  struct DebugState {
    std::vector<std::uint32_t> breakpoints;
    std::vector<Watchpoint> watchpoints;
    std::uint32_t skip = 1;  // run over a breakpoint here once (never a Thumb address)
    int steps = -1;          // instructions to run before stopping; -1: not stepping
    DebugEvent event;        // why the run ended early
    uc_hook read_hook = 0, write_hook = 0;
    bool hooked = false;
  };
  bool debug_stop(std::uint32_t address);
  bool debug_watches(std::uint32_t address, unsigned size, bool write) const;
  void debug_rearm();
  void debug_hooks();
  std::optional<std::uint32_t> debug_peek(std::uint32_t address);
  void debug_reset();

  // The bytes of flash or SRAM from address on, or nullptr when size bytes from there do not
  // lie inside one of them.
  std::uint8_t* memory_at(std::uint32_t address, std::uint32_t size);
  // The bytes the core reads from address on, or nullptr where no memory holds size bytes.
  const std::uint8_t* readable(std::uint32_t address, std::uint32_t size) const;
  bool in_system_memory(std::uint32_t address) const;
  std::uint32_t fetch16(std::uint32_t address) const;
  // The four bytes from pc on where code may run from them (not SRAM), or nullptr.
  const std::uint8_t* code_at(std::uint32_t pc) const {
    if (pc - flash_base <= flash_size - 4) return flash_.data() + (pc - flash_base);
    if (pc - sram_base < sram_size) return nullptr;
    return readable(pc, 4);
  }
  std::uint32_t read_word(std::uint32_t address, bool& ok) const;
  bool write_word(std::uint32_t address, std::uint32_t value);
  int group(std::uint8_t priority) const;
  int execution_priority(bool with_masks) const;
  int best_pending(int& group_out) const;
  // The exception to take before the instruction at address, or 0.
  int preempting(std::uint32_t address);
  bool try_exception(std::uint32_t address);
  void enter(int exception, std::uint32_t return_pc, bool tail_chain);
  void service();
  void reset_core();
  void note(ExceptionEvent::Kind kind, int number);
  void read_regs(Regs& regs) const;
  void write_regs(const Regs& regs);
  // The registers as the instruction being run sees them: the core's, or the
  // interpreter's while it runs on after a jump (the exception entry and return work on either).
  struct InterpretedRegs {
    Regs regs;
    std::uint32_t pc;
  };
  InterpretedRegs* interpreted_ = nullptr;
  // PRIMASK and BASEPRI while the interpreter runs on: only the core's MSR and CPS change them.
  struct Masks {
    bool held = false;
    std::uint32_t primask = 0, basepri = 0;
  };
  Masks masks_;
  void core_regs(Regs& regs) const;
  void set_core_regs(const Regs& regs);
  std::uint32_t core_pc() const;
  void set_core_pc(std::uint32_t pc);
  void spin_read(std::uint32_t key);
  bool spin_head(const Regs* regs);  // regs: nullptr to read them from the core
  void forget_spin() {
    spin_.tracking = false;
    spin_.arrivals = 0;
  }
  void skip_spin();
  bool jump(const Spin& spin, Regs& now);
  enum class Proof : std::uint8_t { jumped, near, refused };
  Proof prove_jump(const Spin& spin, Regs& now, const Regs& step, std::uint32_t loose);
  void repeat_iterations(const Spin& spin, const Regs& now);
  using Moves = std::array<std::int64_t, 15>;
  bool jump_repeats(const Spin& spin, const Regs& now, Moves& moved);
  void run_on(Regs& regs, std::uint32_t& pc);
  bool run_one(Interpreter& core);
  void sleep(std::uint32_t address);
  std::string where() const;
  Device* decode(std::uint32_t address, std::uint32_t& offset);
  // mmio_read where the device and the offset in it are known already (a clocked device).
  std::uint64_t read_decoded(Device* d, std::uint32_t offset, std::uint32_t address, unsigned size);
  std::uint64_t read_device(Device* d, std::uint32_t offset, std::uint32_t address, unsigned size);

  BoardConfig config_;
  uc_engine* uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::vector<std::uint8_t> sysmem_;       // system memory
  bool loader_ = false;                    // BOOT0 high: address 0 maps system memory
  std::unique_ptr<RomLoader> rom_;         // the ROM boot loader, until its Go
  std::uint32_t boot_table_ = flash_base;  // the vector table Go starts the core from
  sim::Nanos rx_line_free_ = 0;            // the end of the last byte on the RX line
  Status run_rom();
  void go(std::uint32_t table);
  std::uint32_t static_end_ = sram_base;  // end of the image's data in SRAM
  std::uint32_t initial_sp_ = 0;
  std::uint32_t reset_pc_ = 0;

  std::uint64_t cycles_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t repeated_ = 0;
  Clocks clocks_;
  std::uint64_t seg_cycles_ = 0;
  sim::Nanos seg_ns_ = 0;
  std::uint64_t next_due_ = never;
  std::uint64_t stop_cycle_ = never;
  bool stopping_ = false;
  bool spin_stop_ = false;

  std::array<Exception, exception_count> exc_{};
  // The pending exceptions, a bit each.
  static constexpr int pending_words = (exception_count + 63) / 64;
  using PendingBits = std::array<std::uint64_t, pending_words>;
  PendingBits pending_bits_{};
  void set_pending(int exception, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (exception % 64);
    std::uint64_t& word = pending_bits_[exception / 64];
    word = on ? word | bit : word & ~bit;
  }
  std::vector<int> active_;
  bool exc_check_ = false;
  std::uint32_t it_lo_ = 0, it_hi_ = 0;                      // the IT block being executed
  void it_block(std::uint32_t address, std::uint32_t insn);  // an IT instruction at address
  bool in_it_block(std::uint32_t address) const { return address > it_lo_ && address < it_hi_; }
  // Whether the run's end or a debugger's stop may come inside the block of the IT
  // instruction at address: the engine cannot stop there, so the interpreter runs the block.
  bool block_may_stop(std::uint32_t address) const;
  bool run_it_block();             // false: its first instruction is left to the engine
  bool it_stop_ = false;           // the core stopped at an IT instruction for that
  bool core_in_block_ = false;     // the interpreter left the core inside an IT block
  std::uint32_t it_declined_ = 1;  // an IT instruction or block left to the engine
  std::uint32_t pc_ = 0;           // the instruction being executed

  Status status_ = Status::running;
  bool peeking_ = false;  // inside debug_peek: an unmodelled register is only unreadable
  std::string report_;
  std::string line_, last_line_;  // USART1 text
  std::string line2_;             // USART2 text
  std::unique_ptr<sim::ConsoleLines> console_lines_;

  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::pair<std::uint32_t, Device*>> map_;  // 1 KiB blocks by base address
  // The same blocks from peripheral_base on, one slot a block, for decoding an access.
  static constexpr std::uint32_t block_slots = 0x2'4000 / 0x400;
  std::array<Device*, block_slots> blocks_{};
  Device* scs_ = nullptr;
  Device* dwt_ = nullptr;
  Access access_;
  Spin spin_;
  thumb::Cache decoded_;  // the interpreter's instructions
  // The loop skipped last, to take up again at once when an interrupt returns into it.
  struct LastJump {
    std::uint32_t pc = 1;  // never an instruction's address
    std::uint32_t key = 0;
    std::uint64_t iteration_cycles = 0;
    Regs step{};
  };
  LastJump last_jump_;

  // A stretch of the run that repeats: from a loop's head back to it, the same instructions
  // with the same decisions, every value either the same or moved by the same amount as in
  // the stretch before, and the peripherals doing the same (repetition.cpp). It is looked at in
  // two passes: the first finds how much each register and each word of SRAM moves in one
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
  struct Repetition {
    enum class Pass { none, find, prove };
    Pass pass = Pass::none;
    bool failed = false;
    std::uint32_t pc = 1;      // the loop's head, where repetitions begin
    std::uint64_t length = 0;  // in cycles
    std::uint64_t start_cycle = 0, start_insns = 0;
    Regs start_regs{};
    std::array<std::int64_t, 15> start_b{};  // the moves the second pass proves
    std::array<std::int64_t, 15> reg_b{};    // the moves beside the registers now
    std::uint32_t dead = 0;                  // registers and flags whose value nothing may use
    std::vector<Word> words;                 // SRAM touched in the pass
    std::vector<Word> moves;                 // words found moving in the first pass
    PendingBits pending{};                   // exceptions pending at the start
    std::vector<int> active;                 // and active
    std::uint64_t stable = never;            // repetitions that keep every decision of this one
    bool leaving = false;                    // the jump ended at the first one that may not
    std::vector<Note> notes;
    Arrivals arrivals;              // cycles of the last arrivals at pc
    std::uint64_t quiet_until = 0;  // after a failure, arrivals are let pass
    std::uint64_t next_look = 0;    // the next arrival looked at for a length
    // The loop last jumped over and its length, tried first when it is reached again.
    std::uint32_t known_pc = 1;
    std::uint64_t known_length = 0;
    std::array<std::int64_t, 15> known_b{};  // its registers' moves
    std::vector<Word> known_moves;           // and its words'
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
  Repetition repetition_;
  static constexpr std::uint64_t min_repeats = 8;  // repetitions not worth the passes for fewer
  bool repeating() const { return repetition_.pass != Repetition::Pass::none; }
  bool proving() const { return repetition_.pass == Repetition::Pass::prove; }
  void repetition_arrival(Regs& regs, std::uint32_t pc);
  std::uint64_t repeats_until(std::uint64_t length) const;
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
  // An access to SRAM by the instruction being run during a pass: for a write, b is the move
  // of the value written; a read returns the move of the value read. A part of a moving word
  // cannot be followed: the pass fails.
  std::int64_t repetition_word(std::uint32_t address, unsigned size, bool write, std::int64_t b);
  std::int64_t repetition_moves(std::uint32_t address) const;  // a word's move now
  void repetition_frame(std::uint32_t sp, bool write);
  bool fold_repetitions(Regs& regs);
  void note_at(ExceptionEvent::Kind kind, int number, std::uint64_t cycle) const;
  Profiler profiler_;
  std::array<uc_hook, 3> hooks_{};
  std::array<uc_hook, 4> access_hooks_{};
  std::array<MmioRegion, register_windows.size()> regions_{};
  DebugState dbg_;
  bool dbg_armed_ = false;  // something for debug_stop() to look at on each instruction

  friend class Device;
  friend class DebugAccess;
  friend class RomLoader;
  friend class Interpreter;
};

}  // namespace emu
