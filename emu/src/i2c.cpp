// I2C2 as a master on the simulated bus: the controller's flags and clearing sequences, a data
// register and a shift register, and the bus steps timed by CCR and the APB1 clock. As strict
// as the chip where drivers go wrong: CR1 written while START or STOP is pending is a finding,
// a late ACK or STOP clocks the bytes the chip would, and the errata's BUSY lock is cleared
// only by the errata's recovery.
#include <array>
#include <cstdio>

#include "machine.h"
#include "sim/world.h"

namespace emu {
namespace {

constexpr std::uint32_t cr1_pe = 1u << 0, cr1_start = 1u << 8, cr1_stop = 1u << 9,
                        cr1_ack = 1u << 10, cr1_pos = 1u << 11, cr1_swrst = 1u << 15;
constexpr std::uint32_t cr2_freq = 0x3F, cr2_iterren = 1u << 8, cr2_itevten = 1u << 9,
                        cr2_itbufen = 1u << 10;
constexpr std::uint32_t sr1_sb = 1u << 0, sr1_addr = 1u << 1, sr1_btf = 1u << 2, sr1_rxne = 1u << 6,
                        sr1_txe = 1u << 7, sr1_berr = 1u << 8, sr1_arlo = 1u << 9,
                        sr1_af = 1u << 10, sr1_ovr = 1u << 11;
constexpr std::uint32_t sr1_errors = sr1_berr | sr1_arlo | sr1_af | sr1_ovr;
constexpr std::uint32_t sr1_rc_w0 = 0xDF00;  // error flags, cleared by writing 0
constexpr std::uint64_t bits_per_byte = 9;   // eight data bits and the acknowledge

enum class Phase : std::uint8_t {
  idle,        // not master
  starting,    // START (or repeated START) going out
  blocked,     // START cannot go out: SDA is held low, or BUSY is locked
  wait_sb,     // SB set: waiting for the address in DR
  addressing,  // address byte on the wire
  wait_addr,   // ADDR set: SCL stretched until SR1 then SR2 are read
  tx_wait,     // transmitter, nothing to send: SCL stretched
  tx_byte,     // a data byte on the wire
  rx_byte,     // a byte being clocked in
  rx_stall,    // BTF: data register and shift register full, SCL stretched
  halted,      // after a NACK or error: waiting for STOP or START
  stopping,    // STOP going out
  stop_held,   // STOP asked for, but SDA is held low: it goes out once SDA is released
};

// The errata's recovery for the BUSY lock, as line levels (SCL, SDA) made by hand with the
// controller off: both high, SDA low, SCL low, SCL high, SDA high.
constexpr std::array<std::pair<bool, bool>, 5> errata_levels{
    {{true, true}, {true, false}, {false, false}, {true, false}, {true, true}}};

class I2c final : public Device {
 public:
  I2c(Machine& m, const char* name, int ev_irq, int er_irq)
      : Device(m, name), ev_irq_(ev_irq), er_irq_(er_irq) {
    clocked = false;
    m_.pins.changed = [this] { pins_changed(); };
  }

  bool pure_read(std::uint32_t o) const override { return o != 0x10 && o != 0x18; }
  const char* register_name(std::uint32_t o) const override {
    static const char* const names[] = {"CR1", "CR2", "OAR1", "OAR2", "DR",
                                        "SR1", "SR2", "CCR",  "TRISE"};
    return o / 4 < 9 ? names[o / 4] : "reserved";
  }

  // RCC's reset. The BUSY lock is not in these registers: it stays.
  void reset() override {
    abort_transaction("reset");
    cr1_ = cr2_ = oar1_ = oar2_ = ccr_ = 0;
    trise_ = 2;
    clear_state();
  }

  std::uint32_t read(std::uint32_t o) override {
    advance(m_.cycle());
    switch (o) {
      case 0x00:
        return cr1_;
      case 0x04:
        return cr2_;
      case 0x08:
        return oar1_;
      case 0x0C:
        return oar2_;
      case 0x10:
        return read_dr();
      case 0x14:
        sr1_read_ = true;
        return sr1_;
      case 0x18:
        return read_sr2();
      case 0x1C:
        return ccr_;
      case 0x20:
        return trise_;
      default:
        unmodelled("no such register");
        return 0;
    }
  }

