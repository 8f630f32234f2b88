// The clock tree (RCC): oscillators, the PLL, the bus dividers, and the peripherals' clock
// enables and resets.
#include <string>

#include "core/machine.h"
#include "sim/world.h"

namespace emu {
namespace {

constexpr std::uint32_t hsi_hz = 8'000'000;
constexpr std::uint32_t hse_hz = 8'000'000;

// RCC_CR and RCC_CFGR bits.
constexpr std::uint32_t cr_hsion = 1u << 0, cr_hsirdy = 1u << 1, cr_hseon = 1u << 16,
                        cr_hserdy = 1u << 17, cr_pllon = 1u << 24, cr_pllrdy = 1u << 25;
constexpr std::uint32_t cfgr_sw = 3u << 0, cfgr_sws = 3u << 2, cfgr_hpre = 0xFu << 4,
                        cfgr_ppre1 = 7u << 8, cfgr_ppre2 = 7u << 11, cfgr_pllsrc = 1u << 16,
                        cfgr_pllxtpre = 1u << 17, cfgr_pllmul = 0xFu << 18;
// Written only while the PLL is off (RM0008, RCC_CFGR): PLLSRC, PLLXTPRE and PLLMUL.
constexpr std::uint32_t cfgr_pll_fields = 0x003F'0000;

std::string mhz(std::uint32_t hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%g MHz", hz / 1e6);
  return text;
}

constexpr std::uint32_t cr = 0x00, cfgr = 0x04, cir = 0x08, apb2rstr = 0x0C, apb1rstr = 0x10,
                        ahbenr = 0x14, apb2enr = 0x18, apb1enr = 0x1C, bdcr = 0x20, csr = 0x24;

constexpr Field cr_fields[] = {{"HSION", cr_hsion},   {"HSIRDY", cr_hsirdy}, {"HSEON", cr_hseon},
                               {"HSERDY", cr_hserdy}, {"PLLON", cr_pllon},   {"PLLRDY", cr_pllrdy}};
constexpr Field cfgr_fields[] = {{"SW", cfgr_sw},
                                 {"SWS", cfgr_sws},
                                 {"HPRE", cfgr_hpre},
                                 {"PPRE1", cfgr_ppre1},
                                 {"PPRE2", cfgr_ppre2},
                                 {"PLLSRC", cfgr_pllsrc},
                                 {"PLLXTPRE", cfgr_pllxtpre},
                                 {"PLLMUL", cfgr_pllmul}};

constexpr auto table = make_table<0x28>({
    // No HSE bypass, no clock security system. After reset: HSION, HSIRDY, HSITRIM 16.
    reg(cr, "CR", 0x0303'FFFB).resets_to(0x83).with_fields(cr_fields),
    reg(cfgr, "CFGR", 0x007F'FFFF).with_fields(cfgr_fields),  // no MCO output; SWS is read-only
    reg(cir, "CIR", 0x009F'0000),                             // clearing ready-interrupt flags only
    reg(apb2rstr, "APB2RSTR", all_bits), reg(apb1rstr, "APB1RSTR", all_bits),
    reg(ahbenr, "AHBENR", all_bits).resets_to(0x14),  // SRAM and flash interface clocks
    reg(apb2enr, "APB2ENR", all_bits), reg(apb1enr, "APB1ENR", all_bits), reg(bdcr, "BDCR", 0),
    reg(csr, "CSR", 1u << 24).resets_to(0x0C00'0000),  // RMVF; reset by pin and at power-on
});

// The three clock sources as SW and SWS number them.
enum Source : std::uint8_t { hsi = 0, hse = 1, pll = 2 };

class Rcc final : public Device {
 public:
  Rcc(Machine& m, bool hse_fails) : Device(m, "RCC", table.map()), hse_fails_(hse_fails) {}

  void reset() override {
    cr_ = reset_value(cr);
    cfgr_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = reset_value(ahbenr);
    apb2enr_ = apb1enr_ = 0;
    for (Oscillator& o : osc_) o.ready_changes_at = never;
    apply_enables();
  }

  // Every oscillator turned on has started and every one turned off has stopped, as long
  // after their writes as it takes (a start state left by earlier code).
  void settle() {
    for (Oscillator& o : osc_) o.ready_changes_at = o.ready_changes_at == never ? never : 0;
    advance(m_.cycle());
  }

  std::uint32_t read(std::uint32_t o) override {
    advance(m_.cycle());
    if (!readable(o)) return 0;
    switch (o) {
      case cr:
        return cr_;
      case cfgr:
        return cfgr_;
      case apb2rstr:
        return apb2rstr_;
      case apb1rstr:
        return apb1rstr_;
      case ahbenr:
        return ahbenr_;
      case apb2enr:
        return apb2enr_;
      case apb1enr:
        return apb1enr_;
      default:
        return reset_value(o);  // CIR, BDCR and CSR hold still
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    advance(m_.cycle());
    if (!accept(o, v)) return;
    switch (o) {
      case cr:
        write_cr(v);
        return;
      case cfgr:
        write_cfgr(v);
        return;
      case apb2rstr:
        reset_lines(apb2rstr_, v, apb2_names());
        return;
      case apb1rstr:
        reset_lines(apb1rstr_, v, apb1_names());
        return;
      case ahbenr:
        ahbenr_ = v;
        return;
      case apb2enr:
        apb2enr_ = v;
        apply_enables();
        return;
      case apb1enr:
        apb1enr_ = v;
        apply_enables();
        return;
      default:
        return;  // CIR: clearing ready-interrupt flags only; BDCR; CSR: RMVF
    }
  }

  std::uint64_t next_event() const override {
    std::uint64_t next = never;
    for (const Oscillator& o : osc_) next = std::min(next, o.ready_changes_at);
    return next;
  }

  void advance(std::uint64_t cycle) override {
    for (int s = hsi; s <= pll; ++s) {
      Oscillator& o = osc_[s];
      if (o.ready_changes_at > cycle) continue;
      const bool on = (cr_ & o.on) != 0;
      // The PLL locks only on a running input.
      if (on && s == pll && !source_ready((cfgr_ & cfgr_pllsrc) != 0 ? hse : hsi)) continue;
      cr_ = on ? cr_ | o.ready : cr_ & ~o.ready;
      o.ready_changes_at = never;
    }
    switch_clock();
  }

 private:
  // An oscillator's ON and ready bits in CR, and the cycle at which its ready flag next takes
  // the ON bit's value: it starts some time after it is turned on, and stops six of its own
  // cycles after it is turned off (RM0008 says so of HSE and HSI; the PLL is taken to stop
  // alike, six cycles of its input), reckoned in CPU cycles at the clock running as they start.
  struct Oscillator {
    std::uint32_t on, ready;
    std::uint64_t startup_ns;
    std::uint64_t ready_changes_at = never;
  };

  // RM0008, RCC_CR: HSION cannot be cleared while the HSI is the system clock (directly or
  // through the PLL) or selected to become it; HSEON not while the HSE is the system clock
  // (directly or through the PLL); PLLON not while the PLL is the system clock or selected to
  // become it. Such a write leaves the oscillator running.
  bool in_use(Source s) const {
    const auto sw = static_cast<Source>(cfgr_ & 3), sws = static_cast<Source>((cfgr_ >> 2) & 3);
    const Source pll_input = (cfgr_ & cfgr_pllsrc) != 0 ? hse : hsi;
    switch (s) {
      case hsi:
        return sws == hsi || sw == hsi || ((sws == pll || sw == pll) && pll_input == hsi);
      case hse:
        return sws == hse || (sws == pll && pll_input == hse);
      case pll:
        return sws == pll || sw == pll;
    }
    return false;
  }

  void write_cr(std::uint32_t v) {
    static constexpr const char* refused[] = {
        // NOLINTNEXTLINE(readability-redundant-parentheses): one element, not two (clang asks)
        ("HSION cleared while the HSI is (or is to become) the system clock, directly or "
         "through the PLL"),
        "HSEON cleared while the HSE is the system clock, directly or through the PLL",
        "PLLON cleared while the PLL is (or is to become) the system clock"};
    const std::uint32_t rw = 0x0101'00F9;
    std::uint32_t next = (cr_ & ~rw) | (v & rw);
    for (int s = hsi; s <= pll; ++s) {
      const Oscillator& o = osc_[s];
      if ((cr_ & o.on) != 0 && (next & o.on) == 0 && in_use(static_cast<Source>(s))) {
        next |= o.on;
        m_.warn(std::string("RCC_CR: ") + refused[s] + ": it keeps running");
      }
    }
    const std::uint32_t before = cr_;
    cr_ = next;
    for (int s = hsi; s <= pll; ++s) {
      Oscillator& o = osc_[s];
      const bool was_on = (before & o.on) != 0, on = (cr_ & o.on) != 0;
      const bool ready = (cr_ & o.ready) != 0;
      if (on == was_on) continue;
      // A crystal that fails never starts; one turned back on before it stopped runs on.
      if ((on && s == hse && hse_fails_) || on == ready) {
        o.ready_changes_at = never;
      } else {
        o.ready_changes_at =
            m_.cycle() + (on ? cycles_of(o.startup_ns) : stop_cycles(static_cast<Source>(s)));
      }
    }
    m_.schedule(next_event());
    switch_clock();
  }

  void write_cfgr(std::uint32_t v) {
    std::uint32_t next = (cfgr_ & 0xC) | (v & ~0xCu);
    const bool pll_runs = (cr_ & (cr_pllon | cr_pllrdy)) != 0;
    if (pll_runs && ((next ^ cfgr_) & cfgr_pll_fields) != 0) {
      next = (next & ~cfgr_pll_fields) | (cfgr_ & cfgr_pll_fields);
      m_.warn(
          "RCC_CFGR: PLLSRC, PLLXTPRE or PLLMUL written while the PLL runs: they keep their "
          "value (" +
          mhz(pll_hz()) + "); they can be written only with PLLON and PLLRDY clear");
    }
    cfgr_ = next;
    switch_clock();
  }

  // A time in CPU cycles at the clock running now, rounded up.
  std::uint64_t cycles_of(std::uint64_t ns) const {
    return (ns * m_.clocks().sysclk + sim::ns_per_s - 1) / sim::ns_per_s;
  }

  // Six cycles of the oscillator (of its input, for the PLL), in CPU cycles at the clock
  // running now.
  std::uint64_t stop_cycles(Source s) const {
    const std::uint64_t hz = s == hsi ? hsi_hz : s == hse ? hse_hz : pll_input_hz();
    const std::uint64_t sysclk = m_.clocks().sysclk;
    return (6 * sysclk + hz - 1) / hz;
  }

  using Names = std::array<const char*, 32>;
  static const Names& apb2_names() {
    static const Names names = [] {
      Names n{};
      n[0] = "AFIO";
      n[2] = "GPIOA";
      n[3] = "GPIOB";
      n[4] = "GPIOC";
      n[5] = "GPIOD";
      n[6] = "GPIOE";
      n[14] = "USART1";
      return n;
    }();
    return names;
  }
  static const Names& apb1_names() {
    static const Names names = [] {
      Names n{};
      n[17] = "USART2";
      n[22] = "I2C2";
      return n;
    }();
    return names;
  }

  // A peripheral is held in reset while its bit is set: it is reset by every write that sets
  // the bit, and once more as the bit is cleared, so that nothing written to it while held
  // survives.
  void reset_lines(std::uint32_t& reg, std::uint32_t v, const Names& names) {
    const std::uint32_t before = reg;
    reg = v;
    for (int bit = 0; bit < 32; ++bit) {
      if (((v | before) & 1u << bit) != 0 && names[bit] != nullptr) m_.reset_device(names[bit]);
    }
  }

  void apply_enables() {
    for (int bit = 0; bit < 32; ++bit) {
      if (apb2_names()[bit] != nullptr)
        m_.set_clocked(apb2_names()[bit], (apb2enr_ & 1u << bit) != 0);
      if (apb1_names()[bit] != nullptr)
        m_.set_clocked(apb1_names()[bit], (apb1enr_ & 1u << bit) != 0);
    }
  }

  bool source_ready(Source s) const { return (cr_ & osc_[s].ready) != 0; }

  std::uint32_t pll_input_hz() const {
    return (cfgr_ & cfgr_pllsrc) != 0 ? hse_hz / ((cfgr_ & cfgr_pllxtpre) != 0 ? 2 : 1)
                                      : hsi_hz / 2;
  }

  std::uint32_t pll_hz() const {
    const std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ >> 18) & 0xF) + 2, 16);
    return pll_input_hz() * mul;
  }

  // The switch happens once the asked source is ready; SWS then follows SW, and the new clock
  // runs from then on.
  void switch_clock() {
    const std::uint32_t sw = cfgr_ & 3;
    if (sw != 3 && source_ready(static_cast<Source>(sw))) cfgr_ = (cfgr_ & ~0xCu) | sw << 2;
    Clocks c;
    const std::uint32_t sws = (cfgr_ >> 2) & 3;
    c.sysclk = sws == pll ? pll_hz() : sws == hse ? hse_hz : hsi_hz;
    const std::uint32_t hpre = (cfgr_ >> 4) & 0xF;
    static constexpr std::uint32_t ahb_div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    c.hpre = hpre < 8 ? 1 : ahb_div[hpre - 8];
    const auto apb = [](std::uint32_t p) { return p < 4 ? 1u : 1u << (p - 3); };
    c.ppre1 = apb((cfgr_ >> 8) & 7);
    c.ppre2 = apb((cfgr_ >> 11) & 7);
    const Clocks& old = m_.clocks();
    if (c.sysclk == old.sysclk && c.hpre == old.hpre && c.ppre1 == old.ppre1 &&
        c.ppre2 == old.ppre2) {
      return;
    }
    m_.set_clocks(c);
    if (c.sysclk > 72'000'000) m_.warn("SYSCLK " + mhz(c.sysclk) + " is above 72 MHz");
    if (c.pclk1() > 36'000'000) m_.warn("APB1 " + mhz(c.pclk1()) + " is above 36 MHz");
    const std::uint32_t needed = c.sysclk > 48'000'000 ? 2 : c.sysclk > 24'000'000 ? 1 : 0;
    if (m_.flash_latency < needed) {
      m_.warn("SYSCLK " + mhz(c.sysclk) + " needs " + std::to_string(needed) +
              " flash wait states, FLASH_ACR has " + std::to_string(m_.flash_latency));
    }
  }

  std::uint32_t cr_ = 0, cfgr_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
                apb1enr_ = 0;
  // Start-up times: HSI 2 us, HSE 100 us, PLL lock 50 us.
  std::array<Oscillator, 3> osc_{{{cr_hsion, cr_hsirdy, 2'000},
                                  {cr_hseon, cr_hserdy, 100'000},
                                  {cr_pllon, cr_pllrdy, 50'000}}};
  bool hse_fails_;
};

}  // namespace

std::unique_ptr<Device> make_rcc(Machine& m, bool hse_fails) {
  return std::make_unique<Rcc>(m, hse_fails);
}
void settle_clocks(Device& rcc) { static_cast<Rcc&>(rcc).settle(); }
std::span<const Register> rcc_registers() { return table.registers; }

}  // namespace emu
