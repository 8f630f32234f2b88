// USART1 and USART2: the baud from BRR and the APB clock, a data register and a transmit
// shift register that takes one character time, and reception for the RX flood or from the
// machine's RX line (a terminal's bytes, each at the end of its stop bit).
#include <cmath>
#include <cstdio>

#include "core/machine.h"

namespace emu {
namespace {

constexpr std::uint32_t sr_ore = 1u << 3, sr_rxne = 1u << 5, sr_tc = 1u << 6, sr_txe = 1u << 7;
constexpr std::uint32_t cr1_re = 1u << 2, cr1_te = 1u << 3, cr1_rxneie = 1u << 5,
                        cr1_tcie = 1u << 6, cr1_txeie = 1u << 7, cr1_ue = 1u << 13;
constexpr std::uint64_t bits_per_char = 10;  // 8N1

constexpr std::uint32_t sr = 0x00, dr = 0x04, brr = 0x08, cr1 = 0x0C, cr2 = 0x10, cr3 = 0x14,
                        gtpr = 0x18;

constexpr Field sr_fields[] = {{"ORE", sr_ore}, {"RXNE", sr_rxne}, {"TC", sr_tc}, {"TXE", sr_txe}};
constexpr Field cr1_fields[] = {{"RE", cr1_re},     {"TE", cr1_te},       {"RXNEIE", cr1_rxneie},
                                {"TCIE", cr1_tcie}, {"TXEIE", cr1_txeie}, {"UE", cr1_ue}};

// Reading SR starts the sequence that clears ORE (a read of DR after it); reading DR takes
// the byte. One stop bit, no flow control, no smartcard: CR2, CR3 and GTPR stay 0.
constexpr auto table = make_table<0x1C>({
    reg(sr, "SR", all_bits).resets_to(sr_txe | sr_tc).reads(Read::sequence).with_fields(sr_fields),
    reg(dr, "DR", all_bits).reads(Read::data),
    reg(brr, "BRR", 0xFFFF),
    reg(cr1, "CR1", cr1_ue | cr1_txeie | cr1_tcie | cr1_rxneie | cr1_te | cr1_re)
        .with_fields(cr1_fields),
    reg(cr2, "CR2", 0),
    reg(cr3, "CR3", 0),
    reg(gtpr, "GTPR", 0),
});

class Usart final : public Device {
 public:
  Usart(Machine& m, const char* name, int irq, bool apb2, std::uint32_t expected_baud, bool console,
        double rx_flood)
      : Device(m, name, table.map()),
        irq_(irq),
        apb2_(apb2),
        expected_baud_(expected_baud),
        console_(console),
        rx_flood_(rx_flood) {
    clocked = false;
  }

  void reset() override {
    sr_ = reset_value(sr);
    cr1_ = brr_ = 0;
    dr_full_ = shifting_ = sr_read_ = false;
    shift_end_ = never;
    rx_dr_ = 0;
    rx_count_ = rx_dr_count_ = 0;
    checked_brr_ = 0;
    next_rx_ = rx_flood_ > 0 ? m_.cycle() + rx_interval_cycles() : never;
    update_irq();
  }

  std::uint32_t read(std::uint32_t o) override {
    advance(m_.cycle());
    if (!readable(o)) return 0;
    switch (o) {
      case sr:
        sr_read_ = true;
        return sr_;
      case dr: {
        // RXNE clears; ORE too when SR was read first.
        if (sr_read_) sr_ &= ~sr_ore;
        sr_ &= ~sr_rxne;
        sr_read_ = false;
        update_irq();
        return rx_dr_;
      }
      case brr:
        return brr_;
      case cr1:
        return cr1_;
      default:
        return 0;  // CR2, CR3, GTPR
    }
  }

  void write(std::uint32_t o, std::uint32_t v) override {
    advance(m_.cycle());
    if (!accept(o, v)) return;
    switch (o) {
      case sr:
        // TC and RXNE clear by writing 0; the other flags are read-only.
        sr_ &= v | ~(sr_tc | sr_rxne);
        break;
      case dr:
        transmit(static_cast<std::uint8_t>(v));
        break;
      case brr:
        brr_ = v;
        break;
      case cr1:
        cr1_ = v;
        break;
      default:
        break;  // CR2, CR3, GTPR: only 0 is taken
    }
    update_irq();
  }

