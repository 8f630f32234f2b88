/*
 * Emulates a Cortex-M3 microcontroller on the Unicorn engine, with its own model of time,
 * exceptions and peripherals around it. run_until starts the engine, and the hook on_code runs
 * before each instruction: it brings the device models up to date when one is due, enters pending
 * exceptions and counts instructions and cycles. Register accesses arrive through mmio_read and
 * mmio_write and are passed to the model that covers the address. cycles_ is the clock that all of
 * this shares, and next_due_ is the cycle at which the models must next be looked at. Busy waits
 * on status registers are recognised and jumped over by skip_spin between two engine runs. The
 * first stop, a CPU fault or something not modelled, fixes status_ and the report, and no later
 * run gets past it.
 */
#include "machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "sim/world.h"

namespace emu {
namespace {

// Cortex-M3 exception timing: stacking and vector fetch, unstacking, and a tail chain
// that skips both.
constexpr std::uint64_t entry_cycles = 12;
constexpr std::uint64_t return_cycles = 12;
constexpr std::uint64_t tail_chain_cycles = 6;

constexpr std::uint8_t paint = 0xA5;  // SRAM fill for the stack peak
constexpr std::uint32_t xpsr_thumb = 1u << 24;
constexpr std::uint32_t xpsr_aligned = 1u << 9;  // the frame was padded to 8 bytes
constexpr std::uint32_t exc_return_handler = 0xFFFFFFF1;
constexpr std::uint32_t exc_return_thread = 0xFFFFFFF9;
constexpr std::uint32_t excp_exception_exit = 8;  // Unicorn's number for an EXC_RETURN branch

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

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Adds a byte to the line being received; true when it ends a line that is not empty (the
// line is then left for the caller to take and clear).
bool line_ends(std::string& line, std::uint8_t byte) {
  // With "\r\n" the CR ends the line and the caller clears it, so the LF finds an empty line and
  // reports nothing.
  if (byte == '\r' || byte == '\n') return !line.empty();
  // Bytes past 4096 are dropped until the line ends, so output without line ends cannot grow the
  // string without limit.
  if (line.size() < 4096) line.push_back(static_cast<char>(byte));
  return false;
}

// The hooks are plain functions because Unicorn is a C library; user is the Machine given to
// uc_hook_add.
void hook_code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Machine*>(user)->on_code(static_cast<std::uint32_t>(address));
}
void hook_interrupt(uc_engine*, std::uint32_t number, void* user) {
  static_cast<Machine*>(user)->on_interrupt(number);
}
bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                  void* user) {
  return static_cast<Machine*>(user)->on_invalid(type, address, size, value);
}

// Unicorn passes an offset within the mapped range, so the region's base is added to get the full
// address that decode expects.
std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  return r->machine->mmio_read(r->base + static_cast<std::uint32_t>(offset), size);
}
void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                   void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  r->machine->mmio_write(r->base + static_cast<std::uint32_t>(offset), size, value);
}

}  // namespace

// ---- Device ------------------------------------------------------------------------------

void Device::unmodelled(const std::string& why) { m_.stop_unmodelled(why); }

// Stops the run when a bit outside implemented is set: value 0x13 with implemented 0x03 reports
// bits 0x00000010.
void Device::check_bits(std::uint32_t value, std::uint32_t implemented) {
  if ((value & ~implemented) != 0) {
    unmodelled("bits " + hex(value & ~implemented) + " are not modelled");
  }
}

// ---- set-up -------------------------------------------------------------------------------

