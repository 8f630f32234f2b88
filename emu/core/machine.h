// Inside the emulated board: the core's state and clock, its exceptions, memory and the
// instruction hook; the devices it runs are declared in devices/device.h. It has no friends:
// the devices, the board, the debugger, the boot loader and the skipper each reach it through
// the public section that says what they may do.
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

#include "core/regs.h"
#include "devices/device.h"
#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/memory_map.h"
#include "sim/events.h"
#include "skip/decoder.h"
#include "skip/skipper.h"

namespace emu {

// The IT state's bits in the xPSR.
inline constexpr std::uint32_t psr_it_bits = 0x0600'FC00u;
// Unicorn's interrupt number for a branch to an EXC_RETURN value.
inline constexpr std::uint32_t excp_exception_exit = 8;

class Machine;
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
  void stop_finding(const std::string& what);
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

  // ---- the debugger's view (DebugAccess, debug_access.cpp) ------------------------------
  // Its points, steps and the event that ended a run; debug_rearm() after a change of them,
  // debug_hooks() after a change of the watchpoints.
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
  void debug_rearm();
  void debug_hooks();
  std::optional<std::uint32_t> debug_peek(std::uint32_t address);
  void debug_reset();
  DebugState& debug_state() { return dbg_; }
  // A device register written as by the CPU: the model's refusal, with nothing changed.
  std::optional<std::string> debug_poke(Device* d, std::uint32_t offset, std::uint32_t value);
  std::uint32_t engine_reg(int id) const;
  void set_engine_reg(int id, std::uint32_t value);
  // Memory as the core maps it in this boot mode: false where it maps nothing.
  bool read_mapped(std::uint32_t address, std::uint8_t* out, std::size_t size) const;
  void drop_translated(std::uint64_t begin, std::uint64_t end);  // code the engine translated
  void recheck_exceptions() { exc_check_ = true; }               // a mask or priority changed
  bool system_memory_at_zero() const { return loader_; }         // BOOT0 high
  const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
  const std::vector<std::pair<std::uint32_t, Device*>>& device_map() const { return map_; }
  Device* scs() const { return scs_; }
  Device* dwt() const { return dwt_; }
  void reset_devices();  // a system reset of the peripherals (the ROM boot loader's)

