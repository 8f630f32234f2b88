// I2C2 master on PB10 (SCL) / PB11 (SDA), 100 kHz standard mode, driven from its event and
// error interrupts while the caller waits, with a time bound, in i2c_master_xfer.

#include "i2c.h"

#include <cstdint>

#include "clock.h"
#include "regs/gpio.h"
#include "regs/i2c.h"
#include "regs/nvic.h"
#include "regs/rcc.h"

namespace {

constexpr uint32_t SCL_PIN = 10;  // on GPIOB
constexpr uint32_t SDA_PIN = 11;

// Bus recovery: every line level held for a phase of 10 us, and at most nine SCL pulses (a
// target cut off mid-byte lets SDA go within its eight bits and the acknowledge).
constexpr uint32_t RECOVERY_PHASE_CYCLES = 10 * board::CYCLES_PER_US;
constexpr uint32_t RECOVERY_MAX_PULSES = 9;

// Standard mode from the 36 MHz APB1 clock: SCL high and low each 180 cycles (100 kHz), and
// a rise time of 1000 ns (36 cycles, plus one).
constexpr uint32_t APB1_MHZ = board::APB1_HZ / 1'000'000;
constexpr uint32_t BUS_HZ = 100'000;
constexpr uint32_t CCR_STANDARD = board::APB1_HZ / (2 * BUS_HZ);
constexpr uint32_t RISE_TIME_NS = 1000;
constexpr uint32_t TRISE_STANDARD = APB1_MHZ * RISE_TIME_NS / 1000 + 1;
static_assert(CCR_STANDARD == 180 && TRISE_STANDARD == 37);

// OAR1 bit 14 must be kept at 1 by software (the manual); the board is never addressed.
constexpr uint32_t OAR1_KEEP = 1u << 14;

// The address byte: the 7-bit address, then the direction bit.
constexpr uint32_t ADDRESS_MASK = 0x7F;
constexpr uint32_t ADDRESS_READ = 1;

// The longest transfer (six bytes and a repeated START) takes about 0.55 ms.
constexpr uint32_t XFER_BOUND_CYCLES = 2 * board::CYCLES_PER_MS;

constexpr uint32_t CR2_INTERRUPTS =
    reg::I2C_CR2_ITEVTEN | reg::I2C_CR2_ITBUFEN | reg::I2C_CR2_ITERREN;

enum class Outcome : uint8_t { kIdle, kRunning, kDone, kFailed };

reg::I2c& regs() { return reg::i2c2(); }

}  // namespace

// The transfer in progress, shared between i2c_master_xfer and the handlers. The handlers do
// nothing while msgs is null.
struct i2c_dev {
  i2c_msg* volatile msgs;
  bool awaiting_start;  // START asked for; until SB the other flags are the last message's
  uint16_t num;
  uint16_t index;  // message on the bus
  uint16_t pos;    // bytes of it moved so far
  volatile Outcome outcome;
};

