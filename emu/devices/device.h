// The device interface every register model implements, the clock rates they run from, and
// the constructors of the models.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace emu {

inline constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// A word as eight hexadecimal digits, for messages.
std::string hex(std::uint32_t v);

class Machine;

// A register block. Offsets are word aligned; the machine splits narrower accesses.
class Device {
 public:
  Device(Machine& m, const char* name) : m_(m), name_(name) {}
  virtual ~Device() = default;
  const char* name() const { return name_; }

  virtual std::uint32_t read(std::uint32_t offset) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
  // Byte and halfword writes: merged into the register at offset when the block allows them
  // (only where reading the register back and writing it again changes nothing).
  virtual bool narrow_writes(std::uint32_t offset) const {
    (void)offset;
    return false;
  }
  // The value a read would return, changing nothing: a debugger's read. Registers whose
  // reads clear flags or advance a sequence override it.
  virtual std::uint32_t peek(std::uint32_t offset) { return read(offset); }
  // A read that changes nothing a repeated read would see (spinning on it may be skipped).
  virtual bool pure_read(std::uint32_t offset) const {
    (void)offset;
    return true;
  }
  // A pure read whose value, until the next event or write, is the value read now plus
  // per_cycle for every CPU cycle after now (0 for a register that holds still).
  virtual bool steady_read(std::uint32_t offset, std::uint32_t& per_cycle) const {
    per_cycle = 0;
    return pure_read(offset);
  }
  // Register names for messages.
  virtual const char* register_name(std::uint32_t offset) const {
    (void)offset;
    return "?";
  }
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
  // A register whose reads may change the model and return data that differs from one
  // repetition to the next (a receiver's data register). A repetition may read it as long as
  // nothing uses the data and the model is, at the repetition's end, as it was at its start:
  // mark() notes the model when a repetition begins, as_marked() compares at its end.
  virtual bool data_read(std::uint32_t offset) const {
    (void)offset;
    return false;
  }
  virtual void mark() {}
  virtual bool as_marked() { return true; }
  // Peripheral reset from RCC (also the state at power-on).
  virtual void reset() {}
  // Whether RCC feeds it a clock; accesses without one are errors.
  bool clocked = true;

 protected:
  // Rejects the access in progress: bits the model does not implement, or no such register.
  // A model checks before it changes anything, and leaves the access once it is rejected.
  void unmodelled(const std::string& why);
  bool check_bits(std::uint32_t value, std::uint32_t implemented);  // false: rejected
  Machine& m_;

 private:
  const char* name_;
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