  // ---- the skipper's view (skip/skipper_host.h) -----------------------------------------
  std::uint64_t next_due() const { return next_due_; }
  std::uint64_t stop_cycle() const { return stop_cycle_; }
  void service();  // the events due now
  bool stopping() const { return stopping_; }
  bool running() const { return status_ == Status::running; }
  bool skip_busy_waits() const { return config_.skip_busy_waits; }
  // An instruction the interpreter runs (its accesses happen in its cycle), and taking it back.
  void count_instruction() {
    ++instructions_;
    ++cycles_;
  }
  void uncount_instruction() {
    --instructions_;
    --cycles_;
  }
  // Instructions jumped over, one cycle each.
  void skipped(std::uint64_t cycles, std::uint64_t instructions) {
    cycles_ += cycles;
    instructions_ += instructions;
    skipped_ += instructions;
  }
  // Whole repetitions jumped over: the devices' own schedules jump with them.
  void repeated(std::uint64_t cycles, std::uint64_t instructions);
  std::uint32_t executing() const { return pc_; }  // the instruction being executed
  void set_executing(std::uint32_t address) { pc_ = address; }
  // The engine's registers; and the registers as the instruction being run sees them (the
  // engine's, or the interpreter's while it runs).
  void read_regs(Regs& regs) const;
  void write_regs(const Regs& regs);
  void core_regs(Regs& regs) const;
  void set_core_regs(const Regs& regs);
  std::uint32_t core_pc() const;
  void set_core_pc(std::uint32_t pc);
  void read_masks(std::uint32_t& primask, std::uint32_t& basepri) const;
  std::uint8_t* sram_bytes() { return sram_.data(); }
  // The four bytes from pc on where code may run from them (not SRAM), or nullptr.
  const std::uint8_t* code_at(std::uint32_t pc) const {
    if (pc - flash_base <= flash_size - 4) return flash_.data() + (pc - flash_base);
    if (pc - sram_base < sram_size) return nullptr;
    return readable(pc, 4);
  }
  // The bytes the core reads from address on, or nullptr where no memory holds size bytes.
  const std::uint8_t* readable(std::uint32_t address, std::uint32_t size) const;
  Device* decode(std::uint32_t address, std::uint32_t& offset);
  // mmio_read where the device and the offset in it are known already (a clocked device).
  std::uint64_t read_decoded(Device* d, std::uint32_t offset, std::uint32_t address, unsigned size);
  // The first cycle at which a device changes in a way that does not repeat every length
  // cycles; the length every repetition is a whole number of (above most: more than most).
  std::uint64_t repeats_until(std::uint64_t length) const;
  std::uint64_t repeat_unit(std::uint64_t most) const;
  void mark_devices();
  bool devices_as_marked();
  bool exceptions_to_check() const { return exc_check_; }
  // The exception to take before the instruction at address, or 0.
  int preempting(std::uint32_t address);
  void enter(int exception, std::uint32_t return_pc, bool tail_chain);
  const PendingBits& pending_bits() const { return pending_bits_; }
  const std::vector<int>& active_exceptions() const { return active_; }
  // Someone is told of the exceptions taken: a repetition jumped over reports its own again.
  bool exceptions_reported() const {
    return config_.on_exception || (events() != nullptr && config_.exception_events);
  }
  void note_at(ExceptionEvent::Kind kind, int number, std::uint64_t cycle) const;
  void it_block(std::uint32_t address, std::uint32_t insn);  // an IT instruction at address
  bool debug_armed() const { return dbg_armed_; }
  bool debug_stop(std::uint32_t address);
  std::uint32_t debug_skip() const { return dbg_.skip; }
  void set_debug_skip(std::uint32_t address) { dbg_.skip = address; }
  bool watchpoints_set() const { return !dbg_.watchpoints.empty(); }
  bool debug_watches(std::uint32_t address, unsigned size, bool write) const;
  bool breakpoint_at(std::uint32_t address) const {
    return !dbg_.breakpoints.empty() && std::find(dbg_.breakpoints.begin(), dbg_.breakpoints.end(),
                                                  address) != dbg_.breakpoints.end();
  }
  // The function profiler (Board::profile_function).
  struct Profiler {
    std::uint32_t entry = 1;  // never a Thumb instruction address
    bool inside = false;
    std::uint32_t ret = 0;
    std::uint64_t insns0 = 0, cycles0 = 0;
    FunctionStats stats;
  };
  const Profiler& profiler() const { return profiler_; }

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

  // The bytes of flash or SRAM from address on, or nullptr when size bytes from there do not
  // lie inside one of them.
  std::uint8_t* memory_at(std::uint32_t address, std::uint32_t size);
  bool in_system_memory(std::uint32_t address) const;
  std::uint32_t fetch16(std::uint32_t address) const;
  std::uint32_t read_word(std::uint32_t address, bool& ok) const;
  bool write_word(std::uint32_t address, std::uint32_t value);
  int group(std::uint8_t priority) const;
  int execution_priority(bool with_masks) const;
  int best_pending(int& group_out) const;
  bool try_exception(std::uint32_t address);
  void reset_core();
  void note(ExceptionEvent::Kind kind, int number);
  void sleep(std::uint32_t address);
  std::string where() const;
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
  PendingBits pending_bits_{};  // the pending exceptions
  void set_pending(int exception, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (exception % 64);
    std::uint64_t& word = pending_bits_[exception / 64];
    word = on ? word | bit : word & ~bit;
  }
  std::vector<int> active_;
  bool exc_check_ = false;
  std::uint32_t it_lo_ = 0, it_hi_ = 0;  // the IT block being executed
  bool in_it_block(std::uint32_t address) const { return address > it_lo_ && address < it_hi_; }
  // Whether the run's end or a debugger's stop may come inside the block of the IT
  // instruction at address: the engine cannot stop there, so the interpreter runs the block.
  bool block_may_stop(std::uint32_t address) const;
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
  Skipper skipper_{*this};
  Profiler profiler_;
  std::array<uc_hook, 3> hooks_{};
  std::array<uc_hook, 4> access_hooks_{};
  std::array<MmioRegion, register_windows.size()> regions_{};
  DebugState dbg_;
  bool dbg_armed_ = false;  // something for debug_stop() to look at on each instruction
};

}  // namespace emu
