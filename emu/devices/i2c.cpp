// I2C2 as a master on the simulated bus: the controller's flags and clearing sequences, a data
// register and a shift register, and the bus steps timed by CCR and the APB1 clock. As strict
// as the chip where drivers go wrong: CR1 written while START or STOP is pending is a finding,
// a late ACK or STOP clocks the bytes the chip would, and the errata's BUSY lock is cleared
// only by the errata's recovery. The controller reaches the bus only through pins set up as
// alternate-function open-drain; the lines at the pins, driven by hand or let go, are
// I2cLines'.
#include <cstdio>

#include "core/machine.h"
#include "devices/i2c_lines.h"
#include "sim/busy_lock.h"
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

constexpr std::uint32_t cr1 = 0x00, cr2 = 0x04, oar1 = 0x08, oar2 = 0x0C, dr = 0x10, sr1 = 0x14,
                        sr2_offset = 0x18, ccr = 0x1C, trise = 0x20;

constexpr std::uint32_t sr1_stopf = 1u << 4;  // a slave's flag: this master never sets it
constexpr std::uint32_t sr2_msl = 1u << 0, sr2_busy = 1u << 1, sr2_tra = 1u << 2;
constexpr std::uint32_t ccr_ccr = 0x0FFF;  // standard mode only: F/S and DUTY are not modelled

constexpr Field cr1_fields[] = {{"PE", cr1_pe},   {"START", cr1_start}, {"STOP", cr1_stop},
                                {"ACK", cr1_ack}, {"POS", cr1_pos},     {"SWRST", cr1_swrst}};
constexpr Field cr2_fields[] = {{"FREQ", cr2_freq},
                                {"ITERREN", cr2_iterren},
                                {"ITEVTEN", cr2_itevten},
                                {"ITBUFEN", cr2_itbufen}};
constexpr Field sr1_fields[] = {{"SB", sr1_sb},       {"ADDR", sr1_addr}, {"BTF", sr1_btf},
                                {"STOPF", sr1_stopf}, {"RXNE", sr1_rxne}, {"TXE", sr1_txe},
                                {"BERR", sr1_berr},   {"ARLO", sr1_arlo}, {"AF", sr1_af},
                                {"OVR", sr1_ovr}};
constexpr Field sr2_fields[] = {{"MSL", sr2_msl}, {"BUSY", sr2_busy}, {"TRA", sr2_tra}};
constexpr Field ccr_fields[] = {{"CCR", ccr_ccr}};

// Reading SR1 starts the SB and ADDR clearing sequences; reading SR2 after it clears ADDR;
// reading DR takes the byte (RXNE, or BTF with the shift register's byte moving up). CR2 takes
// the value written even when one of its bits is refused; CCR and TRISE are refused while PE
// is set before their bits are looked at.
constexpr auto table = make_table<0x24>({
    reg(cr1, "CR1", cr1_pe | cr1_start | cr1_stop | cr1_ack | cr1_pos | cr1_swrst)
        .with_fields(cr1_fields),
    reg(cr2, "CR2", cr2_freq | cr2_iterren | cr2_itevten | cr2_itbufen)
        .writes(Write::model)
        .with_fields(cr2_fields),
    reg(oar1, "OAR1", all_bits),
    reg(oar2, "OAR2", 0),  // dual addressing is not modelled
    reg(dr, "DR", all_bits).reads(Read::clears),
    // The error flags clear by writing 0.
    reg(sr1, "SR1", all_bits).reads(Read::sequence).with_fields(sr1_fields),
    reg(sr2_offset, "SR2", 0).reads(Read::clears).read_only().with_fields(sr2_fields),
    reg(ccr, "CCR", ccr_ccr).writes(Write::model).with_fields(ccr_fields),
    reg(trise, "TRISE", 0x3F).resets_to(2).writes(Write::model),
});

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
  lost,        // arbitration lost: slave mode, the other master has the bus until its STOP
};

class I2c final : public Device {
 public:
  I2c(Machine& m, const char* name, int ev_irq, int er_irq)
      : Device(m, name, table.map("no such register", "no such register or read-only")),
        ev_irq_(ev_irq),
        er_irq_(er_irq) {
    clocked = false;
    m_.pins.changed = [this] { lines_.pins_changed(m_.now_ns(), pe()); };
    m_.pins.levels = [this] {
      lines_.settle(m_.now_ns(), pe());
      return (lines_.scl_high() ? 1u : 0) | (lines_.sda_high() ? 2u : 0);
    };
  }

