// The emulated board's core: set-up, time, memory, the instruction hook and the run loop,
// outputs and stops. The exception model, the busy-wait skipping and the address decoding
// have units of their own.
#include "core/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "devices/rom_loader.h"
#include "sim/world.h"

namespace emu {
namespace {

constexpr std::uint8_t paint = 0xA5;  // SRAM fill for the stack peak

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

// Adds a byte to the line being received; true when it ends a line that is not empty (the
// line is then left for the caller to take and clear).
bool line_ends(std::string& line, std::uint8_t byte) {
  if (byte == '\r' || byte == '\n') return !line.empty();
  if (line.size() < 4096) line.push_back(static_cast<char>(byte));
  return false;
}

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

std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  return r->machine->mmio_read(r->base + static_cast<std::uint32_t>(offset), size);
}
void hook_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                 void* user) {
  static_cast<Machine*>(user)->on_access(type, static_cast<std::uint32_t>(address),
                                         static_cast<unsigned>(size), value);
}
void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                   void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  r->machine->mmio_write(r->base + static_cast<std::uint32_t>(offset), size, value);
}

}  // namespace

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// ---- set-up -------------------------------------------------------------------------------

Machine::Machine(const Image& image, const BoardConfig& config)
    : config_(config),
      flash_(flash_size, 0xFF),
      sram_(sram_size, paint),
      sysmem_(make_system_memory()),
      loader_(config.boot == Boot::go || config.boot == Boot::loader) {
  if (!config.flash.empty()) {
    if (config.flash.size() != flash_size) {
      throw std::invalid_argument("flash contents of " + std::to_string(config.flash.size()) +
                                  " bytes; the chip has " + std::to_string(flash_size));
    }
    flash_ = config.flash;
  }
  // The pages the image's file bytes go to are erased first, as a flash tool does.
  for (const Segment& s : image.segments) {
    if (s.bytes.empty() || s.address - flash_base >= flash_size) continue;
    const std::uint32_t first = (s.address - flash_base) / flash_page_size;
    const std::uint64_t end = std::uint64_t{s.address - flash_base} + s.bytes.size();
    const auto last = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((end - 1) / flash_page_size, flash_pages - 1));
    std::fill(flash_.begin() + std::ptrdiff_t{first} * flash_page_size,
              flash_.begin() + (std::ptrdiff_t{last} + 1) * flash_page_size, 0xFF);
  }
  // Flash holds the file's bytes of each segment at its load address and is erased (0xFF)
  // elsewhere; the part of a segment past its file size is zero at its run address only.
  for (const Segment& s : image.segments) {
    const auto file_size = static_cast<std::uint32_t>(s.bytes.size());
    const std::uint32_t zeros = s.mem_size > file_size ? s.mem_size - file_size : 0;
    std::uint8_t* load = file_size == 0 ? nullptr : memory_at(s.address, file_size);
    std::uint8_t* tail = zeros == 0 || std::uint64_t{s.run_address} + file_size > 0xFFFF'FFFFu
                             ? nullptr
                             : memory_at(s.run_address + file_size, zeros);
    if ((file_size != 0 && load == nullptr) || (zeros != 0 && tail == nullptr)) {
      throw std::invalid_argument("segment at " + hex(s.address) + " lies outside flash and SRAM");
    }
    if (load != nullptr) std::copy(s.bytes.begin(), s.bytes.end(), load);
    if (tail != nullptr) std::fill_n(tail, zeros, 0);
    if (s.run_address >= sram_base && s.run_address < sram_base + sram_size) {
      static_end_ = std::max(static_end_, s.run_address + s.mem_size);
    }
  }

  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) !=
      UC_ERR_OK) {
    throw std::runtime_error("cannot open the Unicorn CPU engine");
  }
  bool ok = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3) == UC_ERR_OK;
  // Flash at its address; at 0 flash (booting from flash) or system memory (after the boot
  // loader's Go, BOOT0 high), whose code is not modelled: it is read, never executed.
  ok = ok && uc_mem_map_ptr(uc_, flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC,
                            flash_.data()) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc_, system_memory_base, system_memory_size, UC_PROT_READ,
                            sysmem_.data()) == UC_ERR_OK;
  if (loader_) {
    ok =
        ok && uc_mem_map_ptr(uc_, 0, system_memory_size, UC_PROT_READ, sysmem_.data()) == UC_ERR_OK;
  } else {
    ok = ok && uc_mem_map_ptr(uc_, 0, flash_size, UC_PROT_READ | UC_PROT_EXEC, flash_.data()) ==
                   UC_ERR_OK;
  }
  ok = ok && uc_mem_map_ptr(uc_, sram_base, sram_size, UC_PROT_ALL, sram_.data()) == UC_ERR_OK;

  scs_ = devices_.emplace_back(make_scs(*this)).get();
  dwt_ = devices_.emplace_back(make_dwt(*this)).get();
  const auto add = [&](std::uint32_t base, std::unique_ptr<Device> d) {
    Device* device = devices_.emplace_back(std::move(d)).get();
    map_.emplace_back(base, device);
    if (const std::uint32_t slot = (base - peripheral_base) / 0x400; slot < block_slots) {
      blocks_[slot] = device;
    }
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
  add(dbgmcu_base, make_dbgmcu(*this));

  const auto& mmio = register_windows;
  for (std::size_t i = 0; i < mmio.size(); ++i) {
    const auto [base, size] = mmio[i];
    MmioRegion& r = regions_[i];
    r = {this, base};
    ok = ok && uc_mmio_map(uc_, base, size, mmio_read_cb, &r, mmio_write_cb, &r) == UC_ERR_OK;
  }
  ok = ok && uc_hook_add(uc_, hooks_.data(), UC_HOOK_CODE, reinterpret_cast<void*>(hook_code), this,
                         1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hooks_[1], UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt),
                         this, 1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hooks_[2], UC_HOOK_MEM_INVALID,
                         reinterpret_cast<void*>(hook_invalid), this, 1, 0) == UC_ERR_OK;
  // The size of each access to a register block as the instruction made it, before the
  // engine splits an unaligned one.
  for (std::size_t i = 0; i < mmio.size(); ++i) {
    const auto [base, size] = mmio[i];
    ok = ok && uc_hook_add(uc_, &access_hooks_[i], UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                           reinterpret_cast<void*>(hook_access), this, base,
                           std::uint64_t{base} + size - 1) == UC_ERR_OK;
  }
  if (!ok) throw std::runtime_error("cannot set up the emulated core");

  console_lines_ = std::make_unique<sim::ConsoleLines>(events());
  for (auto& d : devices_) d->reset();
  if (config.boot == Boot::loader) {
    rom_ = std::make_unique<RomLoader>(*this);
  } else {
    reset_core();
    leave(config.left);
  }
}