namespace {

i2c_dev i2c2 = {nullptr, false, 0, 0, 0, Outcome::kIdle};

void set_pins(uint32_t config) {
  reg::gpio_configure(reg::gpiob(), SCL_PIN, config | reg::GPIO_OUTPUT_50MHZ);
  reg::gpio_configure(reg::gpiob(), SDA_PIN, config | reg::GPIO_OUTPUT_50MHZ);
}

// Drives one line as an open-drain output and holds it for a phase; true when it then reads
// at that level.
bool drive(uint32_t pin, bool high) {
  reg::Gpio& port = reg::gpiob();
  if (high) {
    reg::gpio_set(port, pin);
  } else {
    reg::gpio_clear(port, pin);
  }
  board::wait_cycles(RECOVERY_PHASE_CYCLES);
  return reg::gpio_read(port, pin) == high;
}

// Frees the bus by hand while the controller is off. A target cut off mid-byte may hold SDA
// low: clock it out. Then, only with both lines reading high (a target holding SCL low lets
// no level through), the errata's sequence against the analog filter's BUSY lock, each level
// read back: SDA low, SCL low, SCL high, SDA high (also a START and a STOP for every target).
// A line that does not follow ends the sequence; the bus is then still held and the next
// transfer fails at its time bound. Either way both lines are let go before the pins go back
// to the controller, so that none is left driven low when its reset ends.
void free_bus() {
  reg::Gpio& port = reg::gpiob();
  reg::gpio_set(port, SCL_PIN);
  reg::gpio_set(port, SDA_PIN);
  set_pins(reg::GPIO_CNF_OUTPUT_OPEN_DRAIN);
  board::wait_cycles(RECOVERY_PHASE_CYCLES);
  for (uint32_t pulse = 0; pulse < RECOVERY_MAX_PULSES && !reg::gpio_read(port, SDA_PIN); ++pulse) {
    drive(SCL_PIN, false);
    drive(SCL_PIN, true);
  }
  static_cast<void>(reg::gpio_read(port, SCL_PIN) && reg::gpio_read(port, SDA_PIN) &&
                    drive(SDA_PIN, false) && drive(SCL_PIN, false) && drive(SCL_PIN, true) &&
                    drive(SDA_PIN, true));
  reg::gpio_set(port, SCL_PIN);
  reg::gpio_set(port, SDA_PIN);
  set_pins(reg::GPIO_CNF_ALTERNATE_OPEN_DRAIN);
}

// The controller from reset to enabled, in the errata's order: off (reset through RCC, so that
// CR1 is not written while it may hold a pending START or STOP), the bus freed by hand, SWRST
// set and cleared, set up, PE on.
void reset_controller() {
  reg::rcc().APB1RSTR |= reg::RCC_APB1_I2C2;
  reg::rcc().APB1RSTR &= ~reg::RCC_APB1_I2C2;
  free_bus();
  reg::I2c& i2c = regs();
  i2c.CR1 = reg::I2C_CR1_SWRST;
  i2c.CR1 = 0;
  // SWRST put every register back to its reset value: all of them are set up again.
  i2c.CR2 = APB1_MHZ;  // its interrupts stay off until a transfer starts
  i2c.OAR1 = OAR1_KEEP;
  i2c.CCR = CCR_STANDARD;
  i2c.TRISE = TRISE_STANDARD;
  i2c.CR1 = reg::I2C_CR1_PE;
}

void enable(i2c_dev* dev) {
  reg::nvic_disable(reg::Irq::I2C2_EV);
  reg::nvic_disable(reg::Irq::I2C2_ER);
  dev->msgs = nullptr;
  reg::rcc().APB2ENR |= reg::RCC_APB2_IOPB;
  reg::rcc().APB1ENR |= reg::RCC_APB1_I2C2;
  reset_controller();
  // The event handler must set ACK and STOP before the bus reaches the bit they act on.
  reg::nvic_enable(reg::Irq::I2C2_EV, reg::PRIORITY_HIGHEST);
  reg::nvic_enable(reg::Irq::I2C2_ER, reg::PRIORITY_HIGHEST);
}

// Ends the transfer: the controller's interrupts off, the caller's messages let go.
void finish(i2c_dev* dev, Outcome outcome) {
  regs().CR2 &= ~CR2_INTERRUPTS;
  dev->msgs = nullptr;
  dev->outcome = outcome;
}

bool is_read(const i2c_msg& msg) { return (msg.flags & I2C_MSG_READ) != 0; }

// After a message's last byte: a repeated START for the next message, or the end. A reception
// has asked for its STOP already, before its last byte.
void next_message(i2c_dev* dev, i2c_msg& msg) {
  msg.xferred = msg.length;
  regs().CR2 &= ~reg::I2C_CR2_ITBUFEN;
  if (++dev->index < dev->num) {
    dev->pos = 0;
    dev->awaiting_start = true;
    regs().CR1 |= reg::I2C_CR1_START;
    return;
  }
  if (!is_read(msg)) regs().CR1 |= reg::I2C_CR1_STOP;
  finish(dev, Outcome::kDone);
}

// START is on the bus: send the address, with ACK and POS ready for the reception's end.
void on_start(i2c_msg& msg) {
  reg::I2c& i2c = regs();
  uint32_t cr1 = i2c.CR1 & ~(reg::I2C_CR1_ACK | reg::I2C_CR1_POS);
  if (is_read(msg) && msg.length == 2) cr1 |= reg::I2C_CR1_ACK | reg::I2C_CR1_POS;
  if (is_read(msg) && msg.length > 2) cr1 |= reg::I2C_CR1_ACK;
  i2c.CR1 = cr1;
  i2c.DR = ((msg.addr & ADDRESS_MASK) << 1) | (is_read(msg) ? ADDRESS_READ : 0u);
}

// The target acknowledged its address; clearing ADDR (SR1 was read, now SR2) lets the bus go.
void on_address(i2c_dev* dev, i2c_msg& msg) {
  reg::I2c& i2c = regs();
  static_cast<void>(i2c.SR2);
  if (!is_read(msg)) {
    if (msg.length == 0) {
      next_message(dev, msg);
      return;
    }
    i2c.DR = msg.data[dev->pos++];
    i2c.CR2 |= reg::I2C_CR2_ITBUFEN;
  } else if (msg.length == 1) {
    // ACK is already clear; STOP right after ADDR so that the one byte is the last.
    i2c.CR1 |= reg::I2C_CR1_STOP;
    i2c.CR2 |= reg::I2C_CR2_ITBUFEN;
  } else if (msg.length == 2) {
    // With POS set, clearing ACK now NACKs the second byte; then wait for both (BTF).
    i2c.CR1 &= ~reg::I2C_CR1_ACK;
  } else {
    // Bytes one by one until three are left; those end at BTF.
    if (msg.length > 3) i2c.CR2 |= reg::I2C_CR2_ITBUFEN;
  }
}

void on_transmit(i2c_dev* dev, i2c_msg& msg, uint32_t sr1) {
  reg::I2c& i2c = regs();
  if (dev->pos < msg.length) {
    if ((sr1 & reg::I2C_SR1_TXE) != 0) i2c.DR = msg.data[dev->pos++];
    return;
  }
  // All bytes handed over: the next START or the STOP waits until the last one has been sent
  // and acknowledged (BTF), so that a NACK of it is seen first.
  i2c.CR2 &= ~reg::I2C_CR2_ITBUFEN;
  if ((sr1 & reg::I2C_SR1_BTF) != 0) next_message(dev, msg);
}

void on_receive(i2c_dev* dev, i2c_msg& msg, uint32_t sr1) {
  reg::I2c& i2c = regs();
  const uint32_t left = msg.length - dev->pos;
  auto take = [&] { msg.data[dev->pos++] = static_cast<uint8_t>(i2c.DR); };
  if (left == 1) {
    if ((sr1 & reg::I2C_SR1_RXNE) == 0) return;
    take();
    next_message(dev, msg);
  } else if (left == 2) {
    // Two-byte reception: the first byte in DR, the second in the shift register.
    if ((sr1 & reg::I2C_SR1_BTF) == 0) return;
    // POS stays set: CR1 is not written again until the STOP is on the bus, and the next
    // START clears it.
    i2c.CR1 |= reg::I2C_CR1_STOP;
    take();
    take();
    next_message(dev, msg);
  } else if (left == 3) {
    // Byte N-2 in DR, N-1 in the shift register, the bus held: NACK the last byte, STOP
    // after it, and take N at RXNE.
    if ((sr1 & reg::I2C_SR1_BTF) == 0) return;
    i2c.CR1 &= ~reg::I2C_CR1_ACK;
    take();
    i2c.CR1 |= reg::I2C_CR1_STOP;
    take();
    i2c.CR2 |= reg::I2C_CR2_ITBUFEN;
  } else if ((sr1 & reg::I2C_SR1_RXNE) != 0) {
    take();
    if (msg.length - dev->pos == 3) i2c.CR2 &= ~reg::I2C_CR2_ITBUFEN;
  }
}

// Stops a transfer that ran out of time, so that no handler touches the caller's buffers
// after the call, then resets the controller and frees the bus for the next one. Its START or
// STOP may still be pending: CR1 is left alone, the reset through RCC ends them.
int32_t give_up(i2c_dev* dev) {
  {
    board::IrqLock lock;
    regs().CR2 &= ~CR2_INTERRUPTS;
    dev->msgs = nullptr;
    dev->outcome = Outcome::kFailed;
  }
  enable(dev);
  return -1;
}

bool valid(const i2c_msg* msgs, uint16_t num) {
  if (msgs == nullptr || num == 0) return false;
  for (uint16_t i = 0; i < num; ++i) {
    if (msgs[i].length > 0 && msgs[i].data == nullptr) return false;
    // A reception ends the transfer with its NACK and STOP.
    if (is_read(msgs[i]) && (msgs[i].length == 0 || i + 1 != num)) return false;
  }
  return true;
}

}  // namespace

