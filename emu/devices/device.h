// The device interface every register model implements, the clock rates they run from, and
// the constructors of the models.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emu/registers.h"

namespace emu {

inline constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// A word as eight hexadecimal digits, for messages.
std::string hex(std::uint32_t v);

class Machine;

// A device's register table with a lookup by word offset, built when the program is
// compiled: the register of every word in the first span bytes, at the cost of an index.
struct RegisterMap {
  std::span<const Register> registers;
  const std::uint8_t* index = nullptr;  // per word: the register's place, or no_register
  std::uint32_t words = 0;
  // The findings for an offset without a readable or writable register.
  const char* no_read = "no such register";
  const char* no_write = "no such register";
  static constexpr std::uint8_t no_register = 0xFF;
};

// Never defined: called only by a table that does not compile.
void register_table_out_of_order();

template <std::uint32_t Span, std::size_t N>
struct RegisterTable {
  std::array<Register, N> registers;
  std::array<std::uint8_t, Span / 4> index;

  RegisterMap map(const char* no_read = "no such register",
                  const char* no_write = "no such register") const {
    return {registers, index.data(), Span / 4, no_read, no_write};
  }
};

// The table of the registers given, which must be in the order of their offsets, word
// aligned, not overlapping, and inside span bytes.
template <std::uint32_t Span, std::size_t N>
consteval RegisterTable<Span, N> make_table(const Register (&registers)[N]) {
  static_assert(N < RegisterMap::no_register);
  RegisterTable<Span, N> t{};
  t.index.fill(RegisterMap::no_register);
  std::uint32_t end = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const Register& r = registers[i];
    if (r.offset % 4 != 0 || r.offset < end || r.offset + 4u * r.words > Span) {
      register_table_out_of_order();  // not a constant expression: the table does not compile
    }
    end = r.offset + 4u * r.words;
    t.registers[i] = r;
    for (std::uint32_t w = 0; w < r.words; ++w) {
      t.index[r.offset / 4 + w] = static_cast<std::uint8_t>(i);
    }
  }
  return t;
}

// A register block. Offsets are word aligned; the machine splits narrower accesses. What a
// register is (its name, whether it exists, which bits it takes, how its reads behave) comes
// from the device's table; read and write are the side effects and the values.
class Device {
 public:
  Device(Machine& m, const char* name, const RegisterMap& registers)
      : m_(m), name_(name), map_(registers) {}
  virtual ~Device() = default;
  const char* name() const { return name_; }

  // The register at an offset (a stand-in named "reserved", neither readable nor writable,
  // where there is none).
  const Register& at(std::uint32_t offset) const {
    const std::uint32_t word = offset / 4;
    const std::uint8_t i = word < map_.words ? map_.index[word] : RegisterMap::no_register;
    return i == RegisterMap::no_register ? unknown : map_.registers[i];
  }
  std::span<const Register> registers() const { return map_.registers; }