Machine::~Machine() {
  if (uc_ != nullptr) uc_close(uc_);
}

void Machine::reset_core() {
  // Booting from flash the core takes the vector table at 0; the boot loader's Go takes the
  // stack pointer and reset vector from the image's address in flash and leaves VTOR at 0.
  const std::uint32_t table = loader_ ? boot_table_ : 0;
  bool ok = true;
  initial_sp_ = read_word(table, ok);
  reset_pc_ = read_word(table + 4, ok);
  std::uint32_t sp = initial_sp_ & ~3u;
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  std::uint32_t pc = reset_pc_ | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  // No IT block goes on across a reset (the core may have stood inside one).
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  xpsr &= ~psr_it_bits;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  core_in_block_ = false;
  for (int n = 4; n < exception_count; ++n) {
    exc_[n] = Exception{};
    set_pending(n, false);
  }
  if (reset_pc_ == 0xFFFF'FFFF) {
    stop_fault("reset vector at " + hex(table + 4) +
               " is 0xFFFFFFFF, erased flash: no image starts at " + hex(table) +
               " (the core locks up)");
  } else if ((reset_pc_ & 1) == 0) {
    cfsr |= 1u << 17;  // INVSTATE
    hfsr |= 1u << 30;  // FORCED
    stop_fault("reset vector " + hex(reset_pc_) + " is not a Thumb address (INVSTATE)");
  }
}

bool Machine::in_system_memory(std::uint32_t address) const {
  return (loader_ && address < system_memory_size) ||
         address - system_memory_base < system_memory_size;
}

sim::EventLog* Machine::events() const { return config_.world->events(); }

Device* Machine::device(const char* name) {
  for (auto& d : devices_) {
    if (std::strcmp(d->name(), name) == 0) return d.get();
  }
  return nullptr;
}

void Machine::set_clocked(const char* name, bool on) {
  if (Device* d = device(name)) d->clocked = on;
}

void Machine::reset_device(const char* name) {
  if (Device* d = device(name)) d->reset();
}