Machine::Machine(const Image& image, const BoardConfig& config)
    : config_(config), flash_(flash_size, 0xFF), sram_(sram_size, paint) {
  // Each segment must fit its memory. The whole mem_size is zeroed first and the stored bytes are
  // copied over it, so a segment with more memory than bytes gets a zeroed tail instead of the
  // 0xFF or paint fill.
  for (const Segment& s : image.segments) {
    std::vector<std::uint8_t>& mem = s.address >= sram_base ? sram_ : flash_;
    const std::uint32_t base = s.address >= sram_base ? sram_base : flash_base;
    std::fill_n(mem.begin() + (s.address - base), s.mem_size, 0);
    std::copy(s.bytes.begin(), s.bytes.end(), mem.begin() + (s.address - base));
    // A segment may be stored in flash and run in SRAM, so the run address counts here.
    // static_end_ becomes the highest end of static data, where stack_peak starts its search.
    if (s.run_address >= sram_base && s.run_address < sram_base + sram_size) {
      static_end_ = std::max(static_end_, s.run_address + s.mem_size);
    }
  }

  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) !=
      UC_ERR_OK) {
    throw std::runtime_error("cannot open the Unicorn CPU engine");
  }
  // The chain of ok stops at the first call that fails, and one throw at the end covers them all.
  bool ok = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3) == UC_ERR_OK;
  // Flash at its address and aliased at 0 (booting from flash); SRAM; the models.
  ok = ok && uc_mem_map_ptr(uc_, flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC,
                            flash_.data()) == UC_ERR_OK;
  // Both mappings point at the bytes of flash_, so the two addresses show the same content, and
  // fetch16 and read_word see what the core sees. The vectors must not be resized while the engine
  // is open, or it would hold dangling pointers.
  ok = ok &&
       uc_mem_map_ptr(uc_, 0, flash_size, UC_PROT_READ | UC_PROT_EXEC, flash_.data()) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc_, sram_base, sram_size, UC_PROT_ALL, sram_.data()) == UC_ERR_OK;

  // These two are kept out of map_, because decode gives them windows of 0x1000 bytes while
  // entries of map_ get 0x400.
  scs_ = devices_.emplace_back(make_scs(*this)).get();
  dwt_ = devices_.emplace_back(make_dwt(*this)).get();
  // devices_ owns the models; map_ only pairs a base address with a plain pointer into it.
  const auto add = [&](std::uint32_t base, std::unique_ptr<Device> d) {
    map_.emplace_back(base, devices_.emplace_back(std::move(d)).get());
  };
  add(0x4002'1000, make_rcc(*this, config.hse_fails));
  add(0x4002'2000, make_flash_interface(*this));
  add(0x4001'0000, make_afio(*this));
  add(0x4001'0800, make_gpio(*this, "GPIOA", 0));
  add(0x4001'0C00, make_gpio(*this, "GPIOB", 1));
  add(0x4001'1000, make_gpio(*this, "GPIOC", 2));
  add(0x4001'1400, make_gpio(*this, "GPIOD", 3));
  add(0x4001'1800, make_gpio(*this, "GPIOE", 4));
  add(0x4001'3800, make_usart(*this, "USART1", irq_usart1, true, 115200, true, config.rx_flood));
  add(0x4000'4400, make_usart(*this, "USART2", irq_usart2, false, 9600, false, 0));
  add(0x4000'5800, make_i2c(*this, "I2C2", irq_i2c2_ev, irq_i2c2_er));

  const std::array<std::pair<std::uint32_t, std::uint32_t>, 3> mmio{
      {{peripheral_base, peripheral_size}, {scs_base, 0x1000}, {dwt_base, 0x1000}}};
  // The engine keeps the address of each region for its callbacks, so they live in a member array
  // and not in a local.
  for (std::size_t i = 0; i < mmio.size(); ++i) {
    const auto [base, size] = mmio[i];
    MmioRegion& r = regions_[i];
    r = {this, base};
    ok = ok && uc_mmio_map(uc_, base, size, mmio_read_cb, &r, mmio_write_cb, &r) == UC_ERR_OK;
  }
  // A begin address of 1 above an end address of 0 is Unicorn's way to hook the whole address
  // space.
  ok = ok && uc_hook_add(uc_, &hooks_[0], UC_HOOK_CODE, reinterpret_cast<void*>(hook_code), this, 1,
                         0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hooks_[1], UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt),
                         this, 1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hooks_[2], UC_HOOK_MEM_INVALID,
                         reinterpret_cast<void*>(hook_invalid), this, 1, 0) == UC_ERR_OK;
  if (!ok) throw std::runtime_error("cannot set up the emulated core");

  console_lines_ = std::make_unique<sim::ConsoleLines>(events());
  // reset_core comes after the device resets because it clears the exception table, which drops
  // any request that a reset raised.
  for (auto& d : devices_) d->reset();
  reset_core();
}

Machine::~Machine() {
  if (uc_ != nullptr) uc_close(uc_);
}

// Loads SP and PC from the first two words of the vector table, read through the flash alias at 0,
// and clears the state of every exception from number 4 up.
void Machine::reset_core() {
  bool ok = true;
  initial_sp_ = read_word(0, ok);
  reset_pc_ = read_word(4, ok);
  std::uint32_t sp = initial_sp_ & ~3u;
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  // Bit 0 selects Thumb state in the engine. It is set even for an even vector, which is then
  // reported as a fault below, so run_until returns without running anything.
  std::uint32_t pc = reset_pc_ | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  for (int n = 4; n < exception_count; ++n) exc_[n] = Exception{};
  if ((reset_pc_ & 1) == 0) {
    stop_fault("reset vector " + hex(reset_pc_) + " is not a Thumb address");
  }
}

sim::EventLog* Machine::events() { return config_.world->events(); }

Device* Machine::device(const char* name) {
  for (auto& d : devices_) {
    if (std::strcmp(d->name(), name) == 0) return d.get();
  }
  return nullptr;
}

void Machine::set_clocked(const char* name, bool on) {
  // A name that no device has is ignored without a report.
  if (Device* d = device(name)) d->clocked = on;
}

void Machine::reset_device(const char* name) {
  if (Device* d = device(name)) d->reset();
}

// ---- time ---------------------------------------------------------------------------------

sim::Nanos Machine::ns_at(std::uint64_t cycle) const {
  // Time is a straight line from the point (seg_cycles_, seg_ns_) at the current sysclk, so cycle
  // must not lie before seg_cycles_. At 8 MHz, 8 cycles past that point are 1000 ns. The product
  // needs 128 bits: in 64 bits it would overflow after about 18 billion cycles.
  const unsigned __int128 elapsed = cycle - seg_cycles_;
  return seg_ns_ + static_cast<sim::Nanos>(elapsed * sim::ns_per_s / clocks_.sysclk);
}

std::uint64_t Machine::cycle_at(sim::Nanos t) const {
  // The inverse of ns_at, rounded up so that the returned cycle is never earlier than t. At 8 MHz,
  // 130 ns is 1.04 cycles and gives 2. A time at or before the segment start gives the segment
  // start.
  if (t == sim::forever) return never;
  if (t <= seg_ns_) return seg_cycles_;
  const unsigned __int128 ns = t - seg_ns_;
  return seg_cycles_ +
         static_cast<std::uint64_t>((ns * clocks_.sysclk + sim::ns_per_s - 1) / sim::ns_per_s);
}

void Machine::set_clocks(const Clocks& clocks) {
  if (clocks.sysclk != clocks_.sysclk) {
    // A new segment starts at the present moment, so that time already passed keeps the old rate.
    // This must come before clocks_ changes, and the time must be taken before seg_cycles_ moves.
    seg_ns_ = now_ns();
    seg_cycles_ = cycles_;
  }
  // The end of the run is fixed in time, not in cycles, so it is converted at the old rate and
  // back at the new one. A stop 8000 cycles ahead at 8 MHz is 1 ms, which becomes 72000 cycles at
  // 72 MHz.
  const sim::Nanos stop_ns = stop_cycle_ == never ? sim::forever : ns_at(stop_cycle_);
  clocks_ = clocks;
  stop_cycle_ = cycle_at(stop_ns);
  schedule(stop_cycle_);
}

// ---- memory -------------------------------------------------------------------------------

std::uint32_t Machine::fetch16(std::uint32_t address) const {
  // The subtractions are unsigned, so an address below a base wraps to a huge number and one
  // comparison checks both ends of the range. The limit is size - 1 because two bytes are read. An
  // address outside flash and SRAM reads as 0.
  const std::uint8_t* p = nullptr;
  if (address < flash_size - 1) {
    p = flash_.data() + address;
  } else if (address - flash_base < flash_size - 1) {
    p = flash_.data() + (address - flash_base);
  } else if (address - sram_base < sram_size - 1) {
    p = sram_.data() + (address - sram_base);
  } else {
    return 0;
  }
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}

std::uint32_t Machine::read_word(std::uint32_t address, bool& ok) const {
  const bool mapped = address < flash_size - 3 || address - flash_base < flash_size - 3 ||
                      address - sram_base < sram_size - 3;
  // ok is only ever cleared here, so a caller can set it once, read several words and test it at
  // the end.
  ok = ok && mapped;
  return mapped ? fetch16(address) | fetch16(address + 2) << 16 : 0;
}

bool Machine::write_word(std::uint32_t address, std::uint32_t value) {
  // Only SRAM can be written; the wrapped subtraction also rejects addresses below it. On false
  // nothing has been stored.
  if (address - sram_base > sram_size - 4) return false;
  std::memcpy(sram_.data() + (address - sram_base), &value, 4);
  return true;
}

// ---- interrupts ---------------------------------------------------------------------------

void Machine::set_irq_level(int irq, bool level) {
  // An interrupt that is already active only has its level recorded; the exception return in
  // on_interrupt looks at the level and pends it again. Dropping the level does not withdraw a
  // request that is already pending.
  Exception& e = exc_[irq_base + irq];
  e.level = level;
  if (level && !e.active && !e.pending) {
    e.pending = true;
    exc_check_ = true;
  }
}

// exc_check_ makes on_code look for an exception before the next instruction. Whatever can let an
// exception run has to set it, or the request would go unnoticed.
void Machine::pend(int exception) {
  exc_[exception].pending = true;
  exc_check_ = true;
}

// exc_check_ can stay as it is, since taking a request away never lets another one preempt.
void Machine::unpend(int exception) { exc_[exception].pending = false; }

void Machine::set_enabled_irq(int irq, bool on) {
  exc_[irq_base + irq].enabled = on;
  exc_check_ = true;
}

void Machine::set_priority(int exception, std::uint8_t value) {
  exc_[exception].priority = value & 0xF0;  // four priority bits are implemented
  exc_check_ = true;
}

int Machine::group(std::uint8_t priority) const {
  // The bits above prigroup form the group, which alone decides preemption; the rest only order
  // pending exceptions. With prigroup 4 the mask is 0xE0, so priorities 0x40 and 0x50 are both
  // group 0x40 and cannot preempt each other. With prigroup 7 the mask is 0 and nothing preempts a
  // running handler.
  const std::uint32_t mask = (0xFFu << (prigroup + 1)) & 0xFFu;
  return static_cast<int>(priority & mask);
}

int Machine::execution_priority(bool with_masks) const {
  // Lower numbers are more urgent, and 256 lies beyond every priority byte, so with no handler
  // active and no mask set any pending exception may run.
  int p = 256;
  for (int n : active_) p = std::min(p, group(exc_[n].priority));
  if (with_masks) {
    std::uint32_t primask = 0, basepri = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
    uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &basepri);
    // A BASEPRI of 0 means no masking, not priority 0, so it must be left out of the minimum.
    if ((basepri & 0xF0) != 0) p = std::min(p, group(static_cast<std::uint8_t>(basepri & 0xF0)));
    // Priority 0 blocks everything best_pending can return, because an exception needs a group
    // below the current priority and no group is below 0.
    if ((primask & 1) != 0) p = std::min(p, 0);
  }
  return p;
}

// Returns 0 when nothing can be taken, with group_out at 256 so that it loses every comparison.
// Exceptions below irq_base need no enable bit here.
int Machine::best_pending(int& group_out) const {
  int best = 0;
  int best_priority = std::numeric_limits<int>::max();
  for (int n = 4; n < exception_count; ++n) {
    const Exception& e = exc_[n];
    if (!e.pending || (n >= irq_base && !e.enabled)) continue;
    // The priority byte orders by group priority, then subpriority; a tie goes to the lower
    // exception number.
    if (e.priority < best_priority) {
      best_priority = e.priority;
      best = n;
    }
  }
  group_out = best == 0 ? 256 : group(exc_[best].priority);
  return best;
}

int Machine::vect_pending() const {
  int g = 0;
  return best_pending(g);
}

void Machine::note(ExceptionEvent::Kind kind, int number) {
  const sim::Nanos t = now_ns();
  if (config_.on_exception) config_.on_exception({kind, number, t});
  // Exits reach the callback but are left out of the event log.
  if (kind != ExceptionEvent::Kind::exit && events() != nullptr) {
    events()->record(t, "exception", "\"n\":" + std::to_string(number));
  }
}

bool Machine::try_exception(std::uint32_t address) {
  // Two priorities are compared because two outcomes differ. If the active handlers alone block
  // the exception, the check is switched off until something sets it again. If only a mask blocks
  // it, exc_check_ stays set, because the program changes PRIMASK and BASEPRI by an instruction
  // that calls nothing here.
  int g = 0;
  const int n = best_pending(g);
  if (n == 0 || g >= execution_priority(false)) {
    exc_check_ = false;  // nothing can preempt until pending, enables or priorities change
    return false;
  }
  if (g >= execution_priority(true)) return false;         // masked: PRIMASK or BASEPRI may change
  if (address > it_lo_ && address < it_hi_) return false;  // never inside an IT block
  enter(n, address, false);
  return true;
}

// Stacks the interrupted state, unless this is a tail chain, and points PC at the handler.
// return_pc goes unused in a tail chain because the frame already on the stack holds the address.
// A bad stack or vector stops the run with the exception still pending.
void Machine::enter(int exception, std::uint32_t return_pc, bool tail_chain) {
  forget_spin();
  bool ok = true;
  if (!tail_chain) {
    Regs r;
    read_regs(r);
    std::uint32_t sp = r[13];
    // The stacked word holds the flags from the top five bits, the Thumb bit and the number of the
    // interrupted exception.
    std::uint32_t xpsr =
        (r[15] & 0xF800'0000u) | xpsr_thumb | static_cast<std::uint32_t>(vect_active());
    if ((sp & 4) != 0) xpsr |= xpsr_aligned;
    // With SP at 0x20001004, bit 2 sets xpsr_aligned, and 0x20000FE4 is rounded down to
    // 0x20000FE0. The return adds 32 and then 4, which gives 0x20001004 again.
    sp = (sp - 32) & ~7u;
    const std::array<std::uint32_t, 8> frame{r[0], r[1], r[2], r[3], r[12], r[14], return_pc, xpsr};
    for (std::size_t i = 0; i < frame.size(); ++i) ok = ok && write_word(sp + 4 * i, frame[i]);
    if (!ok) {
      stop_fault("stacking for exception " + std::to_string(exception) + " at SP " + hex(sp) +
                 " left SRAM");
      return;
    }
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    // active_ does not hold the new exception yet, so it still tells whether thread code or
    // another handler was interrupted.
    std::uint32_t lr = active_.empty() ? exc_return_thread : exc_return_handler;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    cycles_ += entry_cycles;
  } else {
    cycles_ += tail_chain_cycles;
  }
  const std::uint32_t handler = read_word(vtor + 4 * static_cast<std::uint32_t>(exception), ok);
  if (!ok || (handler & 1) == 0) {
    cfsr |= 1u << 17;  // INVSTATE
    stop_fault("vector of exception " + std::to_string(exception) + " is " + hex(handler) +
               ", not a Thumb address");
    return;
  }
  // active_ is a stack with the running handler at its back; on_interrupt takes it off when the
  // handler returns.
  exc_[exception].pending = false;
  exc_[exception].active = true;
  active_.push_back(exception);
  std::uint32_t pc = handler | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  // The remembered IT block belongs to the code just left, and its range must not hold back
  // exceptions in the handler.
  it_lo_ = it_hi_ = 0;
  note(tail_chain ? ExceptionEvent::Kind::tail_chain : ExceptionEvent::Kind::entry, exception);
}

// Called when the core raises an exception of its own. The one kind that continues is a branch to
// an EXC_RETURN value, which ends a handler; the others stop the run with a fault report.
void Machine::on_interrupt(std::uint32_t number) {
  std::uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  // A loop iteration on trial that raises any exception does not count as coming back, and the
  // trial must leave the fault state alone.
  if (probe_.active) {
    probe_.back = false;
    uc_emu_stop(uc_);
    return;
  }
  if (number != excp_exception_exit || pc < 0xFFFFFFE0u) {
    std::string what;
    switch (number) {
      case 1:
        what = "undefined instruction";
        cfsr |= 1u << 16;
        break;
      case 2:
        what = "SVC instruction (supervisor calls are not modelled)";
        break;
      case 3:
        what = "instruction fetch fault";
        cfsr |= 1u << 0;
        break;
      case 4:
        what = "data access fault";
        cfsr |= 1u << 8;
        break;
      case 7:
        what = "breakpoint instruction";
        break;
      case 18:
        what = "invalid state (Thumb bit clear)";
        cfsr |= 1u << 17;
        break;
      default:
        what = "CPU exception " + std::to_string(number);
        break;
    }
    hfsr |= 1u << 30;  // FORCED
    stop_fault(what);
    return;
  }
  // The constants are odd, so bit 0 is set before comparing: a PC of 0xFFFFFFF8 is treated as
  // 0xFFFFFFF9.
  const std::uint32_t exc_return = pc | 1;
  const bool to_thread = exc_return == exc_return_thread;
  // The return must match the nesting: to thread mode with exactly one handler active, to handler
  // mode with more than one. With two active, 0xFFFFFFF9 would skip the outer handler, so it is a
  // fault.
  if (active_.empty() || (exc_return != exc_return_thread && exc_return != exc_return_handler) ||
      to_thread != (active_.size() == 1)) {
    cfsr |= 1u << 18;  // INVPC
    hfsr |= 1u << 30;
    stop_fault("exception return with EXC_RETURN " + hex(exc_return) + " in the wrong state");
    return;
  }
  const int done = active_.back();
  active_.pop_back();
  exc_[done].active = false;
  if (exc_[done].level) exc_[done].pending = true;  // a line still asserted pends again
  note(ExceptionEvent::Kind::exit, done);
  forget_spin();
  exc_check_ = true;

  // Tail chain: a pending exception that may run now is entered on the same frame.
  int g = 0;
  // done is already off active_, so the comparison is with the code being returned to, this time
  // including the masks.
  const int next = best_pending(g);
  if (next != 0 && g < execution_priority(true)) {
    // The finished handler may have used LR for something else, so the next one gets the same
    // EXC_RETURN value to leave by.
    std::uint32_t lr = exc_return;
    uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
    enter(next, 0, true);
    return;
  }
  // All registers are read first because write_regs writes the full set; those not in the frame go
  // back with the values they have.
  Regs r;
  read_regs(r);
  std::uint32_t sp = r[13];
  bool ok = true;
  std::array<std::uint32_t, 8> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = read_word(sp + 4 * static_cast<std::uint32_t>(i), ok);
  }
  // read_word also accepts flash, so the second test requires the whole 32-byte frame to be in
  // SRAM.
  if (!ok || sp - sram_base > sram_size - 32) {
    stop_fault("unstacking from SP " + hex(sp) + " left SRAM");
    return;
  }
  sp += 32 + ((frame[7] & xpsr_aligned) != 0 ? 4 : 0);
  r[0] = frame[0];
  r[1] = frame[1];
  r[2] = frame[2];
  r[3] = frame[3];
  r[12] = frame[4];
  r[13] = sp;
  r[14] = frame[5];
  // Only the flags are taken from the stacked word; the exception number lives in active_.
  r[15] = frame[7] & 0xF800'0000u;
  write_regs(r);
  std::uint32_t ret = frame[6] | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &ret);
  cycles_ += return_cycles;
}

// ---- the instruction hook -----------------------------------------------------------------

void Machine::service() {
  // All models are advanced before any is asked for its next event, so next_due_ reflects the
  // state they end in. It never lies beyond stop_cycle_, which is how on_code notices the end of
  // the run.
  for (auto& d : devices_) d->advance(cycles_);
  next_due_ = stop_cycle_;
  for (auto& d : devices_) next_due_ = std::min(next_due_, d->next_event());
  if (cycles_ >= stop_cycle_) stopping_ = true;
}

// The order of the steps matters. Devices are advanced first because they may pend an interrupt,
// which is then taken before this instruction. An instruction at which the hook stops or enters an
// exception is not counted, since it has not run yet.
void Machine::on_code(std::uint32_t address) {
  // During a trial iteration only the path is followed: devices stand still, no exception is
  // entered and instructions_ is untouched.
  if (probe_.active) {
    // The first call is for the start of the iteration itself, so only a later arrival at spin_.pc
    // means the loop has closed.
    if (probe_.insns > 0 && address == spin_.pc) {
      probe_.back = true;
      uc_emu_stop(uc_);
      return;
    }
    // Leaving the address range seen while tracking, or running longer than an iteration did,
    // counts as leaving the loop.
    if (address < spin_.lo || address > spin_.hi || probe_.insns > spin_.insns_per_iter) {
      probe_.back = false;
      uc_emu_stop(uc_);
      return;
    }
    ++probe_.insns;
    // Cycles still advance, so that a counter read within the iteration gives the value it would
    // have at that point.
    ++cycles_;
    return;
  }
  if (status_ != Status::running) {
    uc_emu_stop(uc_);
    return;
  }
  if (cycles_ >= next_due_) {
    service();
    if (stopping_) {
      uc_emu_stop(uc_);
      return;
    }
  }
  if (exc_check_ && try_exception(address)) return;
  // The engine is stopped first because skip_spin starts it again for its trials; run_until calls
  // skip_spin once uc_emu_start has returned.
  if (spin_.armed && address == spin_.pc) {
    spin_stop_ = true;
    uc_emu_stop(uc_);
    return;
  }
  // Spin detection and the reports use pc_ as the address of the current instruction.
  pc_ = address;
  // LR at the entry holds the return address, with the Thumb bit cleared so that it compares with
  // address. The call is over when that address is reached, so nested calls and interrupt handlers
  // in between are included in the figures.
  if (address == watch_.entry && !watch_.inside) {
    watch_.inside = true;
    uc_reg_read(uc_, UC_ARM_REG_LR, &watch_.ret);
    watch_.ret &= ~1u;
    watch_.insns0 = instructions_;
    watch_.cycles0 = cycles_;
  } else if (watch_.inside && address == watch_.ret) {
    watch_.inside = false;
    ++watch_.stats.calls;
    watch_.stats.instructions += instructions_ - watch_.insns0;
    watch_.stats.cycles += cycles_ - watch_.cycles0;
  }
  ++instructions_;
  // Every instruction costs one cycle here; exception entry and return, sleep and skipped loops
  // add theirs separately.
  ++cycles_;
  if (spin_.tracking) {
    // A tracked read that does not come round again within 64 instructions is not treated as a
    // busy wait.
    if (++spin_.insns > 64) {
      forget_spin();
    } else {
      spin_.lo = std::min(spin_.lo, address);
      spin_.hi = std::max(spin_.hi, address);
    }
  }
  const std::uint32_t insn = fetch16(address);
  if ((insn & 0xFF00) == 0xBF00 && (insn & 0xF) != 0) {
    // IT: the block covers the next 1 to 4 instructions.
    const int count = 4 - __builtin_ctz(insn & 0xF);
    std::uint32_t end = address + 2;
    // A first halfword whose top five bits are 0x1D or more starts a 32-bit instruction: 0xF000 >>
    // 11 is 0x1E, so it takes 4 bytes. An IT at 0x100 over two 16-bit instructions ends at 0x106.
    for (int i = 0; i < count; ++i) end += (fetch16(end) >> 11) >= 0x1D ? 4 : 2;
    it_lo_ = address;
    it_hi_ = end;
  } else if (insn == 0xBF30 || insn == 0xBF20) {
    sleep(address);  // WFI, WFE
  }
}

// Moves time from one scheduled event to the next until one of them pends something. PC then goes
// past the instruction, and on_code enters the exception at the next one unless a mask holds it
// back.
void Machine::sleep(std::uint32_t address) {
  // Until an exception could preempt (PRIMASK does not keep the core asleep).
  for (;;) {
    int g = 0;
    if (best_pending(g) != 0 && g < execution_priority(false)) break;
    // Nothing is due before the run ends, so time goes straight to the end. The instruction is
    // taken out of the count because PC is put back on it and the next run executes it again.
    if (next_due_ >= stop_cycle_) {
      cycles_ = std::max(cycles_, stop_cycle_);
      --instructions_;
      service();
      std::uint32_t pc = address | 1;  // asleep on the WFI when the run ends
      uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
      uc_emu_stop(uc_);
      return;
    }
    cycles_ = std::max(cycles_, next_due_);
    service();
    // A model may have stopped the run while it advanced.
    if (status_ != Status::running) return;
  }
  std::uint32_t pc = (address + 2) | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
}

// ---- spinning -----------------------------------------------------------------------------

void Machine::read_regs(Regs& regs) const {
  // Slots 0 to 12 are R0 to R12, 13 is SP, 14 is LR and 15 holds the flags, not PC, which has to
  // be read and written separately.
  std::array<void*, spin_regs> ptrs;
  for (int i = 0; i < spin_regs; ++i) ptrs[i] = &regs[i];
  int ids[spin_regs];
  std::copy(read_reg_ids.begin(), read_reg_ids.end(), ids);
  uc_reg_read_batch(uc_, ids, ptrs.data(), spin_regs);
}

void Machine::write_regs(const Regs& regs) {
  std::array<void*, spin_regs> ptrs;
  // The batch call takes pointers that are not const, so it gets a copy.
  Regs copy = regs;
  for (int i = 0; i < spin_regs; ++i) ptrs[i] = &copy[i];
  int ids[spin_regs];
  std::copy(write_reg_ids.begin(), write_reg_ids.end(), ids);
  uc_reg_write_batch(uc_, ids, ptrs.data(), spin_regs);
}

void Machine::snapshot_stack(std::uint32_t sp, std::array<std::uint8_t, stack_window>& out) const {
  const std::uint32_t from = sp - 32;
  // The whole window is copied at once when it lies in SRAM. Otherwise it is gathered byte by
  // byte, with 0 for bytes outside, so a strange SP cannot cause a read outside sram_.
  if (from - sram_base <= sram_size - stack_window) {
    std::memcpy(out.data(), sram_.data() + (from - sram_base), stack_window);
    return;
  }
  for (int i = 0; i < stack_window; ++i) {
    const std::uint32_t a = from + static_cast<std::uint32_t>(i);
    out[i] = a - sram_base < sram_size ? sram_[a - sram_base] : 0;
  }
}

// A read of a status register or counter. The same instruction reading the same register
// again and again, with only such reads in between and the registers moving by the same step
// each time, is a busy wait that may be skipped up to the next scheduled event.
void Machine::spin_read(std::uint32_t key) {
  if (probe_.active) return;
  // Other status reads inside the loop (a wait bounded by the cycle counter reads both)
  // belong to the iteration that the first read tracked.
  if (spin_.tracking && (spin_.key != key || spin_.pc != pc_)) return;
  if (!spin_.tracking) {
    forget_spin();
    spin_.tracking = true;
    spin_.insns = 0;
    spin_.key = key;
    spin_.pc = spin_.lo = spin_.hi = pc_;
    spin_.last_cycle = cycles_;
    if (known_.valid && known_.pc == pc_ && known_.key == key) {
      // Back in the loop skipped last: its step is known; the skip checks it again.
      spin_.period = known_.period;
      spin_.insns_per_iter = known_.insns_per_iter;
      spin_.lo = known_.lo;
      spin_.hi = known_.hi;
      read_regs(spin_.regs[2]);
      // The previous sample is made up as the present one minus the known step, so that skip_spin
      // gets that step from its usual subtraction. With seen at 3 and armed set, the loop is tried
      // the next time round instead of after three samples.
      for (int i = 0; i < spin_regs; ++i) spin_.regs[1][i] = spin_.regs[2][i] - known_.step[i];
      spin_.seen = 3;
      spin_.armed = true;
      return;
    }
    read_regs(spin_.regs[0]);
    snapshot_stack(spin_.regs[0][13], spin_.stack[0]);
    spin_.seen = 1;
    return;
  }
  const std::uint64_t period = cycles_ - spin_.last_cycle;
  // The first return only sets the period and the instruction count; from the second on both must
  // repeat exactly, or the code is doing something else between the reads.
  if (spin_.seen >= 2 && (period != spin_.period || spin_.insns != spin_.insns_per_iter)) {
    forget_spin();
    return;
  }
  spin_.period = period;
  spin_.insns_per_iter = spin_.insns;
  spin_.insns = 0;
  spin_.last_cycle = cycles_;
  const int slot = std::min(spin_.seen, 2);
  // Only the last three samples are kept, so the oldest moves out and the new one goes into slot
  // 2.
  if (spin_.seen >= 3) {
    spin_.regs[0] = spin_.regs[1];
    spin_.regs[1] = spin_.regs[2];
    spin_.stack[0] = spin_.stack[1];
    spin_.stack[1] = spin_.stack[2];
  }
  read_regs(spin_.regs[slot]);
  snapshot_stack(spin_.regs[slot][13], spin_.stack[slot]);
  ++spin_.seen;
  if (spin_.seen < 3) return;
  // Three samples give two steps to compare. A register going 5, 6, 7 passes and 5, 6, 8 does not;
  // the subtraction wraps, so a counter passing zero still passes. The stack window must not
  // change at all, since the skip advances registers only.
  bool linear = spin_.stack[0] == spin_.stack[1] && spin_.stack[1] == spin_.stack[2];
  for (int i = 0; i < spin_regs && linear; ++i) {
    linear = spin_.regs[2][i] - spin_.regs[1][i] == spin_.regs[1][i] - spin_.regs[0][i];
  }
  // SP and the flags must stand still, not just move evenly, and the period is later a divisor. If
  // the test fails, tracking goes on and the next sample is tried.
  linear = linear && spin_.regs[2][13] == spin_.regs[1][13] &&
           spin_.regs[2][15] == spin_.regs[1][15] && spin_.period > 0;
  spin_.armed = linear;
}

// Runs iteration k for real, from the registers and the cycle it would start with, and returns
// true if it comes back to the start with every register moved by one step. It leaves registers,
// PC and cycles_ changed, so the caller must set them afterwards.
bool Machine::probe(const Regs& base, const Regs& step, std::uint64_t start, std::uint64_t k) {
  Regs r;
  for (int i = 0; i < spin_regs; ++i) r[i] = base[i] + static_cast<std::uint32_t>(k) * step[i];
  write_regs(r);
  cycles_ = start + k * spin_.period;
  probe_ = Probe{true, 0, false};
  uc_emu_start(uc_, spin_.pc | 1, 0xFFFFFFFF, 0, 0);
  probe_.active = false;
  // back is true only when on_code saw the loop close; a write, an exception or an invalid access
  // ends the trial with it false.
  if (!probe_.back) return false;
  Regs after;
  read_regs(after);
  for (int i = 0; i < spin_regs; ++i) {
    if (after[i] != r[i] + step[i]) return false;
  }
  return true;
}

// Moves the machine to the start of the iteration in which the busy wait ends, or to the last
// whole one before the next event. If the checks fail, nothing has changed and the loop runs on
// normally.
void Machine::skip_spin() {
  Spin spin = spin_;
  // Tracking is cleared before the early returns. If spin_ stayed armed, on_code would stop at the
  // same instruction again and the run would make no progress.
  forget_spin();
  Regs now;
  read_regs(now);
  Regs step;
  known_.valid = false;
  for (int i = 0; i < spin_regs; ++i) {
    step[i] = spin.regs[2][i] - spin.regs[1][i];
    // The engine stopped one iteration after the last sample, so every register must be exactly
    // one step further on.
    if (now[i] != spin.regs[2][i] + step[i]) return;  // not where the loop would be
  }
  const std::uint64_t start = cycles_;
  const std::uint64_t limit = std::min(next_due_, stop_cycle_);
  if (limit <= start || (limit - start) / spin.period < 4) return;
  // One iteration is held back so that the last one tried still ends by the limit. With 1000
  // cycles left and a period of 7, 142 fit and k_max is 141, which starts at 987 and ends at 994.
  const std::uint64_t k_max = (limit - start) / spin.period - 1;
  // probe and on_code read the loop's address, range and period from spin_, so it is put back for
  // the trials.
  spin_ = spin;
  const std::uint64_t insns0 = instructions_;
  // Iteration k runs from state now + k * step. Find the first that leaves the loop.
  std::uint64_t j = k_max;
  // If the last iteration stays in the loop, the earlier ones are taken to stay as well, since no
  // device event falls within this span.
  if (!probe(now, step, start, k_max)) {
    std::uint64_t lo = 0, hi = k_max;  // the iteration at hi leaves; lo is the first unknown
    // The search relies on the loop leaving in every iteration after the first that leaves. With
    // k_max 141 and an exit at 100, it tries 70, 106, 88, 97, 102, 100 and 99 and ends with hi at
    // 100.
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (probe(now, step, start, mid)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    j = hi;
  }
  forget_spin();
  known_ =
      KnownLoop{true, spin.pc, spin.key, spin.period, spin.insns_per_iter, spin.lo, spin.hi, step};
  // The state is that before iteration j, which then runs normally, so the exit and its effects
  // come from the real instructions and not from the trials.
  Regs r;
  for (int i = 0; i < spin_regs; ++i) r[i] = now[i] + static_cast<std::uint32_t>(j) * step[i];
  write_regs(r);
  std::uint32_t pc = spin.pc | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  cycles_ = start + j * spin.period;
  // Skipped iterations count as executed, so the totals match a run without skipping.
  instructions_ = insns0 + j * spin.insns_per_iter;
}

// ---- memory-mapped registers --------------------------------------------------------------

Device* Machine::decode(std::uint32_t address, std::uint32_t& offset) {
  // Unsigned wrap makes this one comparison a full range check. offset is set only when a device
  // is returned.
  if (address - scs_base < 0x1000) {
    offset = address - scs_base;
    return scs_;
  }
  if (address - dwt_base < 0x1000) {
    offset = address - dwt_base;
    return dwt_;
  }
  for (const auto& [base, d] : map_) {
    if (address - base < 0x400) {
      offset = address - base;
      return d;
    }
  }
  return nullptr;
}

std::string Machine::where() const {
  char text[160];
  // Narrow accesses are named after the 32-bit register that contains them.
  const char* reg =
      access_.device != nullptr ? access_.device->register_name(access_.offset & ~3u) : "";
  if (access_.write) {
    std::snprintf(text, sizeof text, "%u-byte write of 0x%08X to 0x%08X (%s %s) at PC 0x%08X",
                  access_.size, access_.value, access_.address,
                  access_.device != nullptr ? access_.device->name() : "no model", reg, pc_);
  } else {
    std::snprintf(text, sizeof text, "%u-byte read of 0x%08X (%s %s) at PC 0x%08X", access_.size,
                  access_.address, access_.device != nullptr ? access_.device->name() : "no model",
                  reg, pc_);
  }
  return text;
}

std::uint64_t Machine::mmio_read(std::uint32_t address, unsigned size) {
  // Filled in before any check, so that a stop at any later point can describe this access through
  // where.
  access_ = Access{address, 0, size, false, nullptr, 0};
  std::uint32_t offset = 0;
  Device* d = decode(address, offset);
  access_.device = d;
  access_.offset = offset;
  if (d == nullptr) {
    stop_unmodelled("no model covers this address");
    return 0;
  }
  if (!d->clocked) {
    stop_unmodelled("the peripheral's clock is off");
    return 0;
  }
  if (d->pure_read(offset & ~3u)) {
    spin_read(address);
  } else if (!probe_.active) {
    // A read that is not pure ends the tracking, but a trial still needs spin_ and must keep it.
    forget_spin();
  }
  const std::uint32_t word = d->read(offset & ~3u);
  // Models work in whole words, and the bytes asked for are cut out: a 1-byte read at offset 5
  // reads the word at 4, shifts it right by 8 and keeps 0xFF.
  const unsigned shift = (offset & 3u) * 8;
  const std::uint64_t mask = size >= 4 ? 0xFFFF'FFFFull : (1ull << (size * 8)) - 1;
  return (word >> shift) & mask;
}

void Machine::mmio_write(std::uint32_t address, unsigned size, std::uint64_t value) {
  access_ = Access{address, static_cast<std::uint32_t>(value), size, true, nullptr, 0};
  // A loop that writes to a register cannot be skipped, so the trial fails before the write
  // reaches a model.
  if (probe_.active) {
    probe_.back = false;
    uc_emu_stop(uc_);
    return;
  }
  forget_spin();
  std::uint32_t offset = 0;
  Device* d = decode(address, offset);
  access_.device = d;
  access_.offset = offset;
  if (d == nullptr) {
    stop_unmodelled("no model covers this address");
    return;
  }
  if (!d->clocked) {
    stop_unmodelled("the peripheral's clock is off");
    return;
  }
  std::uint32_t word = static_cast<std::uint32_t>(value);
  if (size < 4) {
    const unsigned shift = (offset & 3u) * 8;
    if (d->narrow_writes(offset & ~3u)) {
      // The other bytes keep the register's present value: a byte written at offset 6 has a shift
      // of 16 and replaces only 0x00FF0000.
      const std::uint32_t mask = ((1u << (size * 8)) - 1) << shift;
      word = (d->read(offset & ~3u) & ~mask) | ((word << shift) & mask);
    } else if (size == 2 && shift == 0) {
      word &= 0xFFFF;  // the upper half of these registers is reserved
    } else {
      stop_unmodelled("byte writes to this register are not modelled");
      return;
    }
  }
  d->write(offset & ~3u, word);
}

// Returning false tells Unicorn that the access was not resolved, so the engine ends with an
// error. run_until tests status_ before that error, and the report made here stands.
bool Machine::on_invalid(uc_mem_type type, std::uint64_t address, int size, std::int64_t value) {
  if (probe_.active) return false;
  const auto a = static_cast<std::uint32_t>(address);
  access_ = Access{a,
                   static_cast<std::uint32_t>(value),
                   static_cast<unsigned>(size),
                   type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT,
                   nullptr,
                   0};
  switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      cfsr |= 1u << 0;  // IACCVIOL
      hfsr |= 1u << 30;
      stop_fault("instruction fetch from " + hex(a) + ", where there is no code");
      break;
    case UC_MEM_WRITE_PROT:
      stop_unmodelled("flash is not writable");
      break;
    default:
      stop_unmodelled("no model covers this address");
      break;
  }
  return false;
}

// ---- outputs and stops --------------------------------------------------------------------

void Machine::usart_byte(bool console, std::uint8_t byte, std::uint64_t at_cycle) {
  const sim::Nanos t = ns_at(at_cycle);
  if (console) {
    // The callback gets every byte as it comes, line ends included; lines are assembled
    // separately.
    if (config_.usart1) config_.usart1(byte);
    console_lines_->feed(t, byte);
    if (line_ends(line_, byte)) {
      // The finished line is kept because a fault report quotes the last console output.
      last_line_ = line_;
      line_.clear();
    }
    return;
  }
  if (line_ends(line2_, byte)) {
    if (config_.usart2_line) config_.usart2_line(line2_);
    if (events() != nullptr) events()->record(t, "usart2", "\"text\":" + sim::json_string(line2_));
    line2_.clear();
  }
}

void Machine::warn(const std::string& line) {
  if (config_.warning) config_.warning(line);
  if (events() != nullptr)
    events()->record(now_ns(), "warning", "\"text\":" + sim::json_string(line));
}

void Machine::stop_unmodelled(const std::string& what) {
  // The first stop wins: later ones, often consequences of it, must not replace the report.
  if (status_ != Status::running) return;
  status_ = Status::unmodelled;
  report_ = where() + ": " + what;
  uc_emu_stop(uc_);
}

void Machine::stop_fault(const std::string& what) {
  if (status_ != Status::running) return;
  status_ = Status::fault;
  std::uint32_t pc = 0, lr = 0, sp = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  uc_reg_read(uc_, UC_ARM_REG_LR, &lr);
  uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
  // After an exception return or a jump to 0, PC says nothing about where the program was, so the
  // last instruction that ran is given instead.
  if (pc >= 0xFFFFFFE0u || pc == 0) pc = pc_;
  char text[200];
  std::snprintf(text, sizeof text, "\nPC 0x%08X LR 0x%08X SP 0x%08X CFSR 0x%08X HFSR 0x%08X", pc,
                lr, sp, cfsr, hfsr);
  // An unfinished line is newer than the last complete one, so it is preferred.
  const std::string& last = !line_.empty() ? line_ : last_line_;
  report_ = "CPU fault: " + what + text + "\nlast console line: " + sim::json_string(last);
  uc_emu_stop(uc_);
}

// ---- running ------------------------------------------------------------------------------

Status Machine::run_until(sim::Nanos t) {
  stop_cycle_ = cycle_at(t);
  stopping_ = false;
  next_due_ = 0;  // look at every model first
  while (status_ == Status::running && cycles_ < stop_cycle_) {
    std::uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    spin_stop_ = false;
    stopping_ = false;
    const uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 0);
    // A stop made by a hook can also surface as an engine error, so the status is looked at first.
    if (status_ != Status::running) break;
    if (err == UC_ERR_INSN_INVALID) {
      cfsr |= 1u << 16;  // UNDEFINSTR
      hfsr |= 1u << 30;
      stop_fault("undefined instruction");
      break;
    }
    if (err != UC_ERR_OK) {
      hfsr |= 1u << 30;
      stop_fault(std::string("core stopped: ") + uc_strerror(err));
      break;
    }
    if (spin_stop_) skip_spin();
  }
  // The last instruction can reach the stop cycle without another hook call, so the models are
  // brought up to the present here.
  if (status_ == Status::running && cycles_ >= stop_cycle_) service();
  return status_;
}

// Measures how far the stack ever reached by finding the lowest byte above the static data that no
// longer holds the paint value. With the top at 0x20005000 and the first changed byte at
// 0x20004F00 the peak is 256. Deepest bytes that were written as 0xA5 are not noticed.
std::uint32_t Machine::stack_peak() const {
  const std::uint32_t top = initial_sp_;
  // Without a stack top above the static data and within SRAM there is nothing to measure.
  if (top <= static_end_ || top - sram_base > sram_size) return 0;
  std::uint32_t a = static_end_;
  while (a < top && sram_[a - sram_base] == paint) ++a;
  return top - a;
}

void Machine::finish() {
  const sim::Nanos t = now_ns();
  // Flushed before the summary is recorded, so that a console line still unfinished comes ahead of
  // it in the log.
  console_lines_->flush(t);
  if (events() != nullptr) {
    events()->record(t, "summary",
                     "\"instructions\":" + std::to_string(instructions_) +
                         ",\"cycles\":" + std::to_string(cycles_) +
                         ",\"stack_peak\":" + std::to_string(stack_peak()));
  }
}

// ---- Board --------------------------------------------------------------------------------

Board::Board(const Image& image, const BoardConfig& config)
    : m_(std::make_unique<Machine>(image, config)) {}
// Defined here because deleting through the unique_ptr needs the complete Machine type.
Board::~Board() = default;
Status Board::run_until(sim::Nanos t) { return m_->run_until(t); }
sim::Nanos Board::now() const { return m_->now_ns(); }
std::uint64_t Board::instructions() const { return m_->instructions(); }
std::uint64_t Board::cycles() const { return m_->cycle(); }
std::uint32_t Board::stack_peak() const { return m_->stack_peak(); }
const std::string& Board::report() const { return m_->report(); }
const std::string& Board::last_console_line() const { return m_->last_console_line(); }
void Board::watch_function(std::uint32_t address) { m_->watch(address); }
const FunctionStats& Board::function_stats() const { return m_->function_stats(); }
void Board::finish() { m_->finish(); }

}  // namespace emu
