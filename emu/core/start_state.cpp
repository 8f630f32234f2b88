// Start states: what earlier code (a boot loader, a debugger that reset only the core, a jump
// from other code) leaves in the chip, made by the register writes that code would have made.
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/machine.h"

namespace emu {
namespace {

constexpr std::uint32_t rcc_cr = 0x00, rcc_cfgr = 0x04, rcc_apb2enr = 0x18, rcc_apb1enr = 0x1C;
constexpr std::uint32_t cr_hseon = 1u << 16, cr_pllon = 1u << 24;
constexpr std::uint32_t cfgr_sw_pll = 2, cfgr_ppre1_div2 = 4u << 8, cfgr_pllsrc_hse = 1u << 16,
                        cfgr_pllxtpre = 1u << 17;
constexpr std::uint32_t acr_prftbe = 1u << 4;
constexpr std::uint32_t apb2_iopa = 1u << 2, apb2_iopb = 1u << 3, apb2_usart1 = 1u << 14;
constexpr std::uint32_t apb1_i2c2 = 1u << 22;
constexpr std::uint32_t crh = 0x04;  // GPIO: pins 8 to 15
constexpr std::uint32_t usart_brr = 0x08, usart_cr1 = 0x0C;
constexpr std::uint32_t usart_re = 1u << 2, usart_te = 1u << 3, usart_ue = 1u << 13;
constexpr std::uint32_t i2c_cr1 = 0x00, i2c_cr2 = 0x04, i2c_ccr = 0x1C, i2c_trise = 0x20;
constexpr std::uint32_t i2c_pe = 1, i2c_iterren = 1u << 8, i2c_itevten = 1u << 9;
constexpr std::uint32_t syst_csr = 0x010, syst_rvr = 0x014, syst_cvr = 0x018, nvic_iser = 0x100;

constexpr std::uint32_t crystal_mhz = 8;

// PLLSRC (the HSE), PLLXTPRE and PLLMUL for a rate the PLL gives from the crystal: the
// crystal's rate times 2 to 9, or half of it times 2 to 16.
std::optional<std::uint32_t> pll_fields(std::uint32_t mhz) {
  // The division drops remainders, so the tests below check divisibility as well. 72 MHz is 9
  // times the crystal and gives field 7; 36 MHz is no multiple of 8, but is 9 times the halved
  // crystal. 8 MHz fails the first test with a factor of 1 and passes the second as 2 times 4 MHz.
  const std::uint32_t undivided = mhz / crystal_mhz, halved = 2 * mhz / crystal_mhz;
  if (mhz % crystal_mhz == 0 && undivided >= 2 && undivided <= 9) {
    return cfgr_pllsrc_hse | (undivided - 2) << 18;
  }
  if (2 * mhz % crystal_mhz == 0 && halved >= 2 && halved <= 16) {
    return cfgr_pllsrc_hse | cfgr_pllxtpre | (halved - 2) << 18;
  }
  return std::nullopt;
}

// A pin's four configuration bits in CRH (pins 8 to 15).
void configure_pin(Device& port, int pin, std::uint32_t config) {
  // Pin 10 has its four bits at shift 8. They are cleared before config is put in, and config must
  // fit in four bits or it would spill into the next pin.
  const std::uint32_t shift = 4 * static_cast<std::uint32_t>(pin % 8);
  port.write(crh, (port.read(crh) & ~(0xFu << shift)) | config << shift);
}

void enable_clocks(Device& rcc, std::uint32_t apb2, std::uint32_t apb1) {
  // The old enable bits are kept, so setting up one peripheral does not switch off the clock of
  // another.
  rcc.write(rcc_apb2enr, rcc.read(rcc_apb2enr) | apb2);
  rcc.write(rcc_apb1enr, rcc.read(rcc_apb1enr) | apb1);
}

}  // namespace

bool pll_rate_possible(std::uint32_t mhz) { return pll_fields(mhz).has_value(); }

// Items are applied to state as they are read, so on a false return the ones before the bad item
// are already set. An empty item, as after a trailing comma, matches nothing and is refused.
bool parse_start_state(std::string_view text, StartState& state, std::string& error) {
  constexpr const char* accepted =
      "accepted: pll=MHZ (8 to 64 in steps of 4, or 72), primask, usart1, i2c2, systick, or a "
      "comma-separated list of them";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view item =
        text.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
    const auto quoted = [](std::string_view t) { return "'" + std::string(t) + "'"; };
    if (item == "primask") {
      state.primask = true;
    } else if (item == "usart1") {
      state.usart1 = true;
    } else if (item == "i2c2") {
      state.i2c2 = true;
    } else if (item == "systick") {
      state.systick = true;
    } else if (item.starts_with("pll=")) {
      const std::string_view digits = item.substr(4);
      std::uint32_t mhz = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mhz);
      // The number must use up all the digits: in "72MHz" parsing stops at the M and the item is
      // refused.
      if (ec != std::errc() || end != digits.data() + digits.size() || !pll_rate_possible(mhz)) {
        error = quoted(item) + " is not a rate the PLL gives from the 8 MHz crystal; " + accepted;
        return false;
      }
      // Naming the same rate twice is accepted; two different rates are not.
      if (state.pll_mhz != 0 && state.pll_mhz != mhz) {
        error = quoted(item) + " after pll=" + std::to_string(state.pll_mhz) +
                ": the PLL runs at one rate; " + accepted;
        return false;
      }
      state.pll_mhz = mhz;
    } else {
      error = quoted(item) + " is not a start state; " + accepted;
      return false;
    }
    if (comma == std::string_view::npos) return true;
    begin = comma + 1;
  }
}