void Machine::reset_devices() {
  for (auto& d : devices_) d->reset();
}

// ---- time ---------------------------------------------------------------------------------

sim::Nanos Machine::ns_at(std::uint64_t cycle) const {
  const unsigned __int128 elapsed = cycle - seg_cycles_;
  return seg_ns_ + static_cast<sim::Nanos>(elapsed * sim::ns_per_s / clocks_.sysclk);
}

std::uint64_t Machine::cycle_at(sim::Nanos t) const {
  if (t == sim::forever) return never;
  if (t <= seg_ns_) return seg_cycles_;
  const unsigned __int128 ns = t - seg_ns_;
  return seg_cycles_ +
         static_cast<std::uint64_t>((ns * clocks_.sysclk + sim::ns_per_s - 1) / sim::ns_per_s);
}

void Machine::set_clocks(const Clocks& clocks) {
  if (clocks.sysclk != clocks_.sysclk) {
    seg_ns_ = now_ns();
    seg_cycles_ = cycles_;
  }
  const sim::Nanos stop_ns = stop_cycle_ == never ? sim::forever : ns_at(stop_cycle_);
  clocks_ = clocks;
  stop_cycle_ = cycle_at(stop_ns);
  schedule(stop_cycle_);
}

// ---- memory -------------------------------------------------------------------------------

std::uint8_t* Machine::memory_at(std::uint32_t address, std::uint32_t size) {
  if (address - flash_base <= flash_size && size <= flash_size - (address - flash_base)) {
    return flash_.data() + (address - flash_base);
  }
  if (address - sram_base <= sram_size && size <= sram_size - (address - sram_base)) {
    return sram_.data() + (address - sram_base);
  }
  return nullptr;
}

const std::uint8_t* Machine::readable(std::uint32_t address, std::uint32_t size) const {
  if (address - flash_base <= flash_size - size) return flash_.data() + (address - flash_base);
  if (address - sram_base <= sram_size - size) return sram_.data() + (address - sram_base);
  if (address - system_memory_base <= system_memory_size - size) {
    return sysmem_.data() + (address - system_memory_base);
  }
  if (loader_) {
    if (address <= system_memory_size - size) return sysmem_.data() + address;
  } else if (address <= flash_size - size) {
    return flash_.data() + address;
  }
  return nullptr;
}

std::uint32_t Machine::fetch16(std::uint32_t address) const {
  const std::uint8_t* p = readable(address, 2);
  return p == nullptr ? 0 : static_cast<std::uint32_t>(p[0] | p[1] << 8);
}

std::uint32_t Machine::read_word(std::uint32_t address, bool& ok) const {
  const std::uint8_t* p = readable(address, 4);
  ok = ok && p != nullptr;
  return p == nullptr ? 0
                      : static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                                   static_cast<std::uint32_t>(p[3]) << 24);
}

bool Machine::write_word(std::uint32_t address, std::uint32_t value) {
  if (address - sram_base > sram_size - 4) return false;
  std::memcpy(sram_.data() + (address - sram_base), &value, 4);
  return true;
}

// ---- registers ----------------------------------------------------------------------------

void Machine::read_regs(Regs& regs) const {
  std::array<void*, core_reg_count> ptrs;
  for (int i = 0; i < core_reg_count; ++i) ptrs[i] = &regs[i];
  int ids[core_reg_count];
  std::copy(read_reg_ids.begin(), read_reg_ids.end(), ids);
  uc_reg_read_batch(uc_, ids, ptrs.data(), core_reg_count);
}

void Machine::write_regs(const Regs& regs) {
  std::array<void*, core_reg_count> ptrs;
  Regs copy = regs;
  for (int i = 0; i < core_reg_count; ++i) ptrs[i] = &copy[i];
  int ids[core_reg_count];
  std::copy(write_reg_ids.begin(), write_reg_ids.end(), ids);
  uc_reg_write_batch(uc_, ids, ptrs.data(), core_reg_count);
  // The IT state (the interpreter may stop inside a block) goes in through XPSR, the only view
  // that writes it.
  core_in_block_ = (regs[reg_psr] & psr_it_bits) != 0;
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  if ((xpsr & psr_it_bits) != (regs[reg_psr] & psr_it_bits)) {
    xpsr = (xpsr & ~psr_it_bits) | (regs[reg_psr] & psr_it_bits);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  }
}