i2c_dev* const I2C2 = &i2c2;

extern "C" void I2C2_EV_IRQHandler() {
  i2c_dev* const dev = &i2c2;
  const uint32_t sr1 = regs().SR1;
  i2c_msg* const msgs = dev->msgs;
  if (msgs == nullptr) {
    regs().CR2 &= ~CR2_INTERRUPTS;  // nothing to do: keep the line quiet
    return;
  }
  i2c_msg& msg = msgs[dev->index];
  if ((sr1 & reg::I2C_SR1_SB) != 0) {
    dev->awaiting_start = false;
    on_start(msg);
  } else if (dev->awaiting_start) {
    // BTF of the last message stays up until the repeated START is on the bus.
  } else if ((sr1 & reg::I2C_SR1_ADDR) != 0) {
    on_address(dev, msg);
  } else if (is_read(msg)) {
    on_receive(dev, msg, sr1);
  } else {
    on_transmit(dev, msg, sr1);
  }
}

extern "C" void I2C2_ER_IRQHandler() {
  reg::I2c& i2c = regs();
  const uint32_t errors = i2c.SR1 & reg::I2C_SR1_ERRORS;
  i2c.SR1 = reg::I2C_SR1_ERRORS & ~errors;  // the flags seen are cleared by writing 0
  if (i2c2.msgs == nullptr) {
    i2c.CR2 &= ~CR2_INTERRUPTS;
    return;
  }
  // STOP gives the bus up. CR1 is not written while a START or STOP is still pending: the
  // caller's next transfer then waits for it, or resets the controller at its time bound.
  const uint32_t cr1 = i2c.CR1;
  if ((cr1 & (reg::I2C_CR1_START | reg::I2C_CR1_STOP)) == 0) {
    i2c.CR1 = (cr1 & ~(reg::I2C_CR1_ACK | reg::I2C_CR1_POS)) | reg::I2C_CR1_STOP;
  }
  finish(&i2c2, Outcome::kFailed);
}

