// Clock tree (RCC), flash interface, GPIO ports and AFIO.
#include <cstdio>
#include <string>

#include "machine.h"
#include "sim/world.h"

namespace emu {
namespace {

// Models the clock tree, flash latency register, GPIO ports and AFIO as devices driven by register
// reads and writes. Clock register writes start oscillator timers, gate or reset peripherals by
// name, and move the system clock once the chosen source is ready. The flash device leaves its
// latency in the machine, where the clock code compares it with the speed, so firmware has to
// raise the latency before the clock to avoid a warning. Port B is tied to the simulated I2C bus.
// Factories at the end hand out the devices as owned pointers.
constexpr std::uint32_t hsi_hz = 8'000'000;
constexpr std::uint32_t hse_hz = 8'000'000;
// Start-up times, in CPU cycles at the clock running when they start (HSI 8 MHz at reset).
constexpr std::uint64_t hse_startup_cycles = 800;  // 100 us
constexpr std::uint64_t pll_lock_cycles = 400;     // 50 us

// %g drops trailing zeros: 72'000'000 gives "72 MHz" and 4'500'000 gives "4.5 MHz".
std::string mhz(std::uint32_t hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%g MHz", hz / 1e6);
  return text;
}

// HSERDY and PLLRDY are set only in advance(), when a pending ready time has come; a ready time
// equal to never means nothing is pending. SWS changes only in switch_clock(), apart from reset.
class Rcc final : public Device {
 public:
  Rcc(Machine& m, bool hse_fails) : Device(m, "RCC"), hse_fails_(hse_fails) {}

  const char* register_name(std::uint32_t o) const override {
    static const char* const names[] = {"CR",     "CFGR",    "CIR",     "APB2RSTR", "APB1RSTR",
                                        "AHBENR", "APB2ENR", "APB1ENR", "BDCR",     "CSR"};
    return o / 4 < 10 ? names[o / 4] : "reserved";
  }

  void reset() override {
    cr_ = 0x83;  // HSION, HSIRDY, HSITRIM 16
    cfgr_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = 0x14;
    apb2enr_ = apb1enr_ = 0;
    hse_ready_at_ = pll_ready_at_ = never;
    // The enable registers were just cleared, so this takes the clock from each named peripheral.
    apply_enables();
  }

