// System memory as the chip holds it, and the debug unit's ID code.
#include <cstring>

#include "core/machine.h"

namespace emu {

// The ROM boot loader's code is not modelled as instructions (its protocol is: rom_loader.cpp);
// its vector table is a stand-in with the stack pointer in SRAM and every vector pointing into
// system memory, so that an exception taken through it is seen for what it is. Below the
// option bytes the chip keeps its flash size in KiB and its unique ID.
std::vector<std::uint8_t> make_system_memory() {
  std::vector<std::uint8_t> m(system_memory_size, 0);
  const auto put = [&m](std::uint32_t at, std::uint32_t v) { std::memcpy(m.data() + at, &v, 4); };
  put(0, sram_base + 0x1000);
  for (std::uint32_t n = 1; n < exception_count; ++n)
    put(4 * n, system_memory_base + 0x400 + 4 * n + 1);
  const std::uint16_t kib = flash_size / 1024;
  std::memcpy(m.data() + (flash_size_register - system_memory_base), &kib, 2);
  // One chip's ID: lot and wafer coordinates as the factory writes them.
  constexpr std::uint8_t uid[12] = {0x38, 0xFF, 0xD7, 0x05, 0x42, 0x47,
                                    0x31, 0x39, 0x53, 0x60, 0x23, 0x43};
  std::memcpy(m.data() + (unique_id_base - system_memory_base), uid, sizeof uid);
  factory_option_bytes(m.data() + (option_bytes_base - system_memory_base));
  // The rest of the page past the option bytes reads as erased.
  std::memset(m.data() + (option_bytes_base - system_memory_base) + option_bytes_size, 0xFF,
              system_memory_size - (option_bytes_base - system_memory_base) - option_bytes_size);
  return m;
}

namespace {

// DBGMCU_IDCODE: the device ID and revision. As the errata has it, the core reads it (and
// DBGMCU_CR) as 0 unless a debugger is attached; a debugger's read gets the ID.
constexpr std::uint32_t idcode_offset = 0x00;

// Debug in low-power modes and the stopped peripherals are not modelled.
constexpr auto table = make_table<0x08>({
    reg(idcode_offset, "IDCODE", 0).reads(Read::debugger).read_only(),
    reg(0x04, "CR", 0),
});

class Dbgmcu final : public Device {
 public:
  explicit Dbgmcu(Machine& m)
      : Device(m, "DBGMCU",
               table.map("no such register", "no such register (IDCODE is read-only)")) {}
  std::uint32_t read(std::uint32_t o) override {
    readable(o);
    return 0;
  }
  void write(std::uint32_t o, std::uint32_t v) override { accept(o, v); }

 protected:
  std::uint32_t quiet_read(std::uint32_t) override { return idcode; }
};

}  // namespace

std::unique_ptr<Device> make_dbgmcu(Machine& m) { return std::make_unique<Dbgmcu>(m); }
std::span<const Register> dbgmcu_registers() { return table.registers; }

}  // namespace emu