  // The model. Both start with readable or accept, which refuse what the table does not have.
  virtual std::uint32_t read(std::uint32_t offset) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value) = 0;

  // Register names for messages.
  const char* register_name(std::uint32_t offset) const { return at(offset).name; }
  // Byte and halfword writes: merged into the register at offset when the block allows them
  // (only where reading the register back and writing it again changes nothing).
  bool narrow_writes(std::uint32_t offset) const { return at(offset).narrow; }
  // The value a read would return, changing nothing: a debugger's read.
  std::uint32_t peek(std::uint32_t offset) {
    switch (at(offset).read) {
      case Read::sequence:
      case Read::clears:
      case Read::data:
      case Read::debugger:
        return quiet_read(offset);
      default:
        return read(offset);
    }
  }
  // A read that changes nothing a repeated read would see (spinning on it may be skipped).
  bool pure_read(std::uint32_t offset) const {
    const Read r = at(offset).read;
    return r != Read::clears && r != Read::data;
  }
  // A pure read whose value, until the next event or write, is the value read now plus
  // per_cycle for every CPU cycle after now (0 for a register that holds still).
  bool steady_read(std::uint32_t offset, std::uint32_t& per_cycle) const {
    const Read r = at(offset).read;
    per_cycle = r == Read::counts ? count_rate(offset) : 0;
    return pure_read(offset) && r != Read::moves;
  }
  // A register whose reads may change the model and return data that differs from one
  // repetition to the next (a receiver's data register). A repetition may read it as long as
  // nothing uses the data and the model is, at the repetition's end, as it was at its start:
  // mark() notes the model when a repetition begins, as_marked() compares at its end.
  bool data_read(std::uint32_t offset) const { return at(offset).read == Read::data; }
  virtual void mark() {}
  virtual bool as_marked() { return true; }

  // The next CPU cycle at which the model changes by itself, and catching up to a cycle.
  virtual std::uint64_t next_event() const { return never; }
  virtual void advance(std::uint64_t cycle) { (void)cycle; }
  // A stretch of the run that repeats every `length` cycles may be jumped over, whole
  // repetitions at a time, up to the first cycle this returns: the first change the model
  // makes by itself that does not repeat with that length.
  virtual std::uint64_t repeats_until(std::uint64_t length) const {
    (void)length;
    return next_event();
  }
  // Jumps the model's own schedule over that many cycles of repetitions (it has changed in
  // each of them as it did in the one before).
  virtual void repeat(std::uint64_t cycles) { (void)cycles; }
  // The cycles after which the model's own changes come back as they were (1: it has none
  // that repeat), a length any repetition must be a multiple of.
  virtual std::uint64_t repeat_unit() const { return 1; }
  // Peripheral reset from RCC (also the state at power-on).
  virtual void reset() {}
  // Whether RCC feeds it a clock; accesses without one are errors.
  bool clocked = true;

 protected:
  // A debugger's read of a register whose reads change the model (the table's sequence,
  // clears, data and debugger kinds): the value, without the change.
  virtual std::uint32_t quiet_read(std::uint32_t offset) { return read(offset); }
  // The counting rate of a register the table says counts, in counts per cycle.
  virtual std::uint32_t count_rate(std::uint32_t offset) const {
    (void)offset;
    return 0;
  }

  // Rejects the access in progress as a finding: bits the model does not implement, or no
  // such register. A model checks before it changes anything, and leaves the access once it
  // is rejected.
  void finding(const std::string& why);
  // False (a finding made) when the table has no readable register at offset.
  bool readable(std::uint32_t offset) {
    if (at(offset).read != Read::none) return true;
    finding(map_.no_read);
    return false;
  }
  // False (a finding made) when the table has no writable register at offset, or the register
  // is checked and the value has bits it does not implement.
  bool accept(std::uint32_t offset, std::uint32_t value) {
    const Register& r = at(offset);
    if (r.write == Write::none) {
      finding(map_.no_write);
      return false;
    }
    return r.write != Write::checked || check_bits_of(offset, value);
  }
  // The table's implemented bits of the register at offset (for Write::model registers, at
  // the point the model checks them); false: rejected.
  bool check_bits_of(std::uint32_t offset, std::uint32_t value);
  std::uint32_t reset_value(std::uint32_t offset) const { return at(offset).reset; }
  Machine& m_;

 private:
  static constexpr Register unknown = reg(0, "reserved", 0).reads(Read::none).read_only();
  const char* name_;
  RegisterMap map_;
};

struct Clocks {
  std::uint32_t sysclk = 8'000'000;
  std::uint32_t hpre = 1;   // AHB divider
  std::uint32_t ppre1 = 1;  // APB1 divider
  std::uint32_t ppre2 = 1;  // APB2 divider
  std::uint32_t hclk() const { return sysclk / hpre; }
  std::uint32_t pclk1() const { return hclk() / ppre1; }
  std::uint32_t pclk2() const { return hclk() / ppre2; }
};

std::unique_ptr<Device> make_scs(Machine& m);
std::unique_ptr<Device> make_dwt(Machine& m);
std::unique_ptr<Device> make_rcc(Machine& m, bool hse_fails);
// The oscillators asked for have started, those turned off have stopped (rcc: make_rcc's).
void settle_clocks(Device& rcc);
std::unique_ptr<Device> make_flash_interface(Machine& m);
std::unique_ptr<Device> make_gpio(Machine& m, const char* name, int port);
std::unique_ptr<Device> make_afio(Machine& m);
std::unique_ptr<Device> make_usart(Machine& m, const char* name, int irq, bool apb2,
                                   std::uint32_t expected_baud, bool console, double rx_flood);
std::unique_ptr<Device> make_i2c(Machine& m, const char* name, int ev_irq, int er_irq);
std::unique_ptr<Device> make_dbgmcu(Machine& m);

// The devices' tables, for register_table.
std::span<const Register> scs_registers();
std::span<const Register> dwt_registers();
std::span<const Register> rcc_registers();
std::span<const Register> flash_registers();
std::span<const Register> gpio_registers(int port);
std::span<const Register> afio_registers();
std::span<const Register> usart_registers();
std::span<const Register> i2c_registers();
std::span<const Register> dbgmcu_registers();
// System memory's 4 KiB as the chip holds them (system_memory.cpp).
std::vector<std::uint8_t> make_system_memory();
// The option bytes as they leave the factory, into option_bytes_size bytes.
void factory_option_bytes(std::uint8_t* bytes);

// Pin state of GPIO port B as the I2C2 lines see it.
struct I2cPins {
  bool scl_gpio_output = false;  // PB10 a general-purpose output
  bool sda_gpio_output = false;  // PB11 a general-purpose output
  bool scl_driven_low = false;
  bool sda_driven_low = false;
  bool scl_push_pull = false;  // the general-purpose output is push-pull (drives high too)
  bool sda_push_pull = false;
  bool scl_controller = false;  // alternate-function open-drain: the controller's line
  bool sda_controller = false;
  std::function<void()> changed;  // told after every write to port B's pin settings
  // The lines as the pins read them now (bit 0 SCL, bit 1 SDA).
  std::function<std::uint32_t()> levels;
};

}  // namespace emu