  std::uint32_t read(std::uint32_t o) override {
    // Brings the ready bits up to the current cycle first, so a polling loop sees them as soon as
    // they are due.
    advance(m_.cycle());
    switch (o) {
      case 0x00:
        return cr_;
      case 0x04:
        return cfgr_;
      case 0x08:
        return 0;
      case 0x0C:
        return apb2rstr_;
      case 0x10:
        return apb1rstr_;
      case 0x14:
        return ahbenr_;
      case 0x18:
        return apb2enr_;
      case 0x1C:
        return apb1enr_;
      case 0x20:
        return 0;
      case 0x24:
        return 0x0C00'0000;  // reset by pin and at power-on
      default:
        unmodelled("no such register");
        return 0;
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    advance(m_.cycle());
    switch (o) {
      case 0x00: {
        if (!check_bits(v, 0x0303'FFFB)) return;  // no HSE bypass, no clock security system
        // Only HSION, HSITRIM, HSEON and PLLON are stored. Ready bits written back by a
        // read-modify-write pass the check above but have no effect.
        const std::uint32_t rw = 0x0101'00F9;
        const bool hse_on = (v & 1u << 16) != 0, pll_on = (v & 1u << 24) != 0;
        // Only a 0-to-1 change of HSEON starts the timer, so writing CR again during start-up does
        // not restart it. With hse_fails_ no timer starts, and HSERDY stays clear.
        if (hse_on && (cr_ & 1u << 16) == 0 && !hse_fails_) {
          hse_ready_at_ = m_.cycle() + hse_startup_cycles;
        }
        // Turning the oscillator off also cancels a start-up in progress; otherwise the ready bit
        // would appear later for a stopped clock.
        if (!hse_on) {
          cr_ &= ~(1u << 17);
          hse_ready_at_ = never;
        }
        if (pll_on && (cr_ & 1u << 24) == 0) pll_ready_at_ = m_.cycle() + pll_lock_cycles;
        if (!pll_on) {
          cr_ &= ~(1u << 25);
          pll_ready_at_ = never;
        }
        cr_ = (cr_ & ~rw) | (v & rw);
        m_.schedule(std::min(hse_ready_at_, pll_ready_at_));
        switch_clock();
        return;
      }
      case 0x04:
        if (!check_bits(v, 0x007F'FFF3)) return;  // no MCO output
        // Bits 16 to 21 hold the PLL source, the HSE divider and the multiplier. Writing their
        // present values back is accepted while the PLL is on; a change drops the whole write,
        // including any new SW value.
        if ((cr_ & 1u << 24) != 0 && ((v ^ cfgr_) & 0x003F'0000) != 0) {
          unmodelled("PLL source or multiplier changed while the PLL runs");
          return;
        }
        // SWS (bits 2 and 3) is read-only to firmware, so its old value is kept.
        cfgr_ = (cfgr_ & 0xC) | (v & ~0xCu);
        switch_clock();
        return;
      case 0x08:
        check_bits(v, 0x009F'0000);
        return;  // clearing ready-interrupt flags only
      case 0x0C:
        reset_lines(apb2rstr_, v, apb2_names());
        return;
      case 0x10:
        reset_lines(apb1rstr_, v, apb1_names());
        return;
      case 0x14:
        ahbenr_ = v;
        return;
      case 0x18:
        apb2enr_ = v;
        apply_enables();
        return;
      case 0x1C:
        apb1enr_ = v;
        apply_enables();
        return;
      case 0x20:
        check_bits(v, 0);
        return;
      case 0x24:
        check_bits(v, 1u << 24);
        return;  // RMVF
      default:
        unmodelled("no such register");
        return;
    }
  }

  std::uint64_t next_event() const override { return std::min(hse_ready_at_, pll_ready_at_); }

  // The PLL locks only if its source is ready; otherwise its ready time stays pending for a later
  // call. Example: HSE and PLL turned on together at cycle 0 are due at 800 and 400. At 400 the
  // PLL still lacks HSE; at 800 HSE is handled first, so both bits are set in the same call.
  void advance(std::uint64_t cycle) override {
    if (hse_ready_at_ <= cycle) {
      cr_ |= 1u << 17;
      hse_ready_at_ = never;
    }
    if (pll_ready_at_ <= cycle && source_ready((cfgr_ & 1u << 16) != 0 ? 1 : 0)) {
      cr_ |= 1u << 25;
      pll_ready_at_ = never;
    }
    // Completes a switch requested through SW before its source was ready.
    switch_clock();
  }

 private:
  using Names = std::array<const char*, 32>;
  // Indexed by bit number, for the reset register and the enable register alike. A null entry is a
  // bit with no named device, which both loops skip.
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

  // A peripheral is held in reset while its bit is set.
  void reset_lines(std::uint32_t& reg, std::uint32_t v, const Names& names) {
    reg = v;
    for (int bit = 0; bit < 32; ++bit) {
      // Issued at each write that has the bit set; clearing the bit only updates the register.
      if ((v & 1u << bit) != 0 && names[bit] != nullptr) m_.reset_device(names[bit]);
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

  // 0 HSI, 1 HSE, 2 PLL.
  bool source_ready(std::uint32_t source) const {
    switch (source) {
      case 0:
        return (cr_ & 2) != 0;
      case 1:
        return (cr_ & 1u << 17) != 0;
      case 2:
        return (cr_ & 1u << 25) != 0;
      default:
        return false;
    }
  }

  // The field holds the multiplier minus 2, capped at 16: field 7 with undivided HSE gives 8 MHz x
  // 9 = 72 MHz. HSI always enters halved, so it reaches at most 4 MHz x 16 = 64 MHz.
  std::uint32_t pll_hz() const {
    const std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ >> 18) & 0xF) + 2, 16);
    const std::uint32_t in =
        (cfgr_ & 1u << 16) != 0 ? hse_hz / ((cfgr_ & 1u << 17) != 0 ? 2 : 1) : hsi_hz / 2;
    return in * mul;
  }

  // The switch happens once the asked source is ready; SWS then follows SW.
  void switch_clock() {
    const std::uint32_t sw = cfgr_ & 3;
    // While the requested source is not ready, SWS and therefore the system clock stay on the old
    // one.
    if (sw != 3 && source_ready(sw)) cfgr_ = (cfgr_ & ~0xCu) | sw << 2;
    Clocks c;
    const std::uint32_t sws = (cfgr_ >> 2) & 3;
    c.sysclk = sws == 2 ? pll_hz() : sws == 1 ? hse_hz : hsi_hz;
    const std::uint32_t hpre = (cfgr_ >> 4) & 0xF;
    static constexpr std::uint32_t ahb_div[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    // Values below 8 do not divide. 8 gives 2, 11 gives 16 and 12 gives 64: there is no division
    // by 32.
    c.hpre = hpre < 8 ? 1 : ahb_div[hpre - 8];
    // Values below 4 do not divide; 4 gives 2 and 7 gives 16.
    const auto apb = [](std::uint32_t p) { return p < 4 ? 1u : 1u << (p - 3); };
    c.ppre1 = apb((cfgr_ >> 8) & 7);
    c.ppre2 = apb((cfgr_ >> 11) & 7);
    // This runs on each RCC access through advance(), so unchanged clocks must return here, or the
    // warnings would repeat on every poll.
    const Clocks& old = m_.clocks();
    if (c.sysclk == old.sysclk && c.hpre == old.hpre && c.ppre1 == old.ppre1 &&
        c.ppre2 == old.ppre2) {
      return;
    }
    m_.set_clocks(c);
    if (c.sysclk > 72'000'000) m_.warn("SYSCLK " + mhz(c.sysclk) + " is above 72 MHz");
    if (c.pclk1() > 36'000'000) m_.warn("APB1 " + mhz(c.pclk1()) + " is above 36 MHz");
    // Example: 72 MHz needs 2 wait states. The latency is compared only when the clocks change;
    // the warnings do not stop the switch.
    const std::uint32_t needed = c.sysclk > 48'000'000 ? 2 : c.sysclk > 24'000'000 ? 1 : 0;
    if (m_.flash_latency < needed) {
      m_.warn("SYSCLK " + mhz(c.sysclk) + " needs " + std::to_string(needed) +
              " flash wait states, FLASH_ACR has " + std::to_string(m_.flash_latency));
    }
  }

  std::uint32_t cr_ = 0, cfgr_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
                apb1enr_ = 0;
  std::uint64_t hse_ready_at_ = never, pll_ready_at_ = never;
  bool hse_fails_;
};

class FlashInterface final : public Device {
 public:
  explicit FlashInterface(Machine& m) : Device(m, "FLASH") {}
  const char* register_name(std::uint32_t o) const override { return o == 0 ? "ACR" : "?"; }
  void reset() override { acr_ = 0x30; }
  std::uint32_t read(std::uint32_t o) override {
    if (o != 0) unmodelled("no such register (only ACR is modelled)");
    return acr_;
  }
  void write(std::uint32_t o, std::uint32_t v) override {
    if (o != 0) return unmodelled("no such register (only ACR is modelled)");
    if (!check_bits(v, 0x3F)) return;
    // A refused value leaves both ACR and the machine's latency as they were.
    if ((v & 7) > 2) return unmodelled("LATENCY above two wait states is reserved");
    // PRFTBS follows PRFTBE.
    acr_ = (v & 0x1F) | ((v & 0x10) != 0 ? 0x20 : 0);
    m_.flash_latency = v & 7;
  }

 private:
  std::uint32_t acr_ = 0x30;
};

// Both configuration registers live in one 64-bit word, four bits per pin, so pin n starts at bit
// 4n across the CRL/CRH boundary. The port number selects special wiring: 0 has idle receive
// lines, 1 the I2C bus and 2 the LED.
class Gpio final : public Device {
 public:
  Gpio(Machine& m, const char* name, int port) : Device(m, name), port_(port) { clocked = false; }

  const char* register_name(std::uint32_t o) const override {
    static const char* const names[] = {"CRL", "CRH", "IDR", "ODR", "BSRR", "BRR", "LCKR"};
    return o / 4 < 7 ? names[o / 4] : "reserved";
  }

  void reset() override {
    cr_ = 0x4444'4444'4444'4444ull;  // floating inputs
    odr_ = 0;
    // ODR is already 0, so passing 0 records no LED change, while port B still releases its bus
    // lines.
    update_pins(0);
  }

  // SDA (PB11) reads the bus, where a stuck-sda window begins and ends at device times that
  // no model schedules as an event: port B's inputs do not hold still until the next event.
  bool steady_read(std::uint32_t o, std::uint32_t& per_cycle) const override {
    per_cycle = 0;
    return port_ != 1 || o != 0x08;
  }

  std::uint32_t read(std::uint32_t o) override {
    switch (o) {
      case 0x00:
        return static_cast<std::uint32_t>(cr_);
      case 0x04:
        return static_cast<std::uint32_t>(cr_ >> 32);
      case 0x08:
        return idr();
      case 0x0C:
        return odr_;
      default:
        unmodelled("no such register or write-only");
        return 0;
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    // Kept so that update_pins() can tell whether the LED bit changed.
    const std::uint32_t before = odr_;
    switch (o) {
      case 0x00:
        cr_ = (cr_ & ~0xFFFF'FFFFull) | v;
        break;
      case 0x04:
        cr_ = (cr_ & 0xFFFF'FFFFull) | std::uint64_t{v} << 32;
        break;
      case 0x0C:
        if (!check_bits(v, 0xFFFF)) return;
        odr_ = v;
        break;
      case 0x10:
        // The upper half clears and the lower half sets: 0x8000'0000 clears pin 15, and
        // 0x0001'0001 leaves pin 0 set.
        odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFF);
        break;  // set wins
      case 0x14:
        if (!check_bits(v, 0xFFFF)) return;
        odr_ &= ~v;
        break;
      default:
        unmodelled("no such register");
        return;
    }
    update_pins(before);
  }

 private:
  // Mode 0 is an input; other values are outputs. For pin 10 the mode sits at bit 40 and cnf at
  // bit 42.
  std::uint32_t mode(int pin) const { return static_cast<std::uint32_t>(cr_ >> (4 * pin)) & 3; }
  std::uint32_t cnf(int pin) const { return static_cast<std::uint32_t>(cr_ >> (4 * pin + 2)) & 3; }
  bool gpio_output(int pin) const { return mode(pin) != 0 && cnf(pin) < 2; }
  bool af_output(int pin) const { return mode(pin) != 0 && cnf(pin) >= 2; }

  // Builds the input levels on each read from the configuration, ODR and the bus, storing nothing.
  // A pin that matches no branch, such as an ordinary floating input, reads 0.
  std::uint32_t idr() {
    std::uint32_t v = 0;
    const bool sda_low = m_.world().bus().sda_low(m_.now_ns());
    for (int pin = 0; pin < 16; ++pin) {
      bool high = false;
      // One branch per pin state, in the order they take precedence; some read alike.
      // NOLINTBEGIN(bugprone-branch-clone)
      if (port_ == 1 && (pin == 10 || pin == 11)) {
        // The bus lines, pulled up: low when anyone drives them low.
        const bool driven_low = gpio_output(pin) && (odr_ & 1u << pin) == 0;
        high = !driven_low && !(pin == 11 && sda_low);
      } else if (gpio_output(pin)) {
        high = (odr_ & 1u << pin) != 0;
      } else if (af_output(pin)) {
        high = true;  // an idle serial or bus line
      } else if (cnf(pin) == 2) {
        // Outputs were handled above, so this pin is an input and its ODR bit selects the pull
        // direction.
        high = (odr_ & 1u << pin) != 0;  // pull-up or pull-down
      } else if (port_ == 0 && (pin == 10 || pin == 3)) {
        high = true;  // an idle receive line
      }
      // NOLINTEND(bugprone-branch-clone)
      if (high) v |= 1u << pin;
    }
    return v;
  }

  void update_pins(std::uint32_t before) {
    if (port_ == 1) {
      I2cPins& p = m_.pins;
      // Must be taken before the fields below are overwritten, since it describes the previous SCL
      // level. A line not driven as a GPIO output counts as high.
      const bool was_high = !p.scl_gpio_output || !p.scl_driven_low;
      p.scl_gpio_output = gpio_output(10);
      p.sda_gpio_output = gpio_output(11);
      p.scl_driven_low = p.scl_gpio_output && (odr_ & 1u << 10) == 0;
      p.sda_driven_low = p.sda_gpio_output && (odr_ & 1u << 11) == 0;
      const bool high = !p.scl_gpio_output || !p.scl_driven_low;
      // A rising SCL edge made by hand clocks whatever holds SDA.
      if (p.scl_gpio_output && !was_high && high) m_.world().bus().clock_pulse(m_.now_ns());
      // Called last, so the listener sees all four pin fields updated.
      if (p.changed) p.changed();
    }
    // Records only a change of ODR bit 15 while the pin is a GPIO output. A configuration write
    // alone leaves ODR equal to before and records nothing.
    if (port_ == 2 && ((before ^ odr_) & 1u << 15) != 0 && gpio_output(15) &&
        m_.events() != nullptr) {
      m_.events()->record(m_.now_ns(), "led", (odr_ & 1u << 15) != 0 ? "\"pc15\":1" : "\"pc15\":0");
    }
  }

  int port_;
  std::uint64_t cr_ = 0;
  std::uint32_t odr_ = 0;
};

// Keeps no state: reads return 0 and writes are only checked.
class Afio final : public Device {
 public:
  explicit Afio(Machine& m) : Device(m, "AFIO") { clocked = false; }
  const char* register_name(std::uint32_t o) const override {
    static const char* const names[] = {"EVCR",    "MAPR",    "EXTICR1",  "EXTICR2",
                                        "EXTICR3", "EXTICR4", "reserved", "MAPR2"};
    return o / 4 < 8 ? names[o / 4] : "reserved";
  }
  std::uint32_t read(std::uint32_t o) override {
    if (o > 0x1C || o == 0x18) unmodelled("no such register");
    return 0;
  }
  void write(std::uint32_t o, std::uint32_t v) override {
    if (o > 0x1C || o == 0x18) return unmodelled("no such register");
    // Only the debug port setting: remapped pins and external interrupts are not modelled.
    check_bits(v, o == 0x04 ? 0x0700'0000u : 0u);
  }
};

}  // namespace

// With hse_fails set, the external oscillator never becomes ready, which exercises the firmware's
// start-up failure path.
std::unique_ptr<Device> make_rcc(Machine& m, bool hse_fails) {
  return std::make_unique<Rcc>(m, hse_fails);
}
std::unique_ptr<Device> make_flash_interface(Machine& m) {
  return std::make_unique<FlashInterface>(m);
}
std::unique_ptr<Device> make_gpio(Machine& m, const char* name, int port) {
  return std::make_unique<Gpio>(m, name, port);
}
std::unique_ptr<Device> make_afio(Machine& m) { return std::make_unique<Afio>(m); }

}  // namespace emu
