// The devices' register tables by device name, and the findings every model makes from its
// table.
#include <algorithm>

#include "core/machine.h"

namespace emu {

void Device::finding(const std::string& why) { m_.stop_finding(why); }

// Only the offending bits go into the finding: with 0x700 implemented, a value of 0x701 names 0x1.
// False tells the caller to drop the write.
bool Device::check_bits_of(std::uint32_t offset, std::uint32_t value) {
  const std::uint32_t implemented = at(offset).bits;
  if ((value & ~implemented) == 0) return true;
  finding("bits " + hex(value & ~implemented) + " are not modelled");
  return false;
}

std::span<const Register> register_table(std::string_view device) {
  if (device == "SCS") return scs_registers();
  if (device == "DWT") return dwt_registers();
  if (device == "RCC") return rcc_registers();
  if (device == "FLASH") return flash_registers();
  if (device == "AFIO") return afio_registers();
  if (device == "DBGMCU") return dbgmcu_registers();
  if (device == "I2C2") return i2c_registers();
  if (device == "USART1" || device == "USART2") return usart_registers();
  constexpr std::string_view ports = "ABCDE";
  // The length is tested first, so device[4] exists and nothing follows the port letter: GPIOC
  // gives index 2, GPIOF falls through.
  if (device.size() == 5 && device.starts_with("GPIO") &&
      ports.find(device[4]) != std::string_view::npos) {
    return gpio_registers(static_cast<int>(ports.find(device[4])));
  }
  // A name with no table gives an empty span, not a finding.
  return {};
}

}  // namespace emu
