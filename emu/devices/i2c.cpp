// I2C2 as a master on the simulated bus: the controller's flags and clearing sequences, a data
// register and a shift register, and the bus steps timed by CCR and the APB1 clock. As strict
// as the chip where drivers go wrong: CR1 written while START or STOP is pending is a finding,
// a late ACK or STOP clocks the bytes the chip would, and the errata's BUSY lock is cleared
// only by the errata's recovery. The controller reaches the bus only through pins set up as
// alternate-function open-drain; lines driven by hand rise through the pull-up and the bus
// capacitance, and a level held shorter than a target's minimum is not seen.
#include <array>
#include <cstdio>
#include <limits>

#include "core/machine.h"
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

// The errata's recovery for the BUSY lock, as line levels (SCL, SDA) made by hand with the
// controller off: both high, SDA low, SCL low, SCL high, SDA high.
constexpr std::array<std::pair<bool, bool>, 5> errata_levels{
    {{true, true}, {true, false}, {false, false}, {true, false}, {true, true}}};

// The board's bus lines: 4.7 kOhm pull-ups and about 100 pF of bus capacitance (RC 470 ns). A
// released line reads high once it has risen to 0.7 VDD, RC ln(1/0.3) = 566 ns after it was
// let go by a pin (a target's release is followed in time only where a clock pulse made it);
// lines fall at once. A target sees a level only when it lasts the standard mode's
// minimum: SCL low 4.7 us, high 4.0 us (the same minimums decide whether a level of the
// errata's sequence counts).
constexpr sim::Nanos rise_ns = 566;
constexpr sim::Nanos low_min_ns = 4700;
constexpr sim::Nanos high_min_ns = 4000;
constexpr sim::Nanos no_time = std::numeric_limits<sim::Nanos>::max();

// One bus line at the pins.
struct Wire {
  bool pulled = false;      // held low (by the pin or a target) at the last look
  bool by_pin = false;      // the pin among them
  bool high = true;         // as the pins read it
  bool rising = false;      // let go at released, high once it has risen
  sim::Nanos released = 0;  // when it was let go
  sim::Nanos since = 0;     // when it last changed as read
  sim::Nanos rise_end() const { return rising ? released + rise_ns : no_time; }
};

