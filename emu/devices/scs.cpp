// The core's own registers in the system control space: SysTick, NVIC and SCB.
#include <algorithm>
#include <bit>
#include <string>

#include "core/machine.h"

namespace emu {
namespace {

constexpr std::uint32_t cpuid = 0x411F'C231;   // Cortex-M3 r1p1
constexpr std::uint32_t systick_calib = 9000;  // 1 ms at HCLK / 8 = 9 MHz
constexpr std::uint32_t vector_table_alignment = std::bit_ceil(4u * exception_count);

class Scs final : public Device {
 public:
  explicit Scs(Machine& m) : Device(m, "SCS") {}

  // The priority bytes. The set and clear registers read back what they act on, so a merged
  // byte write would act on the whole word.
  bool narrow_writes(std::uint32_t o) const override {
    return (o >= 0x400 && o < 0x500) || (o >= 0xD18 && o < 0xD24);
  }
  bool pure_read(std::uint32_t offset) const override { return offset != 0x010; }
  // SYST_CVR counts down and reloads: not a value that moves by a fixed amount.
  bool steady_read(std::uint32_t offset, std::uint32_t& per_cycle) const override {
    per_cycle = 0;
    return offset != 0x010 && offset != 0x018;
  }

  const char* register_name(std::uint32_t o) const override {
    if (o >= 0x100 && o < 0x180) return "NVIC_ISER";
    if (o >= 0x180 && o < 0x200) return "NVIC_ICER";
    if (o >= 0x200 && o < 0x280) return "NVIC_ISPR";
    if (o >= 0x280 && o < 0x300) return "NVIC_ICPR";
    if (o >= 0x300 && o < 0x380) return "NVIC_IABR";
    if (o >= 0x400 && o < 0x500) return "NVIC_IPR";
    switch (o) {
      case 0x010:
        return "SYST_CSR";
      case 0x014:
        return "SYST_RVR";
      case 0x018:
        return "SYST_CVR";
      case 0x01C:
        return "SYST_CALIB";
      case 0xD00:
        return "CPUID";
      case 0xD04:
        return "ICSR";
      case 0xD08:
        return "VTOR";
      case 0xD0C:
        return "AIRCR";
      case 0xD10:
        return "SCR";
      case 0xD14:
        return "CCR";
      case 0xD18:
        return "SHPR1";
      case 0xD1C:
        return "SHPR2";
      case 0xD20:
        return "SHPR3";
      case 0xD24:
        return "SHCSR";
      case 0xD28:
        return "CFSR";
      case 0xD2C:
        return "HFSR";
      case 0xDFC:
        return "DEMCR";
      case 0xF00:
        return "STIR";
      default:
        return "reserved";
    }
  }

  // SYST_CSR without clearing COUNTFLAG.
  std::uint32_t peek(std::uint32_t o) override {
    if (o != 0x010) return read(o);
    advance(m_.cycle());
    return ctrl_ | (countflag_ ? 1u << 16 : 0);
  }

