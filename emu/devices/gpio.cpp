// The GPIO ports: pin configuration, output data, and the pins of port B as the I2C lines
// see them.
#include <string>

#include "core/machine.h"
#include "sim/world.h"

namespace emu {
namespace {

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
        finding("no such register or write-only");
        return 0;
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    const std::uint32_t before = odr_;
    switch (o) {
      case 0x00:
        cr_ = (cr_ & ~0xFFFF'FFFFull) | v;
        break;
      case 0x04:
        if (port_ == 1 && !bus_pins_open_drain(v)) return;
        cr_ = (cr_ & 0xFFFF'FFFFull) | std::uint64_t{v} << 32;
        break;
      case 0x0C:
        if (!check_bits(v, 0xFFFF)) return;
        odr_ = v;
        break;
      case 0x10:
        odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFF);
        break;  // set wins
      case 0x14:
        if (!check_bits(v, 0xFFFF)) return;
        odr_ &= ~v;
        break;
      default:
        finding("no such register");
        return;
    }
    update_pins(before);
  }

 private:
  std::uint32_t mode(int pin) const { return static_cast<std::uint32_t>(cr_ >> (4 * pin)) & 3; }
  std::uint32_t cnf(int pin) const { return static_cast<std::uint32_t>(cr_ >> (4 * pin + 2)) & 3; }
  bool gpio_output(int pin) const { return mode(pin) != 0 && cnf(pin) < 2; }
  bool af_output(int pin) const { return mode(pin) != 0 && cnf(pin) >= 2; }

  // PB10 and PB11 are the board's bus lines, with pull-ups and a target on them: the
  // controller's alternate function is open-drain only, so alternate push-pull there fights
  // any device that pulls the line low.
  bool bus_pins_open_drain(std::uint32_t crh) {
    for (int pin = 10; pin <= 11; ++pin) {
      const std::uint32_t field = crh >> (4 * (pin - 8)) & 0xF;
      if ((field & 3) != 0 && (field >> 2) == 2) {
        finding(std::string(pin == 10 ? "PB10 (I2C2 SCL)" : "PB11 (I2C2 SDA)") +
                " set up as an alternate-function push-pull output: an I2C line is "
                "open-drain (alternate-function open-drain for the controller), or it "
                "drives high against every device that holds it low");
        return false;
      }
    }
    return true;
  }

  std::uint32_t idr() {
    std::uint32_t v = 0;
    const std::uint32_t lines = port_ == 1 && m_.pins.levels ? m_.pins.levels() : 3u;
    for (int pin = 0; pin < 16; ++pin) {
      bool high = false;
      // One branch per pin state, in the order they take precedence; some read alike.
      // NOLINTBEGIN(bugprone-branch-clone)
      if (port_ == 1 && (pin == 10 || pin == 11)) {
        // The bus lines as the pull-ups, the pins and the targets make them.
        high = (lines >> (pin - 10) & 1) != 0;
      } else if (gpio_output(pin)) {
        high = (odr_ & 1u << pin) != 0;
      } else if (af_output(pin)) {
        high = true;  // an idle serial or bus line
      } else if (cnf(pin) == 2) {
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
      p.scl_gpio_output = gpio_output(10);
      p.sda_gpio_output = gpio_output(11);
      p.scl_driven_low = p.scl_gpio_output && (odr_ & 1u << 10) == 0;
      p.sda_driven_low = p.sda_gpio_output && (odr_ & 1u << 11) == 0;
      p.scl_push_pull = p.scl_gpio_output && cnf(10) == 0;
      p.sda_push_pull = p.sda_gpio_output && cnf(11) == 0;
      p.scl_controller = af_output(10) && cnf(10) == 3;
      p.sda_controller = af_output(11) && cnf(11) == 3;
      // The lines' timing, the clock pulses they make and the errata's sequence are the I2C
      // model's.
      if (p.changed) p.changed();
    }
    if (port_ == 2 && ((before ^ odr_) & 1u << 15) != 0 && gpio_output(15) &&
        m_.events() != nullptr) {
      m_.events()->record(m_.now_ns(), "led", (odr_ & 1u << 15) != 0 ? "\"pc15\":1" : "\"pc15\":0");
    }
  }

  int port_;
  std::uint64_t cr_ = 0;
  std::uint32_t odr_ = 0;
};

}  // namespace

std::unique_ptr<Device> make_gpio(Machine& m, const char* name, int port) {
  return std::make_unique<Gpio>(m, name, port);
}

}  // namespace emu
