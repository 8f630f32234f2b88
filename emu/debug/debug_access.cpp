// The debugger's access to the board: registers, memory without side effects, break- and
// watchpoints checked from the instruction hook, stepping, reset, and views of the
// peripherals and the I2C bus.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/machine.h"
#include "sim/world.h"

namespace emu {
namespace {

// Indexed by the debugger's register number, so the order must agree with constants such as pc,
// xpsr and primask that reg() and set_reg() compare against.
constexpr std::array<int, DebugAccess::register_count> reg_ids{
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,     UC_ARM_REG_R3,  UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,     UC_ARM_REG_R8,  UC_ARM_REG_R9,
    UC_ARM_REG_R10,     UC_ARM_REG_R11,       UC_ARM_REG_R12,    UC_ARM_REG_SP,  UC_ARM_REG_LR,
    UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_MSP,    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

constexpr std::uint32_t xpsr_thumb = 1u << 24;
constexpr std::size_t recent_transactions = 16;

void hook_watch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                void* user) {
  static_cast<Machine*>(user)->on_watch(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                        static_cast<unsigned>(size));
}

// Both ranges leave out their end, so neighbours do not overlap: 4 bytes at 0 and 4 bytes at 4
// give false. Neither sum may wrap past the top of the address space.
bool overlaps(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size) {
  return a < b + b_size && b < a + a_size;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- from the instruction and memory hooks ------------------------------------------------

bool Machine::debug_stop(std::uint32_t address) {
  if (dbg_.event.kind != DebugEvent::Kind::none) return true;  // a watched access just done
  // steps counts the instructions still to run, and -1 means no limit. After step() sets 1, the
  // first call lowers it to 0 and lets that instruction run; the second call finds 0 and stops
  // ahead of the next one. This test precedes the breakpoints, so a step that lands on a
  // breakpoint is reported as a step.
  if (dbg_.steps == 0) {
    dbg_.event.kind = DebugEvent::Kind::step;
    return true;
  }
  if (dbg_.steps > 0) --dbg_.steps;
  if (dbg_.steps >= 0) skipper_.forget_spin();  // one instruction, not a skipped loop
  // Going on from a breakpoint must not hit it again at once, so step() and resume() put the
  // current PC in skip. It serves for one instruction; afterwards it is 1, an odd value that no
  // instruction address equals.
  const bool skip = address == dbg_.skip;
  dbg_.skip = 1;
  if (!skip) {
    for (const std::uint32_t b : dbg_.breakpoints) {
      if (b == address) {
        dbg_.event.kind = DebugEvent::Kind::breakpoint;
        return true;
      }
    }
  }
  return false;
}

// Answers whether an access would hit a watchpoint and records nothing; on_watch makes the event.
bool Machine::debug_watches(std::uint32_t address, unsigned size, bool write) const {
  return std::any_of(dbg_.watchpoints.begin(), dbg_.watchpoints.end(), [&](const Watchpoint& w) {
    // An access watchpoint matches both directions. Otherwise the two truth values must agree, so
    // a read watchpoint matches when write is false.
    const bool kind_matches = w.kind == WatchKind::access || (w.kind == WatchKind::write) == write;
    return kind_matches && overlaps(address, size, w.address, w.size);
  });
}

void Machine::on_watch(bool write, std::uint32_t address, unsigned size) {
  // The first hit stands until take_event() collects it; later accesses do not overwrite it.
  if (dbg_.watchpoints.empty() || dbg_.event.kind != DebugEvent::Kind::none) return;
  for (const Watchpoint& w : dbg_.watchpoints) {
    const bool kind_matches = w.kind == WatchKind::access || (w.kind == WatchKind::write) == write;
    if (kind_matches && overlaps(address, size, w.address, w.size)) {
      // Reports the first watched byte that was touched: a 4-byte store at 0x20000000 against a
      // watchpoint at 0x20000002 gives 0x20000002.
      dbg_.event = {DebugEvent::Kind::watchpoint, w.kind, std::max(address, w.address)};
      // The access is already under way, so the stop is left to debug_stop, which returns true at
      // its next call because an event is pending.
      dbg_armed_ = true;
      return;
    }
  }
}

// Watchpoints are not counted here, since on_watch arms the flag itself on a hit. Call this after
// any change to the breakpoints, steps or event, or the flag goes stale.
void Machine::debug_rearm() {
  dbg_armed_ =
      !dbg_.breakpoints.empty() || dbg_.steps >= 0 || dbg_.event.kind != DebugEvent::Kind::none;
}

// The memory hooks, over SRAM only, come with the first watchpoint: until then the core takes
// its fast path for every load and store. Unicorn decides when it translates code whether a
// load or store calls the hooks, so code translated before is dropped once, then. They stay
// for the rest of the run (the callback returns at once without watchpoints): each drop of
// the translated code makes the engine translate it again into new space of its code buffer
// (a whole flush touches all of that buffer), so that a drop at every change of the
// watchpoints, as gdb makes around each stop, grew the memory without bound.
void Machine::debug_hooks() {
  if (dbg_.watchpoints.empty() || dbg_.hooked) return;
  // hooked becomes true only if both hooks were taken; add_watchpoint relies on that to withdraw
  // its entry.
  dbg_.hooked =
      uc_hook_add(uc_, &dbg_.write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_watch),
                  this, sram_base, sram_base + sram_size - 1) == UC_ERR_OK &&
      uc_hook_add(uc_, &dbg_.read_hook, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hook_watch), this,
                  sram_base, sram_base + sram_size - 1) == UC_ERR_OK;
  // Three ranges are dropped because code can run from the mapping at 0, from flash at its own
  // address and from SRAM.
  uc_ctl_remove_cache(uc_, std::uint64_t{0}, std::uint64_t{flash_size});
  uc_ctl_remove_cache(uc_, std::uint64_t{flash_base}, std::uint64_t{flash_base} + flash_size);
  uc_ctl_remove_cache(uc_, std::uint64_t{sram_base}, std::uint64_t{sram_base} + sram_size);
}

// Returns the whole word that contains the address, and callers pick out their bytes. No value
// means that no model covers the address or that the model refused the read.
std::optional<std::uint32_t> Machine::debug_peek(std::uint32_t address) {
  std::uint32_t offset = 0;
  Device* d = decode(address, offset);
  if (d == nullptr) return std::nullopt;
  if (!d->clocked) return 0;  // a peripheral without its clock reads as zero
  // A register the model does not have stops the run when the CPU reads it; for a debugger's
  // read it is only unreadable.
  const Status status = status_;
  const std::string report = report_;
  const Access access = access_;
  // Marks the read as the debugger's while the model's peek runs. The CPU's last access is put
  // back afterwards in either case, status and report just when the peek changed them.
  peeking_ = true;
  const std::uint32_t v = d->peek(offset & ~3u);
  peeking_ = false;
  access_ = access;
  if (status_ != status) {
    status_ = status;
    report_ = report;
    return std::nullopt;
  }
  return v;
}

// Returns nothing on success and the model's report on refusal. Status and report are restored so
// that a refused write does not end the run, but whatever the model changed before refusing stays
// changed. The offset goes to the model as it is, so it must be word-aligned.
std::optional<std::string> Machine::debug_poke(Device* d, std::uint32_t offset,
                                               std::uint32_t value) {
  const Status status = status_;
  const std::string report = report_;
  d->write(offset, value);
  if (status_ == status) return std::nullopt;
  std::string refused = report_;
  status_ = status;
  report_ = report;
  return refused;
}

std::uint32_t Machine::engine_reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Machine::set_engine_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }

bool Machine::read_mapped(std::uint32_t address, std::uint8_t* out, std::size_t size) const {
  return uc_mem_read(uc_, address, out, size) == UC_ERR_OK;
}

void Machine::drop_translated(std::uint64_t begin, std::uint64_t end) {
  uc_ctl_remove_cache(uc_, begin, end);
}

// Resets the models first, then the system state that the machine keeps itself, then the core. The
// debugger's own state in dbg_ is not cleared by these steps.
void Machine::debug_reset() {
  for (auto& d : devices_) d->reset();
  set_clocks(Clocks{});
  prigroup = 0;
  vtor = 0;
  cfsr = hfsr = 0;
  set_trcena(false);
  flash_latency = 0;
  active_.clear();
  it_lo_ = it_hi_ = 0;
  skipper_.forget_spin();
  const std::uint32_t zero = 0;
  // Zero unmasks the interrupts and, in CONTROL, selects privileged mode and the main stack, as
  // after a hardware reset.
  for (const int id : {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                       UC_ARM_REG_CONTROL, UC_ARM_REG_APSR}) {
    uc_reg_write(uc_, id, &zero);
  }
  // Needed after a stopped run: with any other status mmio_read returns 0 and mmio_write drops the
  // value.
  status_ = Status::running;
  report_.clear();
  reset_core();
  exc_check_ = true;
}

// ---- DebugAccess ----------------------------------------------------------------------------

DebugAccess::DebugAccess(Machine& m) : m_(m) { m_.world().bus().keep_recent(recent_transactions); }