void Machine::core_regs(Regs& regs) const {
  Skipper::InterpretedRegs* interpreted = skipper_.interpreted();
  if (interpreted != nullptr) {
    regs = interpreted->regs;
  } else {
    read_regs(regs);
  }
}

void Machine::set_core_regs(const Regs& regs) {
  Skipper::InterpretedRegs* interpreted = skipper_.interpreted();
  if (interpreted == nullptr) return write_regs(regs);
  // Only the flags of the status register are written, as through APSR.
  const std::uint32_t rest = interpreted->regs[reg_psr] & ~psr_flags;
  interpreted->regs = regs;
  interpreted->regs[reg_psr] = rest | (regs[reg_psr] & psr_flags);
}

std::uint32_t Machine::core_pc() const {
  Skipper::InterpretedRegs* interpreted = skipper_.interpreted();
  if (interpreted != nullptr) return interpreted->pc;
  std::uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  return pc;
}

void Machine::set_core_pc(std::uint32_t pc) {
  Skipper::InterpretedRegs* interpreted = skipper_.interpreted();
  if (interpreted != nullptr) {
    interpreted->pc = pc & ~1u;
    return;
  }
  pc |= 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
}

void Machine::read_masks(std::uint32_t& primask, std::uint32_t& basepri) const {
  uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
  uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &basepri);
}

// ---- the instruction hook -----------------------------------------------------------------

void Machine::service() {
  for (auto& d : devices_) d->advance(cycles_);
  next_due_ = stop_cycle_;
  for (auto& d : devices_) next_due_ = std::min(next_due_, d->next_event());
  if (cycles_ >= stop_cycle_) stopping_ = true;
}

// ---- repetitions of the devices -------------------------------------------------------------

std::uint64_t Machine::repeats_until(std::uint64_t length) const {
  std::uint64_t limit = stop_cycle_;
  for (const auto& d : devices_) limit = std::min(limit, d->repeats_until(length));
  return limit;
}

std::uint64_t Machine::repeat_unit(std::uint64_t most) const {
  std::uint64_t unit = 1;
  for (const auto& d : devices_) {
    // Most devices repeat with every cycle, or with a unit the others have: the least common
    // multiple is then the unit as it is, found without its division.
    const std::uint64_t u = d->repeat_unit();
    if (u == 0 || (u != 1 && unit % u != 0)) unit = std::lcm(unit, u);
    if (unit > most) return unit;
  }
  return unit;
}

void Machine::mark_devices() {
  for (const auto& d : devices_) d->mark();
}

bool Machine::devices_as_marked() {
  for (const auto& d : devices_) {
    if (!d->as_marked()) return false;
  }
  return true;
}

void Machine::repeated(std::uint64_t cycles, std::uint64_t instructions) {
  for (const auto& d : devices_) d->repeat(cycles);
  cycles_ += cycles;
  instructions_ += instructions;
  skipped_ += instructions;
  repeated_ += instructions;
  next_due_ = stop_cycle_;
  for (const auto& d : devices_) next_due_ = std::min(next_due_, d->next_event());
}

void Machine::on_code(std::uint32_t address) {
  if (status_ != Status::running) {
    uc_emu_stop(uc_);
    return;
  }
  if (cycles_ >= next_due_) {
    service();
    // The engine stops exactly only outside IT blocks (inside one it runs the rest of the
    // block without this hook). Blocks a stop may fall in are run by the interpreter
    // (block_may_stop); in one it left to the engine the run ends after the block.
    if (stopping_ && !in_it_block(address)) {
      uc_emu_stop(uc_);
      return;
    }
  }
  const std::uint32_t skip = dbg_.skip;
  if (dbg_armed_ && debug_stop(address)) {
    uc_emu_stop(uc_);
    return;
  }
  if (exc_check_ && try_exception(address)) return;
  if (skipper_.at_head(address) && !in_it_block(address) && skipper_.spin_head(nullptr)) {
    dbg_.skip = skip;   // the instruction has not run: a breakpoint on it is still passed over
    spin_stop_ = true;  // a busy wait, to be proved and skipped
    uc_emu_stop(uc_);
    return;
  }
  const std::uint32_t insn = fetch16(address);
  const bool it = thumb::is_it(insn);
  if (it && address != it_declined_ && block_may_stop(address)) {
    dbg_.skip = skip;
    it_stop_ = true;  // the block goes to the interpreter, from its IT instruction
    uc_emu_stop(uc_);
    return;
  }
  pc_ = address;
  if (address == profiler_.entry && !profiler_.inside) {
    profiler_.inside = true;
    uc_reg_read(uc_, UC_ARM_REG_LR, &profiler_.ret);
    profiler_.ret &= ~1u;
    profiler_.insns0 = instructions_;
    profiler_.cycles0 = cycles_;
  } else if (profiler_.inside && address == profiler_.ret) {
    profiler_.inside = false;
    ++profiler_.stats.calls;
    profiler_.stats.instructions += instructions_ - profiler_.insns0;
    profiler_.stats.cycles += cycles_ - profiler_.cycles0;
  }
  ++instructions_;
  ++cycles_;
  skipper_.count_instruction();
  if (it) {
    it_declined_ = 1;  // once past it, the next time it is looked at again
    it_block(address, insn);
  } else if (thumb::is_sleep(insn)) {
    sleep(address);  // WFI, WFE
  }
}