  // RCC's reset. The BUSY lock is not in these registers: it stays.
  void reset() override {
    abort_transaction("reset");
    cr1_ = 0;
    reset_registers();
  }

  std::uint32_t read(std::uint32_t o) override {
    advance(m_.cycle());
    if (!readable(o)) return 0;
    switch (o) {
      case cr1:
        return cr1_;
      case cr2:
        return cr2_;
      case oar1:
        return oar1_;
      case oar2:
        return oar2_;
      case dr:
        return read_dr();
      case sr1:
        sr1_read_ = true;
        return sr1_;
      case sr2_offset:
        return read_sr2();
      case ccr:
        return ccr_;
      default:
        return trise_;
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    advance(m_.cycle());
    // Under SWRST the peripheral is held in reset: only CR1 takes a write.
    if (o != cr1 && (cr1_ & cr1_swrst) != 0 && o <= trise) return;
    if (!accept(o, v)) return;
    switch (o) {
      case cr1:
        write_cr1(v);
        break;
      case cr2:
        check_bits_of(o, v);
        cr2_ = v;
        break;
      case oar1:
        oar1_ = v & 0xFFFF;
        break;
      case dr:
        write_dr(static_cast<std::uint8_t>(v));
        break;
      case sr1:
        sr1_ &= v | ~sr1_rc_w0;
        break;
      case ccr:
        if (!timing_writable("CCR") || !check_bits_of(o, v)) return;
        ccr_ = v;
        break;
      case trise:
        if (!timing_writable("TRISE") || !check_bits_of(o, v)) return;
        trise_ = v;
        break;
      default:
        break;  // OAR2: only 0 is taken
    }
    update_irqs();
  }

  std::uint64_t next_event() const override { return std::min(due_, lines_.due()); }

  void advance(std::uint64_t cycle) override {
    while (due_ <= cycle) {
      const std::uint64_t at = due_;
      due_ = never;
      lines_.settle(m_.ns_at(at), pe());
      step(at);
    }
    if (lines_.due() <= cycle) lines_.settle(m_.ns_at(cycle), pe());
    update_irqs();
  }

 protected:
  // DR without taking the byte (RXNE and BTF stay), SR1 without counting as the read that
  // starts the SB and ADDR clearing sequences, SR2 without clearing ADDR.
  std::uint32_t quiet_read(std::uint32_t o) override {
    advance(m_.cycle());
    switch (o) {
      case dr:
        return rx_dr_;
      case sr1:
        return sr1_;
      default:
        return sr2();
    }
  }

 private:
  sim::Bus& bus() { return m_.world().bus(); }
  bool pe() const { return (cr1_ & cr1_pe) != 0; }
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
    ghost_ = stopped_full_ = false;
    update_irqs();
  }

  // Every register but CR1 to its reset value, and the controller idle.
  void reset_registers() {
    cr2_ = oar1_ = oar2_ = ccr_ = 0;
    trise_ = reset_value(trise);
    clear_state();
  }

  // SR2: BUSY follows the lines whether or not the peripheral is enabled.
  std::uint32_t sr2() {
    const sim::Nanos t = m_.now_ns();
    lines_.settle(t, pe());
    const bool busy =
        busy_ || !lines_.scl_high() || !lines_.sda_high() || busy_lock_.locked(bus(), t);
    return (msl_ ? sr2_msl : 0) | (busy ? sr2_busy : 0) | (tra_ ? sr2_tra : 0);
  }

  // CCR and TRISE are set up with the peripheral disabled only.
  bool timing_writable(const char* reg) {
    if ((cr1_ & cr1_pe) == 0) return true;
    finding(std::string(reg) +
            " written while PE = 1: the manual (RM0008) allows it only while the peripheral "
            "is disabled (PE = 0)");
    return false;
  }

  // The controller's SCL and SDA reach the pins only in alternate-function open-drain mode.
  bool connected() const { return m_.pins.scl_controller && m_.pins.sda_controller; }