std::uint32_t DebugAccess::reg(int n) const {
  if (n < 0 || n >= register_count) return 0;
  // The range check above guards this index; an unknown number reads as 0.
  std::uint32_t v = m_.engine_reg(reg_ids[n]);
  if (n == pc) v &= ~1u;
  // The core's own exception state is not Unicorn's: the active exception comes from the
  // machine, and the Thumb bit is always set.
  if (n == xpsr) v = (v & 0xF800'0000u) | xpsr_thumb | static_cast<std::uint32_t>(m_.vect_active());
  return v;
}

void DebugAccess::set_reg(int n, std::uint32_t value) {
  if (n < 0 || n >= register_count) return;
  // Bit 0 selects Thumb state when the PC is written to the engine; reg() hides it again.
  if (n == pc) value |= 1;
  // Of xPSR just the flags can be set. The Thumb bit and exception number that reg() reports are
  // made up there and are dropped here.
  if (n == xpsr) {
    value &= 0xF800'0000u;
    m_.set_engine_reg(UC_ARM_REG_APSR, value);
    return;
  }
  m_.set_engine_reg(reg_ids[n], value);
  // A changed mask can let a pending exception through, so the machine has to look again.
  if (n == primask || n == basepri || n == faultmask) m_.recheck_exceptions();
}

namespace {

bool in_register_window(std::uint32_t a) {
  return std::any_of(register_windows.begin(), register_windows.end(),
                     [a](const auto& w) { return a - w.first < w.second; });
}

std::string hex8(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

}  // namespace

// write() tests how these texts begin ("SRAM", "flash", "system memory") to choose its message, so
// a change of wording here changes what it does.
std::string DebugAccess::region(std::uint32_t a) const {
  if (a - sram_base < sram_size) return "SRAM";
  if (a - flash_base < flash_size) return "flash";
  // What lies at 0 depends on the boot mode, so this test and the flash one below both ask for it.
  if (m_.system_memory_at_zero() && a < system_memory_size)
    return "system memory (mapped at 0 by BOOT0)";
  if (a - system_memory_base < system_memory_size) return "system memory";  // in both boot modes
  if (!m_.system_memory_at_zero() && a < flash_size) return "flash (mapped at 0 by BOOT0)";
  if (in_register_window(a)) {
    std::uint32_t offset = 0;
    const Device* d = m_.decode(a, offset);
    return d == nullptr ? "a register no model covers" : std::string("a register of ") + d->name();
  }
  return "no memory";
}

// Returns how many bytes were read, which may be fewer than asked. The reason goes to why when a
// byte cannot be read, and is not set when the read ends at the top of the address space.
std::size_t DebugAccess::read(std::uint32_t address, std::uint8_t* out, std::size_t size,
                              std::string* why) {
  std::size_t done = 0;
  while (done < size) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(done);
    // From 0xFFFFFFFE, two bytes are tried and the third address wraps to 0, which ends the read.
    if (done != 0 && a == 0) break;  // past the top of the address space
    if (a - sram_base < sram_size) {
      const std::size_t n = std::min<std::size_t>(size - done, sram_size - (a - sram_base));
      std::memcpy(out + done, m_.sram_bytes() + (a - sram_base), n);
      done += n;
    } else if (in_register_window(a)) {
      const auto word = m_.debug_peek(a & ~3u);
      if (!word) {
        if (why != nullptr) *why = hex8(a) + " is " + region(a) + ": it cannot be read";
        break;
      }
      // Registers are little-endian: an address ending in 2 takes bits 16 to 23. The word is
      // peeked anew for each byte.
      out[done++] = static_cast<std::uint8_t>(*word >> (8 * (a & 3u)));
    } else {
      // Memory as the core maps it: what its loads see, in this boot mode. A page at a time,
      // then byte by byte up to where the mapping ends.
      const std::size_t page = std::min<std::size_t>(size - done, 0x1000 - (a & 0xFFFu));
      // A chunk ends at a 4 KB boundary at the latest: from an address ending in 0xFF0 it is 16
      // bytes at most. If the chunk fails, one byte is tried, so a mapping that ends inside it is
      // still read to its end.
      if (m_.read_mapped(a, out + done, page)) {
        done += page;
        continue;
      }
      if (!m_.read_mapped(a, out + done, 1)) {
        if (why != nullptr) *why = hex8(a) + " is " + region(a) + ": the core reads nothing there";
        break;
      }
      ++done;
    }
  }
  return done;
}

std::string DebugAccess::write(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  // Held in 64 bits so that a range reaching past the top of the address space does not wrap and
  // pass as a short one.
  const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
  const auto inside = [&](std::uint32_t base, std::uint32_t span) {
    // The end may equal the end of the region: with a span of 0x5000, 4 bytes at offset 0x4FFC fit
    // and 8 do not.
    return address - base < span && end - base <= span;
  };
  std::uint8_t* mem = nullptr;
  std::uint32_t base = 0;
  if (inside(sram_base, sram_size)) {
    mem = m_.sram_bytes();
    base = sram_base;
  } else if (inside(flash_base, flash_size)) {
    mem = m_.flash_bytes();
    base = flash_base;
  } else if (!m_.system_memory_at_zero() && inside(0, flash_size)) {
    // base stays 0 here, since the address is already the offset into flash.
    mem = m_.flash_bytes();  // flash as BOOT0 low maps it at 0
  }
  if (mem != nullptr) {
    std::memcpy(mem + (address - base), data, size);
    // Code translated from the old bytes is dropped, wherever the core sees them.
    m_.drop_translated(std::uint64_t{address}, end);
    // Flash can be seen at two addresses, so code translated from either has to go, whichever one
    // the debugger wrote through.
    if (mem == m_.flash_bytes()) {
      const std::uint64_t offset = address - base;
      m_.drop_translated(std::uint64_t{flash_base} + offset,
                         std::uint64_t{flash_base} + offset + size);
      if (!m_.system_memory_at_zero()) m_.drop_translated(offset, offset + size);
    }
    return "";
  }
  const std::string what = region(address);
  // The start lies in the region and inside() still failed, so the range must run past the end.
  if (what == "SRAM" || what.starts_with("flash")) {
    return std::to_string(size) + " bytes at " + hex8(address) + " run past the end of " + what;
  }
  if (what.starts_with("system memory")) {
    return hex8(address) + " is " + what + ", which is read-only (the ROM boot loader)";
  }
  if (!in_register_window(address)) return hex8(address) + " is " + what + ": nothing to write";
  // Registers: whole aligned words, each with the effect of a CPU write.
  if ((address & 3u) != 0 || size % 4 != 0) {
    return "registers take whole aligned words: " + std::to_string(size) + " bytes at " +
           hex8(address) + " are not";
  }
  // Words are written in ascending order and the first refusal ends the loop; those before it stay
  // written.
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t offset = 0;
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    Device* d = m_.decode(a, offset);
    if (d == nullptr) return hex8(a) + " is " + region(a) + ": nothing to write";
    if (!d->clocked) return hex8(a) + " is " + region(a) + ", whose clock is off: not written";
    std::uint32_t v = 0;
    // Copied because data need not be aligned for a 32-bit load.
    std::memcpy(&v, data + i, 4);
    if (const auto refused = m_.debug_poke(d, offset, v)) {
      return hex8(a) + ": the model of " + d->name() + " does not take " + hex8(v) + " (" +
             *refused + ")";
    }
  }
  return "";
}