void i2c_master_enable(i2c_dev* dev, uint32_t /*flags*/) {
  if (dev == &i2c2) enable(dev);
}

int32_t i2c_master_xfer(i2c_dev* dev, i2c_msg* msgs, uint16_t num) {
  if (dev != &i2c2 || !valid(msgs, num)) return -1;
  reg::I2c& i2c = regs();
  const uint32_t start = board::cycles_now();
  const auto time_left = [start] { return board::cycles_since(start) < XFER_BOUND_CYCLES; };

  // A START or STOP still pending, or a bus held by someone, must clear first.
  while ((i2c.CR1 & (reg::I2C_CR1_START | reg::I2C_CR1_STOP)) != 0 ||
         (i2c.SR2 & reg::I2C_SR2_BUSY) != 0) {
    if (!time_left()) return give_up(dev);
  }

  for (uint16_t i = 0; i < num; ++i) msgs[i].xferred = 0;
  dev->num = num;
  dev->index = 0;
  dev->pos = 0;
  dev->awaiting_start = true;
  dev->outcome = Outcome::kRunning;
  dev->msgs = msgs;
  board::compiler_barrier();
  i2c.CR2 = (i2c.CR2 & ~CR2_INTERRUPTS) | reg::I2C_CR2_ITEVTEN | reg::I2C_CR2_ITERREN;
  i2c.CR1 = (i2c.CR1 & ~reg::I2C_CR1_POS) | reg::I2C_CR1_START;

  while (dev->outcome == Outcome::kRunning) {
    if (!time_left()) return give_up(dev);
  }
  board::compiler_barrier();
  if (dev->outcome != Outcome::kDone) return -1;

  // The last byte is in; the STOP condition follows on the bus.
  while ((i2c.CR1 & reg::I2C_CR1_STOP) != 0) {
    if (!time_left()) return give_up(dev);
  }
  return num;
}