  std::uint32_t read(std::uint32_t o) override {
    if (o >= 0x100 && o < 0x400) return nvic_read(o);
    if (o >= 0x400 && o < 0x500) {
      return priority_lines(o) ? priority_word(irq_base + static_cast<int>(o - 0x400)) : 0;
    }
    switch (o) {
      case 0x004:
        return 1;  // ICTR: up to 64 interrupt lines
      case 0x010: {
        advance(m_.cycle());
        const std::uint32_t v = ctrl_ | (countflag_ ? 1u << 16 : 0);
        countflag_ = false;
        return v;
      }
      case 0x014:
        return load_;
      case 0x018:
        return value_at(m_.cycle());
      case 0x01C:
        return systick_calib;
      case 0xD00:
        return cpuid;
      case 0xD04:
        return icsr();
      case 0xD08:
        return m_.vtor;
      case 0xD0C:
        return 0xFA05'0000u | m_.prigroup << 8;
      case 0xD10:
        return 0;
      case 0xD14:
        return 0x200;  // STKALIGN: frames are always 8-byte aligned
      case 0xD18:
        return priority_word(4);
      case 0xD1C:
        return priority_word(8);
      case 0xD20:
        return priority_word(12);
      case 0xD24:
        return shcsr_;
      case 0xD28:
        return m_.cfsr;
      case 0xD2C:
        return m_.hfsr;
      case 0xD34:
      case 0xD38:
        return 0;  // MMFAR, BFAR
      case 0xDFC:
        return m_.trcena ? 1u << 24 : 0;
      default:
        finding("no such register");
        return 0;
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    if (o >= 0x100 && o < 0x400) return nvic_write(o, v);
    if (o >= 0x400 && o < 0x500) {
      if (priority_lines(o)) set_priority_word(irq_base + static_cast<int>(o - 0x400), v);
      return;
    }
    switch (o) {
      case 0x010:
        if (!check_bits(v, 0x7)) return;
        rebase();
        ctrl_ = v & 0x7;
        reschedule();
        return;
      case 0x014:
        if (!check_bits(v, 0x00FF'FFFF)) return;
        rebase();
        load_ = v;
        reschedule();
        return;
      case 0x018:
        rebase();
        base_value_ = 0;
        countflag_ = false;
        reschedule();
        return;
      case 0xD04:
        if (!check_bits(v, 0x1E00'0000)) return;
        if ((v & 1u << 26) != 0) m_.pend(exc_systick);
        if ((v & 1u << 25) != 0) m_.unpend(exc_systick);
        if ((v & 1u << 28) != 0) m_.pend(14);
        if ((v & 1u << 27) != 0) m_.unpend(14);
        return;
      case 0xD08:
        if (!check_bits(v, 0x3FFF'FF80)) return;
        // The table is aligned to its size rounded up to a power of two: 76 vectors, 512 bytes.
        if ((v & (vector_table_alignment - 1)) != 0) {
          return finding("VTOR " + hex(v) + " is not aligned to " +
                         std::to_string(vector_table_alignment) + " bytes, as a table of " +
                         std::to_string(exception_count) + " vectors must be");
        }
        m_.vtor = v;
        return;
      case 0xD0C:
        if ((v >> 16) != 0x05FA) return;  // without the key the write is ignored
        if (!check_bits(v, 0xFFFF'0700)) return;
        m_.prigroup = (v >> 8) & 7;
        return;
      case 0xD10:
        check_bits(v, 0);
        return;
      case 0xD14:
        if (!check_bits(v, 0x200)) return;
        if ((v & 0x200) == 0) finding("4-byte aligned exception frames are not modelled");
        return;
      // The bytes of reserved exceptions (7 to 10, 13) read as zero and take nothing.
      case 0xD18:
        if (check_bits(v, 0x00FF'FFFF)) set_priority_word(4, v);
        return;
      case 0xD1C:
        if (check_bits(v, 0xFF00'0000)) set_priority_word(8, v);
        return;
      case 0xD20:
        if (check_bits(v, 0xFFFF'00FF)) set_priority_word(12, v);
        return;
      case 0xD24:
        if (!check_bits(v, 0x0007'0000)) return;
        shcsr_ = v;
        return;
      case 0xD28:
        m_.cfsr &= ~v;
        return;
      case 0xD2C:
        m_.hfsr &= ~v;
        return;
      case 0xDFC:
        if (!check_bits(v, 1u << 24)) return;
        m_.set_trcena((v & 1u << 24) != 0);
        return;
      case 0xF00:
        if (!check_bits(v, 0x1FF)) return;
        if (v >= irq_count) return finding(no_lines(v, v));
        m_.pend(irq_base + static_cast<int>(v));
        return;
      default:
        finding("no such register or read-only");
        return;
    }
  }

  std::uint64_t next_event() const override { return next_zero_; }

  // The tick repeats with any stretch that is a whole number of its periods.
  std::uint64_t repeats_until(std::uint64_t length) const override {
    if (next_zero_ == never) return never;
    return length % tick_period() == 0 ? never : next_zero_;
  }
  std::uint64_t repeat_unit() const override { return next_zero_ == never ? 1 : tick_period(); }
  void repeat(std::uint64_t cycles) override {
    if (next_zero_ == never) return;
    zeros_ += cycles / tick_period();
    next_zero_ = zero_cycle(zeros_);
  }

  void advance(std::uint64_t cycle) override {
    while (next_zero_ <= cycle) {
      countflag_ = true;
      if ((ctrl_ & 2) != 0) m_.pend(exc_systick);
      ++zeros_;
      next_zero_ = zero_cycle(zeros_);
    }
  }

  void reset() override {
    ctrl_ = load_ = 0;
    base_value_ = 0;
    countflag_ = false;
    next_zero_ = never;
  }

 private:
  // Lines first to last are beyond the chip's 60.
  static std::string no_lines(std::uint32_t first, std::uint32_t last) {
    const std::string which =
        first == last ? "line " + std::to_string(first)
                      : "lines " + std::to_string(first) + " to " + std::to_string(last);
    return which + (first == last ? " does" : " do") + " not exist: the chip has " +
           std::to_string(irq_count) + " (0 to " + std::to_string(irq_count - 1) + ")";
  }

  // The word of an NVIC bank (ISER, ICER, ISPR, ICPR, IABR: one bit a line) that holds lines
  // of the chip: words 0 and 1. Any other word, or the reserved space after IABR, is
  // rejected.
  bool nvic_word(std::uint32_t o, std::uint32_t& word) {
    if ((o & 0x380) == 0x380) {
      finding("no such register");
      return false;
    }
    word = (o & 0x7F) / 4;
    if (word * 32 >= irq_count) {
      finding(no_lines(word * 32, word * 32 + 31));
      return false;
    }
    return true;
  }

  std::uint32_t nvic_read(std::uint32_t o) {
    std::uint32_t word = 0;
    if (!nvic_word(o, word)) return 0;
    std::uint32_t v = 0;
    for (int bit = 0; bit < 32; ++bit) {
      const int irq = static_cast<int>(word * 32) + bit;
      if (irq >= irq_count) break;
      const int n = irq_base + irq;
      bool on = false;
      switch (o & 0x380) {
        case 0x100:
        case 0x180:
          on = m_.enabled_irq(irq);
          break;
        case 0x200:
        case 0x280:
          on = m_.pending(n);
          break;
        default:  // IABR
          on = m_.active(n);
          break;
      }
      if (on) v |= 1u << bit;
    }
    return v;
  }

  void nvic_write(std::uint32_t o, std::uint32_t v) {
    std::uint32_t word = 0;
    if (!nvic_word(o, word)) return;
    if ((o & 0x380) == 0x300) return finding("IABR is read-only");
    const std::uint32_t first = word * 32;
    const std::uint32_t count = std::min<std::uint32_t>(irq_count - first, 32);
    const std::uint32_t lines = count == 32 ? 0xFFFF'FFFFu : (1u << count) - 1;
    if ((v & ~lines) != 0) {
      const std::uint32_t high = 31 - static_cast<std::uint32_t>(__builtin_clz(v & ~lines));
      const std::uint32_t low = static_cast<std::uint32_t>(__builtin_ctz(v & ~lines));
      return finding("bits " + hex(v & ~lines) + ": " + no_lines(first + low, first + high));
    }
    for (std::uint32_t bit = 0; bit < count; ++bit) {
      if ((v & 1u << bit) == 0) continue;
      const int irq = static_cast<int>(first + bit);
      switch (o & 0x380) {
        case 0x100:
          m_.set_enabled_irq(irq, true);
          break;
        case 0x180:
          m_.set_enabled_irq(irq, false);
          break;
        case 0x200:
          m_.pend(irq_base + irq);
          break;
        default:  // ICPR
          m_.unpend(irq_base + irq);
          break;
      }
    }
  }

  // IPR, one byte a line: the words that hold lines of the chip. The rest of the bank,
  // and the reserved space after it, is rejected.
  bool priority_lines(std::uint32_t o) {
    const std::uint32_t first = o - 0x400;
    if (first < irq_count) return true;
    if (first >= 240) {
      finding("no such register");
    } else {
      finding("priority bytes of " + no_lines(first, first + 3));
    }
    return false;
  }

  std::uint32_t priority_word(int first) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int n = first + i;
      if (n < exception_count) v |= static_cast<std::uint32_t>(m_.priority(n)) << (8 * i);
    }
    return v;
  }

  void set_priority_word(int first, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      const int n = first + i;
      const auto p = static_cast<std::uint8_t>(v >> (8 * i));
      if (n < exception_count && n >= 4) m_.set_priority(n, p);
    }
  }

  std::uint32_t icsr() const {
    const int pending = m_.vect_pending();
    std::uint32_t v =
        static_cast<std::uint32_t>(m_.vect_active()) | static_cast<std::uint32_t>(pending) << 12;
    if (m_.ret_to_base()) v |= 1u << 11;
    for (int n = irq_base; n < exception_count; ++n) {
      if (m_.pending(n)) v |= 1u << 22;
    }
    if (m_.pending(exc_systick)) v |= 1u << 26;
    if (m_.pending(14)) v |= 1u << 28;
    return v;
  }

  // SysTick counts HCLK (CLKSOURCE) or HCLK / 8.
  std::uint64_t tick_cycles() const {
    return (ctrl_ & 4) != 0 ? m_.clocks().hpre : 8ull * m_.clocks().hpre;
  }
  bool counting() const { return (ctrl_ & 1) != 0; }
  std::uint64_t tick_period() const { return (std::uint64_t{load_} + 1) * tick_cycles(); }

  std::uint32_t value_at(std::uint64_t cycle) const {
    if (!counting()) return base_value_;
    const std::uint64_t n = (cycle - base_cycle_) / tick_cycles();
    if (n <= base_value_) return static_cast<std::uint32_t>(base_value_ - n);
    if (load_ == 0) return 0;
    const std::uint64_t m = n - base_value_ - 1;
    return static_cast<std::uint32_t>(load_ - m % (std::uint64_t{load_} + 1));
  }

  // The cycle at which the counter reaches 0 for the j-th time after the base (from 1 on a
  // count that started at 0).
  std::uint64_t zero_cycle(std::uint64_t j) const {
    if (!counting() || load_ == 0) return never;
    const std::uint64_t first = base_value_ == 0 ? 1 : 0;
    const std::uint64_t n = base_value_ + (j + first) * (std::uint64_t{load_} + 1);
    return base_cycle_ + n * tick_cycles();
  }

  void rebase() {
    advance(m_.cycle());
    base_value_ = value_at(m_.cycle());
    base_cycle_ = m_.cycle();
  }

  void reschedule() {
    zeros_ = 0;
    next_zero_ = zero_cycle(0);
    m_.schedule(next_zero_);
  }

  std::uint32_t ctrl_ = 0, load_ = 0, shcsr_ = 0;
  std::uint32_t base_value_ = 0;
  std::uint64_t base_cycle_ = 0;
  std::uint64_t zeros_ = 0;
  std::uint64_t next_zero_ = never;
  bool countflag_ = false;
};

}  // namespace

std::unique_ptr<Device> make_scs(Machine& m) { return std::make_unique<Scs>(m); }

}  // namespace emu