std::string DebugAccess::add_breakpoint(std::uint32_t address) {
  // Thumb code addresses may carry bit 0, while debug_stop compares with plain instruction
  // addresses.
  address &= ~1u;
  auto& list = m_.debug_state().breakpoints;
  // Setting a breakpoint twice succeeds but keeps one entry, so a single removal clears it.
  if (std::find(list.begin(), list.end(), address) == list.end()) {
    if (list.size() >= max_breakpoints) {
      return "no breakpoint at " + hex8(address) + ": all " + std::to_string(max_breakpoints) +
             " the board takes are set; delete one first";
    }
    list.push_back(address);
  }
  m_.debug_rearm();
  return "";
}

std::string DebugAccess::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  auto& list = m_.debug_state().breakpoints;
  const auto it = std::find(list.begin(), list.end(), address);
  if (it == list.end()) return "no breakpoint is set at " + hex8(address);
  list.erase(it);
  m_.debug_rearm();
  return "";
}

std::string DebugAccess::add_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t size) {
  if (size == 0) return "a watchpoint needs a length above 0";
  const std::string range = std::to_string(size) + " bytes at " + hex8(address);
  if (address - sram_base >= sram_size) {
    return "no watchpoint on " + range + ": " + hex8(address) + " is " + region(address) +
           ", and the board watches SRAM only (" + hex8(sram_base) + " to " +
           hex8(sram_base + sram_size - 1) + ")";
  }
  // Compares with the room left after address, which the test above has shown to be inside SRAM,
  // so neither side can wrap.
  if (size > sram_size - (address - sram_base)) {
    return "no watchpoint on " + range + ": they run past the end of SRAM at " +
           hex8(sram_base + sram_size);
  }
  auto& list = m_.debug_state().watchpoints;
  if (list.size() >= max_watchpoints) {
    return "no watchpoint on " + range + ": all " + std::to_string(max_watchpoints) +
           " the board takes are set; delete one first";
  }
  // The entry goes in before debug_hooks, which does nothing while the list is empty, and comes
  // out again if the engine took no hooks.
  list.push_back({kind, address, size});
  m_.debug_hooks();
  if (!m_.debug_state().hooked) list.pop_back();
  m_.debug_rearm();
  return m_.debug_state().hooked
             ? ""
             : "no watchpoint on " + range + ": the CPU engine took no memory hook";
}

