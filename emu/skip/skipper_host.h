// What the skipper may do to the machine (skip/skipper.h): each a call of the machine's own,
// inline, so that the interpreter's loop around each instruction takes it in.
#pragma once

#include "core/machine.h"
#include "skip/skipper.h"

namespace emu {

inline std::uint64_t SkipperHost::cycle() const { return m_.cycle(); }
// Skipper::spin_read() compares this count with Spin::quiet_until, so the time a refused loop head
// is left alone is measured in instructions, not cycles.
inline std::uint64_t SkipperHost::instructions() const { return m_.instructions(); }
inline std::uint64_t SkipperHost::next_due() const { return m_.next_due(); }
inline std::uint64_t SkipperHost::stop_cycle() const { return m_.stop_cycle(); }
// The const covers only the wrapper's reference, not the machine behind it: this call and others
// like it change the machine even through the const SkipperHost& that Skipper::host() hands out.
inline void SkipperHost::service() const { m_.service(); }
inline bool SkipperHost::stopping() const { return m_.stopping(); }
inline bool SkipperHost::running() const { return m_.running(); }
inline bool SkipperHost::skip_busy_waits() const { return m_.skip_busy_waits(); }
// This is the machine's own count. Skipper::count_instruction() has the same name but counts the
// instructions since a loop's head, and drops the head after max_tracked of them.
inline void SkipperHost::count_instruction() const { m_.count_instruction(); }
inline void SkipperHost::uncount_instruction() const { m_.uncount_instruction(); }
inline void SkipperHost::skipped(std::uint64_t cycles, std::uint64_t instructions) const {
  m_.skipped(cycles, instructions);
}
inline void SkipperHost::repeated(std::uint64_t cycles, std::uint64_t instructions) const {
  m_.repeated(cycles, instructions);
}
inline std::uint32_t SkipperHost::executing() const { return m_.executing(); }
// spin_read() takes executing() as the loop's head, so the address has to be set before the
// instruction makes its reads; a stale one would put the head at the wrong instruction.
inline void SkipperHost::set_executing(std::uint32_t address) const { m_.set_executing(address); }

inline void SkipperHost::read_regs(Regs& regs) const { m_.read_regs(regs); }
// The address to go on from is passed separately: skip_spin() follows this with set_core_pc(),
// since run_on() keeps the pc beside the registers.
inline void SkipperHost::write_regs(const Regs& regs) const { m_.write_regs(regs); }
inline std::uint32_t SkipperHost::core_pc() const { return m_.core_pc(); }
inline void SkipperHost::set_core_pc(std::uint32_t pc) const { m_.set_core_pc(pc); }
inline void SkipperHost::read_masks(std::uint32_t& primask, std::uint32_t& basepri) const {
  m_.read_masks(primask, basepri);
}

inline std::uint8_t* SkipperHost::sram() const { return m_.sram_bytes(); }
inline const std::uint8_t* SkipperHost::code_at(std::uint32_t pc) const { return m_.code_at(pc); }
inline const std::uint8_t* SkipperHost::readable(std::uint32_t address, std::uint32_t size) const {
  return m_.readable(address, size);
}
// Fills offset for the device found; read_decoded() takes both back, so one decoding can serve
// several reads of the same register.
inline Device* SkipperHost::decode(std::uint32_t address, std::uint32_t& offset) const {
  return m_.decode(address, offset);
}
inline std::uint64_t SkipperHost::read_decoded(Device* d, std::uint32_t offset,
                                               std::uint32_t address, unsigned size) const {
  return m_.read_decoded(d, offset, address, size);
}
inline void SkipperHost::mmio_write(std::uint32_t address, unsigned size,
                                    std::uint64_t value) const {
  m_.mmio_write(address, size, value);
}
inline std::uint64_t SkipperHost::repeats_until(std::uint64_t length) const {
  return m_.repeats_until(length);
}
inline std::uint64_t SkipperHost::repeat_unit(std::uint64_t most) const {
  return m_.repeat_unit(most);
}
inline void SkipperHost::mark_devices() const { m_.mark_devices(); }
inline bool SkipperHost::devices_as_marked() const { return m_.devices_as_marked(); }

inline bool SkipperHost::exceptions_to_check() const { return m_.exceptions_to_check(); }
inline int SkipperHost::preempting(std::uint32_t address) const { return m_.preempting(address); }
inline void SkipperHost::enter(int exception, std::uint32_t return_pc) const {
  m_.enter(exception, return_pc, false);
}
inline void SkipperHost::exception_return() const { m_.on_interrupt(excp_exception_exit); }
inline int SkipperHost::vect_active() const { return m_.vect_active(); }
inline const PendingBits& SkipperHost::pending_bits() const { return m_.pending_bits(); }
// A reference, not a snapshot. Repetition holds its own copies of the pending and active
// exceptions, because the state at the start of a repetition must outlast later changes.
inline const std::vector<int>& SkipperHost::active_exceptions() const {
  return m_.active_exceptions();
}
inline bool SkipperHost::exceptions_reported() const { return m_.exceptions_reported(); }
// The cycle is the caller's, not the current one, so an exception can be reported at its place
// inside a jumped stretch. Skipper::note() keeps offsets for this: one at cycle 1040 in a
// repetition begun at 1000 is kept as 40, and with a length of 500 falls at 1540 in the next.
inline void SkipperHost::report_exception(ExceptionEvent::Kind kind, int number,
                                          std::uint64_t cycle) const {
  m_.note_at(kind, number, cycle);
}
inline void SkipperHost::it_block(std::uint32_t address, std::uint32_t insn) const {
  m_.it_block(address, insn);
}

inline bool SkipperHost::debug_armed() const { return m_.debug_armed(); }
inline bool SkipperHost::debug_stop(std::uint32_t address) const { return m_.debug_stop(address); }
inline std::uint32_t SkipperHost::debug_skip() const { return m_.debug_skip(); }
inline void SkipperHost::set_debug_skip(std::uint32_t address) const { m_.set_debug_skip(address); }
inline bool SkipperHost::watchpoints_set() const { return m_.watchpoints_set(); }
inline bool SkipperHost::watched(std::uint32_t address, unsigned size, bool write) const {
  return m_.debug_watches(address, size, write);
}
// The order of arguments differs from watched(), where write comes last; bool and integers convert
// silently, so a mix-up would still compile.
inline void SkipperHost::on_watch(bool write, std::uint32_t address, unsigned size) const {
  m_.on_watch(write, address, size);
}
inline bool SkipperHost::breakpoint_at(std::uint32_t address) const {
  return m_.breakpoint_at(address);
}
// The entry matches whatever only_inside says; the flag narrows only the return address. With
// entry 0x100, ret 0x200 and the function not running, 0x200 matches when only_inside is false and
// not when it is true, while 0x100 matches both times.
inline bool SkipperHost::profile_entry_or_return(std::uint32_t address, bool only_inside) const {
  const Machine::Profiler& p = m_.profiler();
  return address == p.entry || ((!only_inside || p.inside) && address == p.ret);
}

}  // namespace emu
