// The DWT cycle counter, counting while DEMCR.TRCENA lets it.
#include "core/machine.h"

namespace emu {
namespace {

constexpr std::uint32_t ctrl = 0x00, cyccnt = 0x04;
constexpr std::uint32_t ctrl_numcomp = 0xFu << 28, ctrl_numcomp_4 = 4u << 28,
                        ctrl_cyccntena = 1u << 0;
constexpr Field ctrl_fields[] = {{"NUMCOMP", ctrl_numcomp}, {"CYCCNTENA", ctrl_cyccntena}};

// NUMCOMP reads back (written as read, it is taken); of the rest only CYCCNTENA.
constexpr auto table = make_table<0x08>({
    reg(ctrl, "DWT_CTRL", ctrl_numcomp | ctrl_cyccntena)
        .resets_to(ctrl_numcomp_4)
        .with_fields(ctrl_fields),
    reg(cyccnt, "DWT_CYCCNT", all_bits).reads(Read::counts),
});

class Dwt final : public Device {
 public:
  explicit Dwt(Machine& m) : Device(m, "DWT", table.map()) {}

  std::uint32_t read(std::uint32_t o) override {
    if (!readable(o)) return 0;
    if (o == ctrl) return ctrl_numcomp_4 | (enabled_ ? ctrl_cyccntena : 0);
    return count();
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    if (!accept(o, v)) return;
    if (o == ctrl) {
      base_ = count();
      base_cycle_ = m_.cycle();
      enabled_ = (v & ctrl_cyccntena) != 0;
    } else {
      base_ = v;
      base_cycle_ = m_.cycle();
    }
  }

 protected:
  // CYCCNT counts every cycle while it runs.
  std::uint32_t count_rate(std::uint32_t) const override { return enabled_ && m_.trcena ? 1 : 0; }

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
  const std::uint32_t count = dwt_->read(cyccnt);
  trcena = on;
  dwt_->write(cyccnt, count);
}

std::unique_ptr<Device> make_dwt(Machine& m) { return std::make_unique<Dwt>(m); }
std::span<const Register> dwt_registers() { return table.registers; }

}  // namespace emu
