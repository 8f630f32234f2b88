// AFIO: only the debug port setting of MAPR is modelled.
#include "core/machine.h"

namespace emu {
namespace {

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

std::unique_ptr<Device> make_afio(Machine& m) { return std::make_unique<Afio>(m); }

}  // namespace emu