  std::uint64_t next_event() const override {
    return std::min({shift_end_, next_rx_, next_rx_line()});
  }

  // Arrivals repeat with any stretch that is a whole number of their interval; a character
  // being sent ends once.
  std::uint64_t repeat_unit() const override {
    return next_rx_ == never ? 1 : rx_interval_cycles();
  }
  std::uint64_t repeats_until(std::uint64_t length) const override {
    if (next_rx_ == never || length % rx_interval_cycles() == 0) {
      return std::min(shift_end_, next_rx_line());
    }
    return std::min({shift_end_, next_rx_, next_rx_line()});
  }
  void repeat(std::uint64_t cycles) override {
    if (next_rx_ == never) return;
    const std::uint64_t arrivals = cycles / rx_interval_cycles();
    next_rx_ += cycles;
    rx_count_ += arrivals;
    // A byte taken into the data register in the repetition noted is taken in each of them,
    // as many arrivals later.
    if (received_since_mark_) {
      rx_dr_count_ += arrivals;
      rx_dr_ = rx_byte(rx_dr_count_);
    }
  }

  // The received byte differs every time (DR reads as data); what a repetition may not change
  // is the rest.
  void mark() override {
    advance(m_.cycle());
    marked_ = snapshot();
    received_since_mark_ = false;
  }
  bool as_marked() override {
    advance(m_.cycle());
    return snapshot() == marked_;
  }

  void advance(std::uint64_t cycle) override {
    while (shift_end_ <= cycle) {
      m_.usart_byte(console_, shift_, shift_end_);
      if (dr_full_) {
        shift_ = dr_;
        dr_full_ = false;
        sr_ |= sr_txe;
        shift_end_ += char_cycles();
      } else {
        shifting_ = false;
        shift_end_ = never;
        sr_ |= sr_tc;
      }
    }
    while (next_rx_ <= cycle) {
      receive();
      ++rx_count_;
      next_rx_ += rx_interval_cycles();
    }
    while (next_rx_line() <= cycle) {
      const std::uint8_t byte = m_.rx_line.front().byte;
      m_.rx_line.pop_front();
      take(byte);
    }
    update_irq();
  }

 protected:
  // SR without starting the ORE clearing sequence, DR without taking the byte (RXNE stays).
  std::uint32_t quiet_read(std::uint32_t o) override {
    advance(m_.cycle());
    return o == sr ? sr_ : rx_dr_;
  }

 private:
  std::uint32_t pclk() const { return apb2_ ? m_.clocks().pclk2() : m_.clocks().pclk1(); }
  std::uint64_t cycles_per_pclk() const {
    return std::uint64_t{m_.clocks().hpre} * (apb2_ ? m_.clocks().ppre2 : m_.clocks().ppre1);
  }
  // BRR is the bit time in APB clock cycles (mantissa and sixteenths of USARTDIV * 16).
  std::uint64_t char_cycles() const { return bits_per_char * brr_ * cycles_per_pclk(); }

  // The sender runs at the rate the port should have, whatever BRR says.
  std::uint64_t rx_interval_cycles() const {
    const double char_s = static_cast<double>(bits_per_char) / expected_baud_;
    const double interval = std::ceil(char_s / rx_flood_ * static_cast<double>(m_.clocks().sysclk));
    // A flood so thin that no byte comes within any run (2^62 cycles are two thousand years at
    // 72 MHz): capped there, as a longer interval does not fit the cycle count.
    constexpr double longest = 0x1p62;
    if (!(interval < longest)) return std::uint64_t{1} << 62;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(interval), 1);
  }

