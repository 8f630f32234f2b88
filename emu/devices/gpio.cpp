// The GPIO ports: pin configuration, output data, and the pins of port B as the I2C lines
// see them.
#include <string>

#include "core/machine.h"
#include "sim/world.h"

namespace emu {
namespace {

constexpr std::uint32_t crl = 0x00, crh = 0x04, idr_offset = 0x08, odr = 0x0C, bsrr = 0x10,
                        brr = 0x14, lckr = 0x18;
constexpr std::uint32_t floating_inputs = 0x4444'4444;

// SDA (PB11) reads the bus, where a stuck-sda window begins and ends at device times that no
// model schedules as an event: port B's inputs do not hold still until the next event.
consteval auto gpio_table(Read idr) {
  return make_table<0x1C>({
      reg(crl, "CRL", all_bits).resets_to(floating_inputs),
      reg(crh, "CRH", all_bits).resets_to(floating_inputs),
      reg(idr_offset, "IDR", 0).reads(idr).read_only(), reg(odr, "ODR", 0xFFFF),
      reg(bsrr, "BSRR", all_bits).write_only(), reg(brr, "BRR", 0xFFFF).write_only(),
      reg(lckr, "LCKR", 0).write_only().read_only(),  // pin locking is not modelled
  });
}
constexpr auto table = gpio_table(Read::plain);
constexpr auto port_b_table = gpio_table(Read::moves);

class Gpio final : public Device {
 public:
  Gpio(Machine& m, const char* name, int port)
      : Device(m, name,
               (port == 1 ? port_b_table : table)
                   .map("no such register or write-only", "no such register")),
        port_(port) {
    clocked = false;
  }

  void reset() override {
    cr_ = std::uint64_t{reset_value(crh)} << 32 | reset_value(crl);
    odr_ = 0;
    update_pins(0);
  }

  std::uint32_t read(std::uint32_t o) override {
    if (!readable(o)) return 0;
    switch (o) {
      case crl:
        return static_cast<std::uint32_t>(cr_);
      case crh:
        return static_cast<std::uint32_t>(cr_ >> 32);
      case idr_offset:
        return idr();
      default:
        return odr_;
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    if (!accept(o, v)) return;
    const std::uint32_t before = odr_;
    switch (o) {
      case crl:
        cr_ = (cr_ & ~0xFFFF'FFFFull) | v;
        break;
      case crh:
        if (port_ == 1 && !bus_pins_open_drain(v)) return;
        cr_ = (cr_ & 0xFFFF'FFFFull) | std::uint64_t{v} << 32;
        break;
      case odr:
        odr_ = v;
        break;
      case bsrr:
        odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFF);
        break;  // set wins
      default:  // BRR
        odr_ &= ~v;
        break;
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
std::span<const Register> gpio_registers(int port) {
  return port == 1 ? port_b_table.registers : table.registers;
}

}  // namespace emu
