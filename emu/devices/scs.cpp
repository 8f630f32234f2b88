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

// The registers' offsets in the system control space.
constexpr std::uint32_t ictr = 0x004, syst_csr = 0x010, syst_rvr = 0x014, syst_cvr = 0x018,
                        syst_calib = 0x01C, nvic_iser = 0x100, nvic_icer = 0x180, nvic_ispr = 0x200,
                        nvic_icpr = 0x280, nvic_iabr = 0x300, nvic_banks_end = 0x380,
                        nvic_ipr = 0x400, cpuid_offset = 0xD00, icsr_offset = 0xD04, vtor = 0xD08,
                        aircr = 0xD0C, scr = 0xD10, ccr = 0xD14, shpr1 = 0xD18, shpr2 = 0xD1C,
                        shpr3 = 0xD20, shcsr = 0xD24, cfsr = 0xD28, hfsr = 0xD2C, mmfar = 0xD34,
                        bfar = 0xD38, demcr = 0xDFC, stir = 0xF00;
constexpr std::uint32_t nvic_bank_words = 32, ipr_words = 64;

constexpr std::uint32_t csr_enable = 1u << 0, csr_tickint = 1u << 1, csr_clksource = 1u << 2,
                        csr_countflag = 1u << 16;
constexpr std::uint32_t icsr_rettobase = 1u << 11, icsr_isrpending = 1u << 22,
                        icsr_pendstclr = 1u << 25, icsr_pendstset = 1u << 26,
                        icsr_pendsvclr = 1u << 27, icsr_pendsvset = 1u << 28;
constexpr std::uint32_t aircr_vectkey = 0x05FA, aircr_vectkey_field = 0xFFFFu << 16,
                        aircr_prigroup = 7u << 8;
constexpr std::uint32_t ccr_stkalign = 1u << 9;
constexpr std::uint32_t demcr_trcena = 1u << 24;
constexpr int exc_pendsv = 14;

constexpr Field csr_fields[] = {{"ENABLE", csr_enable},
                                {"TICKINT", csr_tickint},
                                {"CLKSOURCE", csr_clksource},
                                {"COUNTFLAG", csr_countflag}};
constexpr Field icsr_fields[] = {{"RETTOBASE", icsr_rettobase}, {"ISRPENDING", icsr_isrpending},
                                 {"PENDSTCLR", icsr_pendstclr}, {"PENDSTSET", icsr_pendstset},
                                 {"PENDSVCLR", icsr_pendsvclr}, {"PENDSVSET", icsr_pendsvset}};
constexpr Field aircr_fields[] = {{"VECTKEY", aircr_vectkey_field}, {"PRIGROUP", aircr_prigroup}};
constexpr Field ccr_fields[] = {{"STKALIGN", ccr_stkalign}};
constexpr Field demcr_fields[] = {{"TRCENA", demcr_trcena}};

