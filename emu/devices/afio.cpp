// AFIO: only the debug port setting of MAPR is modelled.
#include "core/machine.h"

namespace emu {
namespace {

// Remapped pins and external interrupts are not modelled: of MAPR only SWJ_CFG, the debug port.
constexpr auto table = make_table<0x20>({
    reg(0x00, "EVCR", 0),
    reg(0x04, "MAPR", 0x0700'0000),
    reg(0x08, "EXTICR1", 0),
    reg(0x0C, "EXTICR2", 0),
    reg(0x10, "EXTICR3", 0),
    reg(0x14, "EXTICR4", 0),
    reg(0x1C, "MAPR2", 0),
});

class Afio final : public Device {
 public:
  explicit Afio(Machine& m) : Device(m, "AFIO", table.map()) { clocked = false; }
  std::uint32_t read(std::uint32_t o) override {
    readable(o);
    return 0;
  }
  void write(std::uint32_t o, std::uint32_t v) override { accept(o, v); }
};

}  // namespace

std::unique_ptr<Device> make_afio(Machine& m) { return std::make_unique<Afio>(m); }
std::span<const Register> afio_registers() { return table.registers; }

}  // namespace emu