std::string DebugAccess::remove_watchpoint(WatchKind kind, std::uint32_t address,
                                           std::uint32_t size) {
  auto& list = m_.debug_state().watchpoints;
  const auto it = std::find_if(list.begin(), list.end(), [&](const Machine::Watchpoint& w) {
    // Kind, address and size must all match, and one call removes one entry. add_watchpoint allows
    // duplicates, so each needs its own removal.
    return w.kind == kind && w.address == address && w.size == size;
  });
  if (it == list.end()) {
    return "no such watchpoint is set on " + std::to_string(size) + " bytes at " + hex8(address);
  }
  list.erase(it);
  m_.debug_hooks();
  m_.debug_rearm();
  return "";
}

void DebugAccess::remove_all_points() {
  m_.debug_state().breakpoints.clear();
  m_.debug_state().watchpoints.clear();
  m_.debug_hooks();
  m_.debug_rearm();
}

// Lets one instruction run, even if a breakpoint sits on it. The run itself is left to the caller;
// this only sets what debug_stop will read.
void DebugAccess::step() {
  m_.debug_state().steps = 1;
  m_.debug_state().skip = reg(pc);
  m_.debug_rearm();
}

void DebugAccess::resume() {
  m_.debug_state().steps = -1;
  m_.debug_state().skip = reg(pc);
  m_.debug_rearm();
}

DebugEvent DebugAccess::take_event() {
  const DebugEvent e = m_.debug_state().event;
  m_.debug_state().event = DebugEvent{};
  // debug_stop leaves steps at 0 after a step, and would report another step at its next call if
  // this did not lift the limit.
  if (e.kind == DebugEvent::Kind::step) m_.debug_state().steps = -1;
  m_.debug_rearm();
  return e;
}

void DebugAccess::reset() { m_.debug_reset(); }

void DebugAccess::add_fault(const sim::FaultWindow& fault) { m_.world().bus().add_fault(fault); }

std::vector<std::string> DebugAccess::recent_bus() const {
  const sim::Bus& bus = m_.world().bus();
  std::vector<std::string> lines;
  for (const sim::Bus::Recent& r : bus.recent()) {
    char t[32];
    std::snprintf(t, sizeof t, "%.6f s ", static_cast<double>(r.t) / sim::ns_per_s);
    lines.push_back(t + r.json);
  }
  return lines;
}

std::vector<std::string> DebugAccess::peripheral_names() const {
  std::vector<std::string> names;
  names.reserve(m_.devices().size());
  for (const auto& d : m_.devices()) names.emplace_back(d->name());
  return names;
}

std::optional<std::vector<PeripheralRegister>> DebugAccess::peripheral(std::string_view name) {
  Device* device = nullptr;
  std::uint32_t base = 0;
  if (same_name(name, m_.scs()->name())) {
    device = m_.scs();
    base = scs_base;
  } else if (same_name(name, m_.dwt()->name())) {
    device = m_.dwt();
    base = dwt_base;
  }
  for (const auto& [b, d] : m_.device_map()) {
    // The null test keeps the first match, so the two system blocks found above take precedence
    // over the map.
    if (device == nullptr && same_name(name, d->name())) {
      device = d;
      base = b;
    }
  }
  if (device == nullptr) return std::nullopt;
  std::vector<PeripheralRegister> regs;
  for (const emu::Register& r : device->registers()) {
    // Unnamed words are left out; of an array, the first word. A register the model cannot
    // read (write-only, not modelled) is left out too.
    if (std::string_view(r.name) == "reserved") continue;
    // Going through debug_peek leaves the run's status alone, and a peripheral whose clock is off
    // lists its registers as 0.
    const auto v = m_.debug_peek(base + r.offset);
    if (v) regs.push_back({r.name, base + r.offset, *v});
  }
  return regs;
}

std::uint64_t DebugAccess::cycles() const { return m_.cycle(); }
std::uint64_t DebugAccess::instructions() const { return m_.instructions(); }
std::uint64_t DebugAccess::now_ns() const { return m_.now_ns(); }
std::uint32_t DebugAccess::sysclk() const { return m_.clocks().sysclk; }

}  // namespace emu