// The NVIC banks (ISER, ICER, ISPR, ICPR, IABR: one bit a line; IPR: one byte a line) are
// checked by the model against the chip's lines, as is the reserved space after IABR. The
// ICTR, MMFAR and BFAR words are read as the core has them but are not named in messages.
// The priority bytes take byte writes; the set and clear registers read back what they act
// on, so a merged byte write would act on the whole word.
constexpr auto table = make_table<0x1000>({
    reg(ictr, "reserved", 0).resets_to(1).read_only(),  // up to 64 interrupt lines
    reg(syst_csr, "SYST_CSR", csr_clksource | csr_tickint | csr_enable)
        .reads(Read::clears)
        .with_fields(csr_fields),
    reg(syst_rvr, "SYST_RVR", 0x00FF'FFFF),
    // Any write clears it; it counts down and reloads, not a value that moves by a fixed
    // amount.
    reg(syst_cvr, "SYST_CVR", all_bits).reads(Read::moves),
    reg(syst_calib, "SYST_CALIB", 0).resets_to(systick_calib).read_only(),
    reg(nvic_iser, "NVIC_ISER", all_bits).writes(Write::model).array(nvic_bank_words),
    reg(nvic_icer, "NVIC_ICER", all_bits).writes(Write::model).array(nvic_bank_words),
    reg(nvic_ispr, "NVIC_ISPR", all_bits).writes(Write::model).array(nvic_bank_words),
    reg(nvic_icpr, "NVIC_ICPR", all_bits).writes(Write::model).array(nvic_bank_words),
    reg(nvic_iabr, "NVIC_IABR", all_bits).writes(Write::model).array(nvic_bank_words),
    reg(nvic_banks_end, "reserved", all_bits).writes(Write::model).array(nvic_bank_words),
    reg(nvic_ipr, "NVIC_IPR", all_bits).writes(Write::model).merges_narrow().array(ipr_words),
    reg(cpuid_offset, "CPUID", 0).resets_to(cpuid).read_only(),
    reg(icsr_offset, "ICSR", icsr_pendsvset | icsr_pendsvclr | icsr_pendstset | icsr_pendstclr)
        .with_fields(icsr_fields),
    reg(vtor, "VTOR", 0x3FFF'FF80),
    // Without the key a write is ignored, whatever its other bits.
    reg(aircr, "AIRCR", aircr_vectkey_field | aircr_prigroup)
        .resets_to(0xFA05'0000)
        .writes(Write::model)
        .with_fields(aircr_fields),
    reg(scr, "SCR", 0),
    reg(ccr, "CCR", ccr_stkalign)
        .resets_to(ccr_stkalign)
        .with_fields(ccr_fields),  // frames are always 8-byte aligned
    // The bytes of reserved exceptions (7 to 10, 13) read as zero and take nothing.
    reg(shpr1, "SHPR1", 0x00FF'FFFF).merges_narrow(),
    reg(shpr2, "SHPR2", 0xFF00'0000).merges_narrow(),
    reg(shpr3, "SHPR3", 0xFFFF'00FF).merges_narrow(),
    reg(shcsr, "SHCSR", 0x0007'0000),  // the fault handlers' enables
    reg(cfsr, "CFSR", all_bits),       // written 1 clears
    reg(hfsr, "HFSR", all_bits),
    reg(mmfar, "reserved", 0).read_only(),
    reg(bfar, "reserved", 0).read_only(),
    reg(demcr, "DEMCR", demcr_trcena).with_fields(demcr_fields),
    reg(stir, "STIR", 0x1FF).write_only(),
});

class Scs final : public Device {
 public:
  explicit Scs(Machine& m)
      : Device(m, "SCS", table.map("no such register", "no such register or read-only")) {}

  std::uint32_t read(std::uint32_t o) override {
    if (!readable(o)) return 0;
    if (o >= nvic_iser && o < nvic_ipr) return nvic_read(o);
    if (o >= nvic_ipr && o < nvic_ipr + 4 * ipr_words) {
      return priority_lines(o) ? priority_word(irq_base + static_cast<int>(o - nvic_ipr)) : 0;
    }
    switch (o) {
      case syst_csr: {
        const std::uint32_t v = quiet_read(o);
        countflag_ = false;
        return v;
      }
      case syst_rvr:
        return load_;
      case syst_cvr:
        return value_at(m_.cycle());
      case icsr_offset:
        return icsr();
      case vtor:
        return m_.vtor;
      case aircr:
        return reset_value(aircr) | m_.prigroup << 8;
      case shpr1:
        return priority_word(4);
      case shpr2:
        return priority_word(8);
      case shpr3:
        return priority_word(12);
      case shcsr:
        return shcsr_;
      case cfsr:
        return m_.cfsr;
      case hfsr:
        return m_.hfsr;
      case demcr:
        return m_.trcena ? demcr_trcena : 0;
      default:
        return reset_value(o);  // the registers that hold still
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    if (!accept(o, v)) return;
    if (o >= nvic_iser && o < nvic_ipr) return nvic_write(o, v);
    if (o >= nvic_ipr && o < nvic_ipr + 4 * ipr_words) {
      if (priority_lines(o)) set_priority_word(irq_base + static_cast<int>(o - nvic_ipr), v);
      return;
    }
    switch (o) {
      case syst_csr:
        rebase();
        ctrl_ = v;
        reschedule();
        return;
      case syst_rvr:
        rebase();
        load_ = v;
        reschedule();
        return;
      case syst_cvr:
        rebase();
        base_value_ = 0;
        countflag_ = false;
        reschedule();
        return;
      case icsr_offset:
        if ((v & icsr_pendstset) != 0) m_.pend(exc_systick);
        if ((v & icsr_pendstclr) != 0) m_.unpend(exc_systick);
        if ((v & icsr_pendsvset) != 0) m_.pend(exc_pendsv);
        if ((v & icsr_pendsvclr) != 0) m_.unpend(exc_pendsv);
        return;
      case vtor:
        // The table is aligned to its size rounded up to a power of two: 76 vectors, 512 bytes.
        if ((v & (vector_table_alignment - 1)) != 0) {
          return finding("VTOR " + hex(v) + " is not aligned to " +
                         std::to_string(vector_table_alignment) + " bytes, as a table of " +
                         std::to_string(exception_count) + " vectors must be");
        }
        m_.vtor = v;
        return;
      case aircr:
        if ((v >> 16) != aircr_vectkey) return;  // without the key the write is ignored
        if (!check_bits_of(o, v)) return;
        m_.prigroup = (v & aircr_prigroup) >> 8;
        return;
      case ccr:
        if ((v & ccr_stkalign) == 0) finding("4-byte aligned exception frames are not modelled");
        return;
      case shpr1:
        set_priority_word(4, v);
        return;
      case shpr2:
        set_priority_word(8, v);
        return;
      case shpr3:
        set_priority_word(12, v);
        return;
      case shcsr:
        shcsr_ = v;
        return;
      case cfsr:
        m_.cfsr &= ~v;
        return;
      case hfsr:
        m_.hfsr &= ~v;
        return;
      case demcr:
        m_.set_trcena((v & demcr_trcena) != 0);
        return;
      case stir:
        if (v >= irq_count) return finding(no_lines(v, v));
        m_.pend(irq_base + static_cast<int>(v));
        return;
      default:
        return;  // SCR: nothing to take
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
      if ((ctrl_ & csr_tickint) != 0) m_.pend(exc_systick);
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

 protected:
  // SYST_CSR without clearing COUNTFLAG.
  std::uint32_t quiet_read(std::uint32_t) override {
    advance(m_.cycle());
    return ctrl_ | (countflag_ ? csr_countflag : 0);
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
    if ((o & 0x380) == nvic_banks_end) {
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
        case nvic_iser:
        case nvic_icer:
          on = m_.enabled_irq(irq);
          break;
        case nvic_ispr:
        case nvic_icpr:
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
    if ((o & 0x380) == nvic_iabr) return finding("IABR is read-only");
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
        case nvic_iser:
          m_.set_enabled_irq(irq, true);
          break;
        case nvic_icer:
          m_.set_enabled_irq(irq, false);
          break;
        case nvic_ispr:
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
    const std::uint32_t first = o - nvic_ipr;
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
    if (m_.ret_to_base()) v |= icsr_rettobase;
    for (int n = irq_base; n < exception_count; ++n) {
      if (m_.pending(n)) v |= icsr_isrpending;
    }
    if (m_.pending(exc_systick)) v |= icsr_pendstset;
    if (m_.pending(exc_pendsv)) v |= icsr_pendsvset;
    return v;
  }

  // SysTick counts HCLK (CLKSOURCE) or HCLK / 8.
  std::uint64_t tick_cycles() const {
    return (ctrl_ & csr_clksource) != 0 ? m_.clocks().hpre : 8ull * m_.clocks().hpre;
  }
  bool counting() const { return (ctrl_ & csr_enable) != 0; }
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
std::span<const Register> scs_registers() { return table.registers; }

}  // namespace emu