bool Machine::block_may_stop(std::uint32_t address) const {
  // The IT instruction and at most four more run from this cycle on; they take at most
  // eighteen bytes.
  if (cycles_ + 5 >= stop_cycle_ || dbg_.steps >= 0 || !dbg_.watchpoints.empty() ||
      dbg_.event.kind != DebugEvent::Kind::none) {
    return true;
  }
  return std::any_of(dbg_.breakpoints.begin(), dbg_.breakpoints.end(),
                     [address](std::uint32_t b) { return b - address - 1 < 18; });
}

void Machine::it_block(std::uint32_t address, std::uint32_t insn) {
  // The block covers the next 1 to 4 instructions.
  const int count = thumb::it_length(insn);
  std::uint32_t end = address + 2;
  for (int i = 0; i < count; ++i) end += thumb::size(fetch16(end));
  it_lo_ = address;
  it_hi_ = end;
}

void Machine::sleep(std::uint32_t address) {
  // Until an exception could preempt (PRIMASK does not keep the core asleep). The events due
  // at the run's end are served before it ends: one of them may wake the core at that cycle,
  // as it would in a run that goes on.
  for (;;) {
    if (cycles_ >= next_due_) {
      service();
      if (status_ != Status::running) return;
    }
    int g = 0;
    if (best_pending(g) != 0 && g < execution_priority(false)) break;
    if (cycles_ >= stop_cycle_) {
      --instructions_;
      std::uint32_t pc = address | 1;  // asleep on the WFI when the run ends
      uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
      uc_emu_stop(uc_);
      return;
    }
    cycles_ = std::max(cycles_, std::min(next_due_, stop_cycle_));
  }
  std::uint32_t pc = (address + 2) | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
}

// ---- outputs and stops --------------------------------------------------------------------