// The clocks come first, because the baud rate, the I2C timing and the SysTick reload below are
// computed from the clocks then in force.
void Machine::leave(const StartState& left) {
  Device& rcc = *device("RCC");
  if (left.pll_mhz != 0) {
    const std::uint32_t mhz = left.pll_mhz;
    const std::optional<std::uint32_t> fields = pll_fields(mhz);
    if (!fields) {
      throw std::invalid_argument("the PLL cannot run at " + std::to_string(mhz) +
                                  " MHz from the 8 MHz crystal");
    }
    // The flash wait states go up before the clock does: none up to 24 MHz, one up to 48, two
    // above.
    device("FLASH")->write(0, (mhz > 48 ? 2 : mhz > 24 ? 1 : 0) | acr_prftbe);
    // APB1 may run at no more than 36 MHz, so faster rates are halved for it: 72 becomes 36. The
    // PLL's source and factor are written before PLLON, since the chip locks them while the PLL
    // runs.
    const std::uint32_t cfgr = *fields | (mhz > 36 ? cfgr_ppre1_div2 : 0);
    rcc.write(rcc_cfgr, cfgr);
    rcc.write(rcc_cr, rcc.read(rcc_cr) | cr_hseon | cr_pllon);
    settle_clocks(rcc);
    rcc.write(rcc_cfgr, cfgr | cfgr_sw_pll);
  }
  if (left.usart1) {
    enable_clocks(rcc, apb2_iopa | apb2_usart1, 0);
    configure_pin(*device("GPIOA"), 9, 0xB);   // alternate-function push-pull, 50 MHz
    configure_pin(*device("GPIOA"), 10, 0x4);  // floating input
    Device& usart = *device("USART1");
    const std::uint32_t baud = 115'200;
    // Adding half of baud rounds to the nearest divisor: 64 MHz over 115200 is 555.56 and gives
    // 556.
    usart.write(usart_brr, (clocks_.pclk2() + baud / 2) / baud);
    usart.write(usart_cr1, usart_ue | usart_te | usart_re);
  }
  if (left.i2c2) {
    enable_clocks(rcc, apb2_iopb, apb1_i2c2);
    configure_pin(*device("GPIOB"), 10, 0xF);  // alternate-function open-drain, 50 MHz
    configure_pin(*device("GPIOB"), 11, 0xF);
    Device& i2c = *device("I2C2");
    // With pclk1 at 36 MHz, freq is 36, CCR is 180 and TRISE is 37. PE is set last, because CCR
    // and TRISE must be configured while the peripheral is disabled.
    const std::uint32_t freq = clocks_.pclk1() / 1'000'000;
    i2c.write(i2c_cr2, freq | i2c_itevten | i2c_iterren);
    i2c.write(i2c_ccr, clocks_.pclk1() / (2 * 100'000));  // standard mode, 100 kHz
    i2c.write(i2c_trise, freq + 1);
    i2c.write(i2c_cr1, i2c_pe);
    // Each enable register covers 32 interrupts and these two are in the second, so 32 is
    // subtracted: interrupt 33 becomes bit 1 of the word at nvic_iser + 4.
    const std::uint32_t lines = 1u << (irq_i2c2_ev - 32) | 1u << (irq_i2c2_er - 32);
    scs_->write(nvic_iser + 4, lines);
  }
  if (left.systick) {
    // The counter takes the reload value plus one cycles per period, so 72 MHz needs 71999 for 1
    // ms. Writing the current value then clears it, and the first period starts from the reload.
    scs_->write(syst_rvr, clocks_.hclk() / 1000 - 1);
    scs_->write(syst_cvr, 0);
    scs_->write(syst_csr, 0x7);  // the core clock, its interrupt, counting
  }
  if (left.primask) {
    const std::uint32_t one = 1;
    // PRIMASK is a core register without an address, so it is set in the engine and not through a
    // model.
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &one);
  }
}

}  // namespace emu