class I2c final : public Device {
 public:
  I2c(Machine& m, const char* name, int ev_irq, int er_irq)
      : Device(m, name, table.map("no such register", "no such register or read-only")),
        ev_irq_(ev_irq),
        er_irq_(er_irq) {
    clocked = false;
    m_.pins.changed = [this] { pins_changed(); };
    m_.pins.levels = [this] {
      settle(m_.now_ns());
      return (scl_.high ? 1u : 0) | (sda_.high ? 2u : 0);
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

  std::uint64_t next_event() const override { return std::min(due_, lines_due_); }

  void advance(std::uint64_t cycle) override {
    while (due_ <= cycle) {
      const std::uint64_t at = due_;
      due_ = never;
      settle(m_.ns_at(at));
      step(at);
    }
    if (lines_due_ <= cycle) settle(m_.ns_at(cycle));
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
    settle(t);
    const bool busy = busy_ || !scl_.high || !sda_.high || busy_lock_.locked(bus(), t);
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

  // ---- the lines at the pins ------------------------------------------------------------

  // Brings the lines up to time t: the rises that end and the clock pulses that a target
  // sees on the way, in their order, then the pins and targets as they are at t.
  void settle(sim::Nanos t) {
    for (;;) {
      const sim::Nanos pulse = pulse_at();
      const sim::Nanos next = std::min({scl_.rise_end(), sda_.rise_end(), pulse});
      if (next > t) break;
      if (next == pulse) {
        // SCL has been low and high long enough: the targets see one clock pulse.
        pulse_seen_ = true;
        const bool held = bus().sda_low(next);
        bus().clock_pulse(next);
        if (held && !bus().sda_low(next) && !pin_low(false)) let_go(sda_, next);
      } else {
        Wire& w = next == scl_.rise_end() ? scl_ : sda_;
        w.rising = false;
        change(w, true, next);
      }
    }
    look(t);
    schedule_lines();
  }

  bool pin_low(bool scl) const { return scl ? m_.pins.scl_driven_low : m_.pins.sda_driven_low; }
  bool held_by_target(bool scl, sim::Nanos t) { return scl ? bus().scl_low(t) : bus().sda_low(t); }

  // The pins and targets at t: a line pulled low falls at once; one let go rises, unless a
  // push-pull output drives it high, at once.
  void look(sim::Nanos t) {
    for (const bool is_scl : {true, false}) {
      Wire& w = is_scl ? scl_ : sda_;
      const bool target = held_by_target(is_scl, t);
      const bool pushed = is_scl ? m_.pins.scl_push_pull : m_.pins.sda_push_pull;
      if (pushed && !pin_low(is_scl) && target) {
        return finding(std::string(is_scl ? "PB10 (I2C2 SCL)" : "PB11 (I2C2 SDA)") +
                       " driven high as a push-pull output while a target holds the line "
                       "low: the output fights the target (an I2C line is driven low only, "
                       "open-drain)");
      }
      const bool pulled = pin_low(is_scl) || target;
      if (pulled) {
        w.rising = false;
        if (w.high) change(w, false, t);
      } else if (pushed) {
        w.rising = false;
        if (!w.high) change(w, true, t);
      } else if (w.pulled && w.by_pin) {
        let_go(w, t);
      } else if (w.pulled) {
        // Only a target held it, and let go at a moment not followed here (the end of a
        // fault window): the line has risen since.
        w.pulled = false;
        w.rising = false;
        if (!w.high) change(w, true, t);
      }
      w.pulled = pulled;
      w.by_pin = pin_low(is_scl);
    }
  }

  static void let_go(Wire& w, sim::Nanos t) {
    w.pulled = false;
    if (w.high) return;
    w.rising = true;
    w.released = t;
  }

  // The time the targets see the next clock pulse: SCL read high for the minimum high time
  // after a low that lasted the minimum low time, SCL made by hand (the controller's pulses
  // are its bus steps).
  sim::Nanos pulse_at() const {
    if (!scl_.high || pulse_seen_ || !low_long_enough_) return no_time;
    return scl_.since + high_min_ns;
  }

  // A line changes as the pins read it: SCL's edges for the clock pulses, SDA falling while
  // SCL is high (a START made by hand), and the errata's sequence of levels.
  void change(Wire& w, bool high, sim::Nanos t) {
    const bool scl_before = scl_.high;
    const sim::Nanos held = t >= level_since_ ? t - level_since_ : 0;
    w.high = high;
    w.since = t;
    if (&w == &scl_) {
      if (high) {
        low_long_enough_ = t - low_since_ >= low_min_ns;
        pulse_seen_ = !scl_by_hand_;
      } else {
        low_since_ = t;
      }
    } else if (!high && scl_.high && m_.pins.sda_gpio_output && m_.pins.sda_driven_low) {
      bus().start_by_hand(t);
    }
    // The level just left counts as a step of the errata's sequence only if it lasted.
    const bool lasted = held >= (scl_before ? high_min_ns : low_min_ns);
    const std::pair<bool, bool> now{scl_.high, sda_.high};
    const bool by_hand = by_hand_ && (cr1_ & cr1_pe) == 0;
    const int last = static_cast<int>(errata_levels.size()) - 1;
    if (by_hand && lasted && errata_step_ >= 0 && errata_step_ < last &&
        errata_levels[static_cast<std::size_t>(errata_step_) + 1] == now) {
      ++errata_step_;
    } else {
      errata_step_ = by_hand && now == errata_levels[0] ? 0 : -1;
    }
    level_since_ = t;
  }

  // The errata's sequence complete, its last level (both high) held long enough by t.
  bool errata_complete(sim::Nanos t) const {
    return errata_step_ == static_cast<int>(errata_levels.size()) - 1 &&
           t - level_since_ >= high_min_ns;
  }

  void schedule_lines() {
    const sim::Nanos next = std::min({scl_.rise_end(), sda_.rise_end(), pulse_at()});
    lines_due_ = next == no_time ? never : m_.cycle_at(next);
    if (lines_due_ != never) m_.schedule(lines_due_);
  }

  // The lines driven by hand through port B, and the pins' modes. What happened up to now
  // happened with the pins as they were.
  void pins_changed() {
    const sim::Nanos t = m_.now_ns();
    settle(t);
    const I2cPins& p = m_.pins;
    const bool was_by_hand = by_hand_;
    by_hand_ = p.scl_gpio_output && p.sda_gpio_output;
    scl_by_hand_ = p.scl_gpio_output;
    if (was_by_hand && !by_hand_) {
      // The pins handed back: the sequence is over, done or not.
      if ((cr1_ & cr1_pe) == 0 && errata_complete(t)) errata_done_ = true;
      errata_step_ = -1;
    } else if (by_hand_ && !was_by_hand && (cr1_ & cr1_pe) == 0 && scl_.high && sda_.high) {
      // Both lines just set up as outputs, high: the errata's sequence may begin.
      errata_step_ = 0;
      level_since_ = std::max(scl_.since, sda_.since);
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
      settle(t);
      if ((old & cr1_pe) == 0 && (errata_done_ || (by_hand_ && errata_complete(t))))
        busy_lock_.recover(bus(), t);
      errata_done_ = false;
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
        } else if (!scl_.high || !sda_.high) {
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
  // How far the errata's sequence has got since the controller went off (-1: not begun;
  // errata_done_: complete).
  int errata_step_ = -1;
  bool errata_done_ = false;
  // The errata's BUSY lock, which no register reset clears: only the errata's recovery.
  sim::BusyLock busy_lock_;
  // The lines at the pins, and what the targets have seen of SCL: when it last went low,
  // whether that low lasted, and whether the high since has made its pulse.
  Wire scl_, sda_;
  sim::Nanos low_since_ = 0;
  bool low_long_enough_ = false;
  bool pulse_seen_ = true;
  sim::Nanos level_since_ = 0;  // the two lines' levels since
  bool by_hand_ = false;        // both pins general-purpose outputs
  bool scl_by_hand_ = false;    // PB10 one
  std::uint64_t lines_due_ = never;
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