void Machine::usart_byte(bool console, std::uint8_t byte, std::uint64_t at_cycle) {
  const sim::Nanos t = ns_at(at_cycle);
  if (console) {
    if (config_.usart1) config_.usart1(byte);
    console_lines_->feed(t, byte);
    if (line_ends(line_, byte)) {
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

void Machine::warn(const std::string& line) const {
  if (config_.warning) config_.warning(line);
  if (events() != nullptr)
    events()->record(now_ns(), "warning", "\"text\":" + sim::json_string(line));
}

void Machine::stop_finding(const std::string& what) {
  if (status_ != Status::running) return;
  status_ = Status::finding;
  if (peeking_) return;  // debug_peek puts the state back: no report to write
  report_ = where() + ": " + what;
  uc_emu_stop(uc_);
}

void Machine::stop_fetch(std::uint32_t address, const std::string& what) {
  if (status_ != Status::running) return;
  status_ = Status::finding;
  report_ =
      "instruction fetch from " + hex(address) + " (system memory) at PC " + hex(pc_) + ": " + what;
  uc_emu_stop(uc_);
}

void Machine::stop_fault(const std::string& what) {
  if (status_ != Status::running) return;
  status_ = Status::fault;
  Regs r;
  core_regs(r);
  std::uint32_t pc = core_pc();
  const std::uint32_t lr = r[14], sp = r[13];
  if (pc >= 0xFFFFFFE0u || pc == 0) pc = pc_;
  char text[200];
  std::snprintf(text, sizeof text, "\nPC 0x%08X LR 0x%08X SP 0x%08X CFSR 0x%08X HFSR 0x%08X", pc,
                lr, sp, cfsr, hfsr);
  const std::string& last = !line_.empty() ? line_ : last_line_;
  report_ = "CPU fault: " + what + text + "\nlast console line: " + sim::json_string(last);
  uc_emu_stop(uc_);
}

// ---- running ------------------------------------------------------------------------------

Status Machine::run_until(sim::Nanos t) {
  stop_cycle_ = cycle_at(t);
  if (rom_ != nullptr && (run_rom() != Status::running || rom_ != nullptr)) return status_;
  stopping_ = false;
  it_stop_ = false;  // a run that starts at an IT instruction looks at it afresh
  next_due_ = 0;     // look at every model first
  while (status_ == Status::running && cycles_ < stop_cycle_ &&
         dbg_.event.kind == DebugEvent::Kind::none) {
    std::uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (it_stop_ || core_in_block_) {
      // At an IT instruction whose block a stop may fall in, or inside a block: the
      // interpreter runs the block, unless it does not know its next instruction.
      it_stop_ = false;
      if (skipper_.run_it_block()) continue;
      it_declined_ = pc & ~1u;
    }
    core_in_block_ = false;
    spin_stop_ = false;
    stopping_ = false;
    const uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 0);
    if (status_ != Status::running) break;
    if (err == UC_ERR_INSN_INVALID) {
      hfsr |= 1u << 30;  // FORCED
      std::uint32_t epsr = 0;
      uc_reg_read(uc_, UC_ARM_REG_EPSR, &epsr);
      if ((epsr & 1u << 24) == 0) {
        // A branch to an even address cleared the Thumb bit: the core cannot execute there.
        cfsr |= 1u << 17;  // INVSTATE
        stop_fault("invalid state: a branch to an even address cleared the Thumb bit (INVSTATE)");
      } else {
        cfsr |= 1u << 16;  // UNDEFINSTR
        stop_fault("undefined instruction");
      }
      break;
    }
    if (err != UC_ERR_OK) {
      hfsr |= 1u << 30;
      stop_fault(std::string("core stopped: ") + uc_strerror(err));
      break;
    }
    if (spin_stop_) skipper_.skip_spin();
  }
  if (status_ == Status::running && cycles_ >= stop_cycle_) service();
  return status_;
}

std::uint32_t Machine::stack_peak() const {
  const std::uint32_t top = initial_sp_;
  if (top <= static_end_ || top - sram_base > sram_size) return 0;
  std::uint32_t a = static_end_;
  while (a < top && sram_[a - sram_base] == paint) ++a;
  return top - a;
}

void Machine::finish() {
  const sim::Nanos t = now_ns();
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
Board::~Board() = default;
Status Board::run_until(sim::Nanos t) { return m_->run_until(t); }
sim::Nanos Board::now() const { return m_->now_ns(); }
std::uint64_t Board::instructions() const { return m_->instructions(); }
std::uint64_t Board::cycles() const { return m_->cycle(); }
std::uint64_t Board::skipped_instructions() const { return m_->skipped_instructions(); }
std::uint64_t Board::repeated_instructions() const { return m_->repeated_instructions(); }
std::uint32_t Board::stack_peak() const { return m_->stack_peak(); }
const std::string& Board::report() const { return m_->report(); }
const std::string& Board::last_console_line() const { return m_->last_console_line(); }
void Board::profile_function(std::uint32_t address) { m_->profile(address); }
const FunctionStats& Board::function_stats() const { return m_->function_stats(); }
void Board::finish() { m_->finish(); }
DebugAccess& Board::debug() {
  if (!debug_) debug_ = std::make_unique<DebugAccess>(*m_);
  return *debug_;
}
void Board::usart1_input(const std::uint8_t* bytes, std::size_t count, std::uint32_t baud) {
  m_->rx_line_baud = baud;
  m_->rx_line_input(bytes, count);
}
bool Board::waiting_for_input() const { return m_->rom_waiting(); }
std::size_t Board::usart1_pending() const { return m_->rx_line.size(); }
Status Board::run_until_waiting(sim::Nanos t) {
  m_->stop_when_waiting = true;
  const Status s = m_->run_until(t);
  m_->stop_when_waiting = false;
  return s;
}
bool Board::usart1_setting(std::uint32_t& baud, bool& parity) const {
  return m_->usart1_setting(baud, parity);
}
std::vector<std::uint8_t> Board::flash() const {
  return {m_->flash_bytes(), m_->flash_bytes() + flash_size};
}

}  // namespace emu
