// The DWT cycle counter, counting while DEMCR.TRCENA lets it.
#include "core/machine.h"

namespace emu {
namespace {

class Dwt final : public Device {
 public:
  explicit Dwt(Machine& m) : Device(m, "DWT") {}

  const char* register_name(std::uint32_t o) const override {
    return o == 0 ? "DWT_CTRL" : o == 4 ? "DWT_CYCCNT" : "reserved";
  }

  // CYCCNT counts every cycle while it runs.
  bool steady_read(std::uint32_t o, std::uint32_t& per_cycle) const override {
    per_cycle = o == 4 && enabled_ && m_.trcena ? 1 : 0;
    return true;
  }

  std::uint32_t read(std::uint32_t o) override {
    if (o == 0) return 4u << 28 | (enabled_ ? 1 : 0);  // four comparators
    if (o == 4) return count();
    unmodelled("no such register");
    return 0;
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    if (o == 0) {
      if (!check_bits(v, 0xF000'0001)) return;  // NUMCOMP reads back; CYCCNTENA
      base_ = count();
      base_cycle_ = m_.cycle();
      enabled_ = (v & 1) != 0;
    } else if (o == 4) {
      base_ = v;
      base_cycle_ = m_.cycle();
    } else {
      unmodelled("no such register");
    }
  }

 private:
  // The counter runs while DEMCR.TRCENA and CYCCNTENA are both set, from the cycle of the
  // write that set the second (Machine::set_trcena rebases it when TRCENA changes). Reading
  // it changes nothing, so a wait that reads a held counter reads the same value every time.
  std::uint32_t count() const {
    if (!enabled_ || !m_.trcena) return base_;
    return base_ + static_cast<std::uint32_t>(m_.cycle() - base_cycle_);
  }

  bool enabled_ = false;
  std::uint32_t base_ = 0;
  std::uint64_t base_cycle_ = 0;
};

}  // namespace

void Machine::set_trcena(bool on) {
  if (on == trcena) return;
  // The count so far is kept, and counts on (or holds) from this cycle.
  const std::uint32_t count = dwt_->read(4);
  trcena = on;
  dwt_->write(4, count);
}

std::unique_ptr<Device> make_dwt(Machine& m) { return std::make_unique<Dwt>(m); }

}  // namespace emu