  // DR without taking the byte (RXNE and BTF stay), SR1 without counting as the read that
  // starts the SB and ADDR clearing sequences, SR2 without clearing ADDR.
  std::uint32_t peek(std::uint32_t o) override {
    advance(m_.cycle());
    switch (o) {
      case 0x10:
        return rx_dr_;
      case 0x14:
        return sr1_;
      case 0x18: {
        const sim::Nanos t = m_.now_ns();
        const bool busy =
            busy_ || ((cr1_ & cr1_pe) != 0 && bus().sda_low(t)) || bus().busy_locked(t);
        return (msl_ ? 1u : 0) | (busy ? 2u : 0) | (tra_ ? 4u : 0);
      }
      default:
        return read(o);
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    advance(m_.cycle());
    switch (o) {
      case 0x00:
        write_cr1(v);
        break;
      case 0x04:
        check_bits(v, cr2_freq | cr2_iterren | cr2_itevten | cr2_itbufen);
        cr2_ = v;
        break;
      case 0x08:
        oar1_ = v & 0xFFFF;
        break;
      case 0x0C:
        check_bits(v, 0);
        break;  // dual addressing is not modelled
      case 0x10:
        write_dr(static_cast<std::uint8_t>(v));
        break;
      case 0x14:
        sr1_ &= v | ~sr1_rc_w0;
        break;
      case 0x1C:
        check_bits(v, 0x0FFF);  // standard mode only
        ccr_ = v;
        break;
      case 0x20:
        check_bits(v, 0x3F);
        trise_ = v;
        break;
      default:
        unmodelled("no such register or read-only");
        return;
    }
    update_irqs();
  }

  std::uint64_t next_event() const override { return due_; }

  void advance(std::uint64_t cycle) override {
    while (due_ <= cycle) {
      const std::uint64_t at = due_;
      due_ = never;
      step(at);
    }
    update_irqs();
  }

 private:
  sim::Bus& bus() { return m_.world().bus(); }
  bool master_phase() const { return phase_ != Phase::idle && phase_ != Phase::stopping; }

  // Standard mode: SCL high and low for CCR APB1 cycles each.
  std::uint64_t bit_cycles() const { return 2ull * ccr_ * m_.clocks().hpre * m_.clocks().ppre1; }

  void clear_state() {
    sr1_ = 0;
    msl_ = tra_ = busy_ = false;
    phase_ = Phase::idle;
    due_ = never;
    sr1_read_ = false;
    shift_full_ = tx_full_ = false;
    update_irqs();
  }

  void abort_transaction(const std::string& why) {
    if (open_) bus().abort(m_.now_ns(), why);
    open_ = false;
  }

  void begin(Phase phase, std::uint64_t bits) {
    phase_ = phase;
    due_ = m_.cycle() + bits * bit_cycles();
    m_.schedule(due_);
  }

  void check_timing() {
    const std::uint32_t pclk1 = m_.clocks().pclk1();
    if (ccr_ < 4) return unmodelled("START with CCR below 4, which standard mode does not allow");
    const double rate = static_cast<double>(pclk1) / (2.0 * ccr_);
    // Each setting is checked once: CCR (12 bits), FREQ (6 bits) and the clock side by side.
    const std::uint64_t key = std::uint64_t{pclk1} << 18 | (cr2_ & cr2_freq) << 12 | ccr_;
    if (key == checked_) return;
    checked_ = key;
    char text[160];
    if (rate > 100'000.5) {
      std::snprintf(text, sizeof text, "%s bus rate %.0f Hz is above 100 kHz (CCR %u, APB1 %u Hz)",
                    name(), rate, ccr_, pclk1);
      m_.warn(text);
    }
    if ((cr2_ & cr2_freq) != pclk1 / 1'000'000) {
      std::snprintf(text, sizeof text, "%s FREQ %u MHz does not match APB1 %u Hz", name(),
                    cr2_ & cr2_freq, pclk1);
      m_.warn(text);
    }
  }

  // The lines driven by hand through port B while the controller is off: a START made that
  // way reaches the targets, and the errata's sequence of levels is followed step by step.
  void pins_changed() {
    const I2cPins& p = m_.pins;
    const sim::Nanos t = m_.now_ns();
    const bool scl = !p.scl_driven_low;
    const bool sda = !p.sda_driven_low && !bus().sda_low(t);
    if (p.sda_gpio_output && p.sda_driven_low && scl && sda_level_) bus().start_by_hand(t);
    const std::pair<bool, bool> now{scl, sda};
    const bool by_hand = p.scl_gpio_output && p.sda_gpio_output && (cr1_ & cr1_pe) == 0;
    const int last = static_cast<int>(errata_levels.size()) - 1;
    if (scl != scl_level_ || sda != sda_level_) {
      if (by_hand && errata_step_ >= 0 && errata_step_ < last &&
          errata_levels[static_cast<std::size_t>(errata_step_) + 1] == now) {
        ++errata_step_;
      } else {
        errata_step_ = by_hand && now == errata_levels[0] ? 0 : -1;
      }
      if (errata_step_ == last) errata_done_ = true;
    } else if (by_hand && errata_step_ < 0 && now == errata_levels[0]) {
      errata_step_ = 0;  // both lines just set up as outputs driven high
    }
    scl_level_ = scl;
    sda_level_ = sda;
  }

  void write_cr1(std::uint32_t v) {
    check_bits(v, cr1_pe | cr1_start | cr1_stop | cr1_ack | cr1_pos | cr1_swrst);
    if ((cr1_ & (cr1_start | cr1_stop)) != 0) {
      return unmodelled(std::string("CR1 written while ") +
                        ((cr1_ & cr1_stop) != 0 ? "STOP" : "START") +
                        " is pending: the manual (RM0008) forbids any write to I2C_CR1 until the "
                        "hardware has cleared START and STOP (a second one may be set)");
    }
    const std::uint32_t old = cr1_;
    cr1_ = v;
    if ((v & cr1_swrst) != 0) {
      // With the errata's sequence done since the controller went off, the lock is gone.
      if ((old & cr1_pe) == 0 && errata_done_) bus().clear_busy_lock(m_.now_ns());
      errata_done_ = false;
      abort_transaction("reset");
      cr1_ = cr1_swrst;
      clear_state();
      return;
    }
    if ((v & cr1_pe) == 0) {
      abort_transaction("disabled");
      cr1_ = 0;
      clear_state();
      return;
    }
    errata_done_ = false;
    errata_step_ = -1;
    if ((v & cr1_start) != 0 && (old & cr1_start) == 0) {
      if (phase_ == Phase::idle) {
        check_timing();
        begin(Phase::starting, 1);
      } else if (phase_ == Phase::tx_wait || phase_ == Phase::halted || phase_ == Phase::rx_stall) {
        begin(Phase::starting, 1);  // repeated START
      }
    }
    if ((v & cr1_stop) != 0 && (old & cr1_stop) == 0) {
      if (phase_ == Phase::tx_wait || phase_ == Phase::halted || phase_ == Phase::rx_stall) {
        stop(m_.cycle());
      } else if (phase_ == Phase::idle) {
        cr1_ &= ~cr1_stop;
      }
    }
  }

  // STOP goes out after a bit time; STOP stays set until it is on the bus.
  void stop(std::uint64_t at) {
    phase_ = Phase::stopping;
    due_ = at + bit_cycles();
    m_.schedule(due_);
  }

  // The STOP condition: SDA rises while SCL is high, unless a target holds SDA low.
  void stop_condition(std::uint64_t at) {
    if (bus().stop(m_.ns_at(at)) != sim::Line::ack) {
      phase_ = Phase::stop_held;  // tried again every bit time
      due_ = at + bit_cycles();
      m_.schedule(due_);
      return;
    }
    open_ = false;
    cr1_ &= ~cr1_stop;
    msl_ = tra_ = busy_ = false;
    sr1_ &= ~(sr1_btf | sr1_txe);
    phase_ = Phase::idle;
  }

  void write_dr(std::uint8_t v) {
    if (phase_ == Phase::wait_sb && (sr1_ & sr1_sb) != 0) {
      if (!sr1_read_) return unmodelled("address written to DR without reading SR1 after SB");
      sr1_ &= ~sr1_sb;
      sr1_read_ = false;
      address_ = v;
      begin(Phase::addressing, bits_per_byte);
      return;
    }
    if (!tra_ || !msl_) return;  // not transmitting: the byte goes nowhere
    sr1_read_ = false;
    if (phase_ == Phase::tx_wait) {
      sr1_ &= ~sr1_btf;
      tx_shift_ = v;
      begin(Phase::tx_byte, bits_per_byte);
    } else if (phase_ == Phase::tx_byte && !tx_full_) {
      tx_dr_ = v;
      tx_full_ = true;
      sr1_ &= ~sr1_txe;
    }
  }

  std::uint8_t read_dr() {
    const std::uint8_t v = rx_dr_;
    if ((sr1_ & sr1_rxne) == 0) return v;
    if (shift_full_) {
      rx_dr_ = rx_shift_;
      shift_full_ = false;
      sr1_ &= ~sr1_btf;
      if (phase_ == Phase::rx_stall) begin(Phase::rx_byte, bits_per_byte);
    } else {
      sr1_ &= ~sr1_rxne;
    }
    sr1_read_ = false;
    update_irqs();
    return v;
  }

  std::uint32_t read_sr2() {
    if ((sr1_ & sr1_addr) != 0 && sr1_read_) {
      sr1_ &= ~sr1_addr;
      sr1_read_ = false;
      if (tra_) {
        sr1_ |= sr1_txe;
        phase_ = Phase::tx_wait;
        if ((cr1_ & cr1_stop) != 0) stop(m_.cycle());
      } else {
        begin(Phase::rx_byte, bits_per_byte);
      }
      update_irqs();
    }
    const sim::Nanos t = m_.now_ns();
    const bool busy = busy_ || ((cr1_ & cr1_pe) != 0 && bus().sda_low(t)) || bus().busy_locked(t);
    return (msl_ ? 1u : 0) | (busy ? 2u : 0) | (tra_ ? 4u : 0);
  }

  void fail(sim::Line line) {
    if (line == sim::Line::nack) sr1_ |= sr1_af;
    if (line == sim::Line::bus_error) sr1_ |= sr1_berr;
    if (line == sim::Line::arbitration_lost) {
      sr1_ |= sr1_arlo;
      msl_ = false;  // the controller drops to slave mode
    }
    sr1_ &= ~sr1_txe;
    phase_ = Phase::halted;
  }

  // What the end of a byte leads to: STOP, repeated START, or the next byte.
  bool stop_or_restart(std::uint64_t at) {
    if ((cr1_ & cr1_stop) != 0) {
      stop(at);
      return true;
    }
    if ((cr1_ & cr1_start) != 0) {
      phase_ = Phase::starting;
      due_ = at + bit_cycles();
      m_.schedule(due_);
      return true;
    }
    return false;
  }

  void step(std::uint64_t at) {
    const sim::Nanos t = m_.ns_at(at);
    switch (phase_) {
      case Phase::starting: {
        if (!msl_ && bus().busy_locked(t)) {
          phase_ = Phase::blocked;  // START stays pending: the controller never sees the bus free
          char text[200];
          std::snprintf(text, sizeof text,
                        "%s START asked for while BUSY is locked (the errata's analog filter "
                        "lock): it stays pending until PE off, the pin sequence and SWRST",
                        name());
          m_.warn(text);
          return;
        }
        const sim::Line line = bus().start(t);
        open_ = true;
        if (line == sim::Line::busy) {
          busy_ = true;
          phase_ = Phase::blocked;  // START stays pending
          return;
        }
        cr1_ &= ~cr1_start;
        sr1_ &= ~(sr1_btf | sr1_txe);  // a START clears them
        if (line != sim::Line::ack) return fail(line);
        sr1_ |= sr1_sb;
        sr1_read_ = false;
        msl_ = busy_ = true;
        tra_ = false;
        shift_full_ = tx_full_ = false;
        phase_ = Phase::wait_sb;
        return;
      }
      case Phase::addressing: {
        const sim::Line line = bus().address(t, address_);
        if (line != sim::Line::ack) {
          fail(line);
          if ((cr1_ & cr1_stop) != 0) stop(at);  // asked for during the address
          return;
        }
        sr1_ |= sr1_addr;
        sr1_read_ = false;
        tra_ = (address_ & 1) == 0;
        ack_next_ = (cr1_ & cr1_ack) != 0;  // what POS defers to the first byte
        phase_ = Phase::wait_addr;
        return;
      }
      case Phase::tx_byte: {
        const sim::Line line = bus().write(t, tx_shift_);
        if (line != sim::Line::ack) return fail(line);
        if (stop_or_restart(at)) return;
        if (tx_full_) {
          tx_shift_ = tx_dr_;
          tx_full_ = false;
          sr1_ |= sr1_txe;
          phase_ = Phase::tx_byte;
          due_ = at + bits_per_byte * bit_cycles();
          m_.schedule(due_);
        } else {
          sr1_ |= sr1_btf | sr1_txe;
          phase_ = Phase::tx_wait;
        }
        return;
      }
      case Phase::rx_byte: {
        // With POS the ACK bit speaks for the next byte: this one takes the value it had
        // when the previous byte, or the address, was acknowledged.
        const bool pos = (cr1_ & cr1_pos) != 0;
        const bool ack = pos ? ack_next_ : (cr1_ & cr1_ack) != 0;
        ack_next_ = (cr1_ & cr1_ack) != 0;
        std::uint8_t byte = 0;
        const sim::Line line = bus().read(t, ack, byte);
        if (line == sim::Line::bus_error || line == sim::Line::arbitration_lost) return fail(line);
        if ((sr1_ & sr1_rxne) == 0) {
          rx_dr_ = byte;
          sr1_ |= sr1_rxne;
        } else {
          rx_shift_ = byte;
          shift_full_ = true;
          sr1_ |= sr1_btf;
        }
        // Without STOP or START the master clocks the next byte, acknowledged or not: into
        // the shift register while DR is full, then SCL stays low (BTF) until DR is read.
        if (stop_or_restart(at)) return;
        if (shift_full_) {
          phase_ = Phase::rx_stall;
        } else {
          phase_ = Phase::rx_byte;
          due_ = at + bits_per_byte * bit_cycles();
          m_.schedule(due_);
        }
        return;
      }
      case Phase::stopping:
      case Phase::stop_held:
        stop_condition(at);
        return;
      default:
        return;
    }
  }

  void update_irqs() {
    const bool ev_en = (cr2_ & cr2_itevten) != 0;
    const bool buf_en = (cr2_ & cr2_itbufen) != 0;
    const bool ev = ev_en && ((sr1_ & (sr1_sb | sr1_addr | sr1_btf)) != 0 ||
                              (buf_en && (sr1_ & (sr1_txe | sr1_rxne)) != 0));
    const bool er = (cr2_ & cr2_iterren) != 0 && (sr1_ & sr1_errors) != 0;
    m_.set_irq_level(ev_irq_, ev);
    m_.set_irq_level(er_irq_, er);
  }

  int ev_irq_, er_irq_;
  std::uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, ccr_ = 0, trise_ = 2, sr1_ = 0;
  bool msl_ = false, tra_ = false, busy_ = false;
  Phase phase_ = Phase::idle;
  std::uint64_t due_ = never;
  bool sr1_read_ = false;
  bool open_ = false;  // the bus has a transaction of ours in progress
  std::uint8_t address_ = 0;
  std::uint8_t tx_shift_ = 0, tx_dr_ = 0;
  bool tx_full_ = false;
  std::uint8_t rx_dr_ = 0, rx_shift_ = 0;
  bool shift_full_ = false;
  bool ack_next_ = true;
  std::uint64_t checked_ = never;
  // The lines as the pins last saw them, and how far the errata's sequence has got since the
  // controller went off (-1: not begun; errata_done_: complete).
  bool scl_level_ = true, sda_level_ = true;
  int errata_step_ = -1;
  bool errata_done_ = false;
};

}  // namespace

std::unique_ptr<Device> make_i2c(Machine& m, const char* name, int ev_irq, int er_irq) {
  return std::make_unique<I2c>(m, name, ev_irq, er_irq);
}

}  // namespace emu