  void transmit(std::uint8_t byte) {
    if ((cr1_ & cr1_ue) == 0 || (cr1_ & cr1_te) == 0) {
      return finding("data written while the transmitter is disabled (UE and TE)");
    }
    if (brr_ < 16) return finding("BRR below 16 is not a valid baud setting");
    check_baud();
    sr_ &= ~sr_tc;
    sr_read_ = false;
    if (!shifting_) {
      shifting_ = true;
      shift_ = byte;
      shift_end_ = m_.cycle() + char_cycles();
      m_.schedule(shift_end_);
    } else if (!dr_full_) {
      dr_ = byte;
      dr_full_ = true;
      sr_ &= ~sr_txe;
    }
    // A write while TXE is clear is lost, as on the chip.
  }

  static std::uint8_t rx_byte(std::uint64_t count) {
    return static_cast<std::uint8_t>(count * 37 + 11);
  }

  void receive() {
    if (take(rx_byte(rx_count_))) rx_dr_count_ = rx_count_;
  }

  // A byte at the end of its stop bit: into DR, or lost (ORE) while DR is full; false when
  // the receiver is off or the byte was lost.
  bool take(std::uint8_t byte) {
    if ((cr1_ & cr1_ue) == 0 || (cr1_ & cr1_re) == 0) return false;
    if ((sr_ & sr_rxne) != 0) {
      sr_ |= sr_ore;  // the byte is lost
      return false;
    }
    rx_dr_ = byte;
    received_since_mark_ = true;
    sr_ |= sr_rxne;
    return true;
  }

  // The next byte on the machine's RX line (USART1 with a terminal).
  std::uint64_t next_rx_line() const {
    if (!console_ || m_.rx_line.empty()) return never;
    return m_.cycle_at(m_.rx_line.front().at);
  }

  // Everything but the received data, with times relative to now.
  struct Snapshot {
    std::uint32_t sr, cr1, brr;
    std::uint8_t dr;
    bool dr_full, shifting, sr_read;
    std::uint64_t shift_in, rx_in;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const {
    const std::uint64_t now = m_.cycle();
    return {sr_,
            cr1_,
            brr_,
            dr_,
            dr_full_,
            shifting_,
            sr_read_,
            shift_end_ == never ? never : shift_end_ - now,
            next_rx_ == never ? never : next_rx_ - now};
  }

  void check_baud() {
    if (checked_brr_ == brr_ + (std::uint64_t{pclk()} << 16)) return;
    checked_brr_ = brr_ + (std::uint64_t{pclk()} << 16);
    const double baud = static_cast<double>(pclk()) / brr_;
    const double off = std::fabs(baud / expected_baud_ - 1) * 100;
    if (off > 2) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s runs at %.0f baud, %.1f %% off %u (BRR 0x%X, clock %u Hz)", name(), baud,
                    off, expected_baud_, brr_, pclk());
      m_.warn(text);
    }
  }

  void update_irq() {
    const bool level = ((cr1_ & cr1_txeie) != 0 && (sr_ & sr_txe) != 0) ||
                       ((cr1_ & cr1_tcie) != 0 && (sr_ & sr_tc) != 0) ||
                       ((cr1_ & cr1_rxneie) != 0 && (sr_ & (sr_rxne | sr_ore)) != 0);
    m_.set_irq_level(irq_, level);
  }

  int irq_;
  bool apb2_;
  std::uint32_t expected_baud_;
  bool console_;
  double rx_flood_;
  std::uint32_t sr_ = 0, cr1_ = 0, brr_ = 0;
  std::uint8_t dr_ = 0, shift_ = 0, rx_dr_ = 0;
  bool dr_full_ = false, shifting_ = false, sr_read_ = false;
  std::uint64_t shift_end_ = never;
  std::uint64_t next_rx_ = never;
  std::uint64_t rx_count_ = 0;
  std::uint64_t rx_dr_count_ = 0;  // the arrival whose byte the data register holds
  Snapshot marked_{};
  bool received_since_mark_ = false;
  std::uint64_t checked_brr_ = 0;
};

}  // namespace

std::unique_ptr<Device> make_usart(Machine& m, const char* name, int irq, bool apb2,
                                   std::uint32_t expected_baud, bool console, double rx_flood) {
  return std::make_unique<Usart>(m, name, irq, apb2, expected_baud, console, rx_flood);
}
std::span<const Register> usart_registers() { return table.registers; }

}  // namespace emu