  // Whether a step reaches the bus. With the pins not the controller's the controller goes on
  // by itself, seen by nobody, until its STOP or START; a transaction of ours on the bus when
  // the pins were taken away ends there.
  bool on_bus() {
    if (ghost_) return false;
    if (connected()) return true;
    abort_transaction("pins");
    ghost_ = true;
    return false;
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
    if (ccr_ < 4) return finding("START with CCR below 4, which standard mode does not allow");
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

  void write_cr1(std::uint32_t v) {
    // PE off and SWRST cannot set a second START or STOP: they are taken while one is pending.
    const bool ends = (v & cr1_swrst) != 0 || (v & cr1_pe) == 0;
    if ((cr1_ & (cr1_start | cr1_stop)) != 0 && !ends) {
      return finding(std::string("CR1 written while ") +
                     ((cr1_ & cr1_stop) != 0 ? "STOP" : "START") +
                     " is pending: the manual (RM0008) forbids any write to I2C_CR1 until the "
                     "hardware has cleared START and STOP (a second one may be set)");
    }
    const std::uint32_t old = cr1_;
    cr1_ = v;
    if ((v & cr1_swrst) != 0) {
      // With the errata's sequence done since the controller went off, the lock is gone.
      const sim::Nanos t = m_.now_ns();
      lines_.settle(t, pe());
      if ((old & cr1_pe) == 0 && lines_.errata_recovered(t)) busy_lock_.recover(bus(), t);
      lines_.errata_used();
      abort_transaction("reset");
      // Held in reset: every register at its reset value until SWRST is cleared.
      cr1_ = cr1_swrst;
      reset_registers();
      return;
    }
    if ((v & cr1_pe) == 0) {
      abort_transaction("disabled");
      cr1_ = 0;
      clear_state();
      return;
    }
    lines_.errata_abandoned();
    if ((v & cr1_start) != 0 && (old & cr1_start) == 0) {
      if (phase_ == Phase::idle) {
        check_timing();
        begin(Phase::starting, 1);
      } else if (phase_ == Phase::tx_wait || phase_ == Phase::halted || phase_ == Phase::rx_stall) {
        begin(Phase::starting, 1);  // repeated START
      }
    }
    // Not master (idle, or after lost arbitration) the controller is in slave mode: STOP
    // only releases the lines, and stays set until a STOP condition is seen on the bus.
    if ((v & cr1_stop) != 0 && (old & cr1_stop) == 0) {
      if (phase_ == Phase::tx_wait || phase_ == Phase::halted || phase_ == Phase::rx_stall) {
        stop(m_.cycle());
      }
    }
  }

  // STOP goes out after a bit time; STOP stays set until it is on the bus.
  void stop(std::uint64_t at) {
    phase_ = Phase::stopping;
    due_ = at + bit_cycles();
    m_.schedule(due_);
  }

  // The STOP condition: SDA rises while SCL is high, unless a target holds SDA low; then it is
  // tried again every bit time, and goes out at the first try after the target lets go. With
  // the pins not the controller's it cannot reach the bus either. After lost arbitration it is
  // the other master's STOP, which the controller sees (a STOP asked for in slave mode only
  // releases the lines, and clears once a STOP condition is seen); a START asked for then
  // goes out after it.
  void stop_condition(std::uint64_t at) {
    const bool winner = phase_ == Phase::lost;
    if ((open_ && !ghost_ && !connected()) ||
        (!ghost_ && bus().stop(m_.ns_at(at)) != sim::Outcome::ack)) {
      if (!winner) phase_ = Phase::stop_held;
      due_ = at + bit_cycles();
      m_.schedule(due_);
      return;
    }
    open_ = false;
    ghost_ = false;
    stopped_full_ = shift_full_;
    cr1_ &= ~cr1_stop;
    msl_ = tra_ = busy_ = false;
    sr1_ &= ~(sr1_btf | sr1_txe);
    phase_ = Phase::idle;
    if (winner && (cr1_ & cr1_start) != 0) {
      check_timing();
      begin(Phase::starting, 1);
    }
  }

  void write_dr(std::uint8_t v) {
    if (phase_ == Phase::wait_sb && (sr1_ & sr1_sb) != 0) {
      if (!sr1_read_) return finding("address written to DR without reading SR1 after SB");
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
    } else if (phase_ == Phase::tx_byte) {
      // DR holds one byte: a second write before TXE replaces the one waiting.
      tx_dr_ = v;
      tx_full_ = true;
      sr1_ &= ~sr1_txe;
    }
  }

  std::uint8_t read_dr() {
    const std::uint8_t v = rx_dr_;
    if ((sr1_ & sr1_rxne) == 0) return v;
    if (shift_full_) {
      // The errata: a byte left in the shift register when the STOP condition went out is
      // corrupted, shifted one bit to the left, if DR is read only after that STOP.
      rx_dr_ = stopped_full_ ? static_cast<std::uint8_t>(rx_shift_ << 1) : rx_shift_;
      stopped_full_ = false;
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
    return sr2();
  }

  void fail(sim::Outcome line) {
    if (line == sim::Outcome::busy) {
      // SCL held low by a target: the byte cannot be clocked, the controller waits.
      phase_ = Phase::blocked;
      return;
    }
    if (line == sim::Outcome::nack) sr1_ |= sr1_af;
    if (line == sim::Outcome::bus_error) sr1_ |= sr1_berr;
    sr1_ &= ~sr1_txe;
    phase_ = Phase::halted;
    if (line == sim::Outcome::arbitration_lost) {
      // The controller drops to slave mode and lets the lines go; the other master ends its
      // transaction with its own STOP, a bit time after the byte it won.
      sr1_ |= sr1_arlo;
      msl_ = false;
      phase_ = Phase::lost;
      due_ = step_at_ + bit_cycles();
      m_.schedule(due_);
    }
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
    step_at_ = at;
    const sim::Nanos t = m_.ns_at(at);
    switch (phase_) {
      case Phase::starting: {
        if (!msl_ && busy_lock_.locked(bus(), t)) {
          phase_ = Phase::blocked;  // START stays pending: the controller never sees the bus free
          char text[200];
          std::snprintf(text, sizeof text,
                        "%s START asked for while BUSY is locked (the errata's analog filter "
                        "lock): it stays pending until the errata's recovery (PE off, the pin "
                        "sequence, SWRST)",
                        name());
          m_.warn(text);
          return;
        }
        sim::Outcome line = sim::Outcome::ack;
        if (on_bus()) {
          line = bus().start(t);
          open_ = true;
        } else if (!lines_.scl_high() || !lines_.sda_high()) {
          line = sim::Outcome::busy;  // the controller sees the lines at the pins
        }
        if (line == sim::Outcome::busy) {
          busy_ = true;
          phase_ = Phase::blocked;  // START stays pending
          return;
        }
        cr1_ &= ~cr1_start;
        sr1_ &= ~(sr1_btf | sr1_txe);  // a START clears them
        if (line != sim::Outcome::ack) return fail(line);
        sr1_ |= sr1_sb;
        sr1_read_ = false;
        msl_ = busy_ = true;
        tra_ = false;
        shift_full_ = tx_full_ = stopped_full_ = false;
        phase_ = Phase::wait_sb;
        return;
      }
      case Phase::addressing: {
        // With the pins not the controller's, nobody sees the address: no acknowledge.
        const sim::Outcome line = on_bus() ? bus().address(t, address_) : sim::Outcome::nack;
        if (line != sim::Outcome::ack) {
          fail(line);
          if (phase_ == Phase::halted && (cr1_ & cr1_stop) != 0) stop(at);  // asked for during it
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
        const sim::Outcome line = on_bus() ? bus().write(t, tx_shift_) : sim::Outcome::nack;
        if (line != sim::Outcome::ack) return fail(line);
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
        std::uint8_t byte = 0xFF;  // nobody drives SDA at the pins: the pull-up
        const sim::Outcome line = on_bus() ? bus().read(t, ack, byte) : sim::Outcome::nack;
        if (line == sim::Outcome::bus_error || line == sim::Outcome::arbitration_lost ||
            line == sim::Outcome::busy)
          return fail(line);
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
      case Phase::lost:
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
  // The errata's BUSY lock, which no register reset clears: only the errata's recovery.
  sim::BusyLock busy_lock_;
  // The lines at the pins, and the errata's sequence made on them by hand.
  I2cLines lines_{m_};
  std::uint64_t step_at_ = 0;  // the cycle of the step in progress
  bool ghost_ = false;         // the transaction in progress reaches no pin
  bool stopped_full_ = false;  // the STOP went out with a byte in the shift register
};

}  // namespace

std::unique_ptr<Device> make_i2c(Machine& m, const char* name, int ev_irq, int er_irq) {
  return std::make_unique<I2c>(m, name, ev_irq, er_irq);
}
std::span<const Register> i2c_registers() { return table.registers; }

}  // namespace emu
