// The ROM boot loader's USART protocol: 0x7F for the rate, each command and its complement,
// each address and block with its checksum, ACK 0x79 and NACK 0x1F; and the machine's side of
// the RX line, the loader's run until its Go and the start of the image.
#include "devices/rom_loader.h"

#include <algorithm>
#include <cstring>

namespace emu {

using namespace flash_reg;

namespace {

// The commands version 2.2 offers, in the order Get lists them (no Extended Erase).
constexpr std::uint8_t commands[] = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                     0x43, 0x63, 0x73, 0x82, 0x92};
constexpr int bits_per_char = 11;  // 8 data bits, even parity, one stop bit

// start brings in a count byte that arrived in an earlier stage: a block of 4 bytes starts from 3,
// its count byte.
std::uint8_t xor_of(const std::uint8_t* p, std::size_t n, std::uint8_t start = 0) {
  for (std::size_t i = 0; i < n; ++i) start ^= p[i];
  return start;
}

}  // namespace

// The machine must have its FLASH device by now. All three times start at the present, so the
// loader is idle at once.
RomLoader::RomLoader(Machine& m) : m_(m), flash_(static_cast<FlashInterface&>(*m.device("FLASH"))) {
  t_ = ready_ = tx_free_ = m.now_ns();
}

void RomLoader::expect(Stage stage, std::size_t bytes) {
  stage_ = stage;
  need_ = bytes;
  in_.clear();
}

void RomLoader::receive(std::uint8_t byte, sim::Nanos t) {
  // A byte that arrived during flash work is handled when that work ends. The handlers move t_ on,
  // and the result becomes the new ready_.
  t_ = std::max(t, ready_);
  in_.push_back(byte);
  if (in_.size() >= need_) handle();
  ready_ = t_;
}

void RomLoader::send(std::uint8_t byte, After after) {
  // Rounded up to a whole nanosecond: 11 bits at 115200 baud take 95487 ns. baud_ must not be 0
  // here, so the sync stage sets it before its ACK.
  const sim::Nanos char_ns = (bits_per_char * sim::ns_per_s + baud_ - 1) / baud_;
  tx_free_ = std::max(tx_free_, t_) + char_ns;
  tx_.push_back({byte, tx_free_, after});
}

void RomLoader::answer(bool ok, Stage next, std::size_t bytes) {
  send(ok ? ack : nack);
  if (ok) {
    expect(next, bytes);
  } else {
    expect(Stage::command, 2);
  }
}

void RomLoader::send_due(sim::Nanos t) {
  while (!tx_.empty() && tx_.front().at <= t) {
    const Out out = tx_.front();
    tx_.pop_front();
    m_.loader_byte(out.byte, m_.cycle_at(out.at));
    if (out.after == After::go) {
      // Only a flag is set here: run_rom calls Machine::go, which destroys this loader, once this
      // method has returned.
      go_due_ = true;
      return;
    }
    if (out.after == After::reset) {
      // A system reset: the option bytes are loaded again and the loader waits for 0x7F.
      m_.reset_devices();
      baud_ = 0;
      tx_.clear();
      expect(Stage::sync, 1);
      return;
    }
  }
}

bool RomLoader::inside(std::uint32_t address, std::uint32_t size, Use use) {
  struct Area {
    std::uint32_t base, size;
    bool write, go;
  };
  static constexpr Area areas[] = {
      {flash_base, flash_size, true, true},
      {sram_base, sram_size, true, true},
      {system_memory_base, boot_loader_size, false, false},
      {option_bytes_base, option_bytes_size, true, false},
  };
  for (const Area& a : areas) {
    // An address below the base wraps to a huge offset and fails the first test. The second
    // compares with the room left, so no sum can overflow: at offset 14 of a 16-byte area, 2 bytes
    // fit and 3 do not.
    if (address - a.base < a.size && size <= a.size - (address - a.base)) {
      return use == Use::read || (use == Use::write && a.write) || (use == Use::go && a.go);
    }
  }
  return false;
}

// The address comes high byte first and its checksum is the XOR of the four: 08 00 00 00 is
// followed by 08. Only one byte's room is tested here; the read and write stages test the full
// length once they know it.
bool RomLoader::address_ok(Use use) {
  address_ = static_cast<std::uint32_t>(in_[0]) << 24 | static_cast<std::uint32_t>(in_[1]) << 16 |
             static_cast<std::uint32_t>(in_[2]) << 8 | in_[3];
  return xor_of(in_.data(), 4) == in_[4] && inside(address_, 1, use);
}

void RomLoader::handle() {
  switch (stage_) {
    case Stage::sync:
      // Anything but 0x7F before the rate is found is not taken as a character.
      if (in_[0] == sync_byte) {
        baud_ = m_.rx_line_baud;
        send(ack);
        expect(Stage::command, 2);
      } else {
        expect(Stage::sync, 1);
      }
      return;
    case Stage::command:
      if ((in_[0] ^ in_[1]) != 0xFF) return answer(false);
      return command(in_[0]);
    case Stage::read_address:
      return answer(address_ok(Use::read), Stage::read_count, 2);
    case Stage::read_count: {
      const std::uint32_t n = in_[0] + 1u;
      if ((in_[0] ^ in_[1]) != 0xFF || !inside(address_, n, Use::read)) return answer(false);
      send(ack);
      const std::uint8_t* p = m_.readable(address_, n);
      for (std::uint32_t i = 0; i < n; ++i) send(p[i]);
      return expect(Stage::command, 2);
    }
    case Stage::go_address:
      if (!address_ok(Use::go)) return answer(false);
      go_ = address_;
      // The jump is tied to the end of this ACK, so the host has the answer before the image
      // starts.
      send(ack, After::go);
      return expect(Stage::command, 2);
    case Stage::write_address:
      return answer(address_ok(Use::write), Stage::write_count, 1);
    case Stage::write_count:
      // A count byte of 3 means 4 data bytes and a checksum, 5 in all.
      return expect(Stage::write_data, in_[0] + 2u);
    case Stage::write_data: {
      const std::size_t n = in_.size() - 1;
      const std::uint8_t* data = in_.data();
      bool ok = xor_of(data, n, static_cast<std::uint8_t>(n - 1)) == in_[n] &&
                inside(address_, static_cast<std::uint32_t>(n), Use::write);
      if (ok && address_ - option_bytes_base < option_bytes_size) {
        // The option bytes are erased and written from the block's even bytes; a reset follows.
        std::uint8_t values[8];
        // The current values are the base, so a block that covers part of the option bytes keeps
        // the rest through the erase.
        options(values);
        // A block of 4 bytes at offset 4 sets values[2] and values[3]; its odd bytes are skipped.
        for (std::size_t i = 0; i < n; i += 2)
          values[(address_ - option_bytes_base + i) / 2] = data[i];
        ok = (address_ % 2) == 0 && write_options(values);
        if (ok) {
          send(ack, After::reset);
          return expect(Stage::command, 2);
        }
      } else if (ok && address_ - sram_base < sram_size) {
        std::memcpy(m_.sram_bytes() + (address_ - sram_base), data, n);
      } else if (ok) {
        // Flash takes half-words, so an odd address or length is refused before anything is
        // programmed.
        ok = address_ % 2 == 0 && n % 2 == 0 && program(address_, data, n);
      }
      return answer(ok);
    }
    case Stage::erase_count:
      if (in_[0] == 0xFF) return expect(Stage::erase_global, 1);
      return expect(Stage::erase_pages, in_[0] + 2u);
    case Stage::erase_global:
      return answer(in_[0] == 0x00 && mass_erase());
    case Stage::erase_pages: {
      const std::size_t n = in_.size() - 1;
      bool ok = xor_of(in_.data(), n, static_cast<std::uint8_t>(n - 1)) == in_[n];
      // The checksum is settled before the first erase. A page that fails ends the loop with a
      // NACK, and the pages before it stay erased.
      for (std::size_t i = 0; ok && i < n; ++i) ok = erase_page(in_[i]);
      return answer(ok);
    }
    case Stage::protect_count:
      return expect(Stage::protect_sectors, in_[0] + 2u);
    case Stage::protect_sectors: {
      const std::size_t n = in_.size() - 1;
      bool ok = xor_of(in_.data(), n, static_cast<std::uint8_t>(n - 1)) == in_[n];
      std::uint8_t values[8];
      options(values);
      for (std::size_t i = 0; ok && i < n; ++i) {
        ok = in_[i] < 32;  // one WRP bit a sector
        // A cleared bit protects: sector 10 clears bit 2 of values[5]. Sectors already protected
        // stay so, as values began with the current bytes.
        if (ok) values[4 + in_[i] / 8] &= static_cast<std::uint8_t>(~(1u << (in_[i] % 8)));
      }
      if (!ok || !write_options(values)) return answer(false);
      send(ack, After::reset);
      return expect(Stage::command, 2);
    }
  }
}

void RomLoader::command(std::uint8_t code) {
  // While reading is protected, the commands that only identify the loader and chip still answer,
  // and so does Readout Unprotect, the way out.
  const bool protected_read = flash_.read_protected();
  switch (code) {
    case 0x00:  // Get
      send(ack);
      // Eleven codes and the version make 12 bytes, and the protocol sends that number less one,
      // which equals the size of the list.
      send(sizeof commands);
      send(version);
      for (const std::uint8_t c : commands) send(c);
      send(ack);
      return expect(Stage::command, 2);
    case 0x01:  // Get Version and Read Protection Status
      send(ack);
      send(version);
      send(0x00);
      send(0x00);
      send(ack);
      return expect(Stage::command, 2);
    case 0x02:  // Get ID
      send(ack);
      send(1);
      send(static_cast<std::uint8_t>(device_id >> 8));
      send(static_cast<std::uint8_t>(device_id));
      send(ack);
      return expect(Stage::command, 2);
    case 0x11:  // Read Memory
      return answer(!protected_read, Stage::read_address, 5);
    case 0x21:  // Go
      return answer(!protected_read, Stage::go_address, 5);
    case 0x31:  // Write Memory
      return answer(!protected_read, Stage::write_address, 5);
    case 0x43:  // Erase
      return answer(!protected_read, Stage::erase_count, 1);
    case 0x63:  // Write Protect
      return answer(!protected_read, Stage::protect_count, 1);
    case 0x73: {  // Write Unprotect
      if (protected_read) return answer(false);
      send(ack);
      std::uint8_t values[8];
      options(values);
      std::fill(values + 4, values + 8, 0xFF);
      if (!write_options(values)) return answer(false);
      send(ack, After::reset);
      return expect(Stage::command, 2);
    }
    case 0x82: {  // Readout Protect
      if (protected_read) return answer(false);
      send(ack);
      std::uint8_t values[8];
      options(values);
      values[0] = 0x00;
      if (!write_options(values)) return answer(false);
      send(ack, After::reset);
      return expect(Stage::command, 2);
    }
    case 0x92: {  // Readout Unprotect: the whole flash is erased with the protection
      send(ack);
      std::uint8_t values[8] = {0xA5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      if (!write_options(values)) return answer(false);
      if (!unlock()) return answer(false);
      // The memory is filled directly, not through the flash registers, so the cached code has to
      // be dropped and the erase time added by hand.
      std::memset(m_.flash_bytes(), 0xFF, flash_size);
      m_.code_changed(flash_base, flash_size);
      t_ += flash_erase_ns;
      lock();
      send(ack, After::reset);
      return expect(Stage::command, 2);
    }
    default:
      return answer(false);
  }
}

// ---- the flash, as the loader programs it -------------------------------------------------

bool RomLoader::unlock() {
  flash_.write(keyr, key1);
  flash_.write(keyr, key2);
  return (flash_.read(cr) & cr_lock) == 0;
}

void RomLoader::lock() { flash_.write(cr, cr_lock); }

bool RomLoader::flash_ok() {
  // The time the flash needs is added to the loader's own, which delays both its answer and the
  // next byte it takes.
  t_ += flash_.finish();
  const std::uint32_t status = flash_.read(sr);
  // The flags are cleared by writing 1s, or an old error would fail the next operation too.
  flash_.write(sr, status & (sr_pgerr | sr_wrprterr | sr_eop));
  return (status & (sr_pgerr | sr_wrprterr)) == 0;
}

// size must be even, as each step reads two bytes, low byte first: 34 12 is stored as 0x1234. An
// error leaves the half-words before it programmed.
bool RomLoader::program(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  if (!unlock()) return false;
  flash_.write(cr, cr_pg);
  bool ok = true;
  for (std::size_t i = 0; ok && i < size; i += 2) {
    flash_.store16(address + static_cast<std::uint32_t>(i),
                   static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));
    ok = flash_ok();
  }
  lock();
  return ok;
}

bool RomLoader::erase_page(std::uint32_t page) {
  if (!unlock()) return false;
  flash_.write(cr, cr_per);
  flash_.write(ar, flash_base + page * flash_page_size);
  flash_.write(cr, cr_per | cr_strt);
  const bool ok = flash_ok();
  lock();
  return ok;
}

bool RomLoader::mass_erase() {
  if (!unlock()) return false;
  flash_.write(cr, cr_mer);
  flash_.write(cr, cr_mer | cr_strt);
  const bool ok = flash_ok();
  lock();
  return ok;
}

void RomLoader::options(std::uint8_t (&values)[8]) const {
  const std::uint8_t* o = m_.option_bytes();
  for (std::size_t i = 0; i < 8; ++i) values[i] = o[2 * i];
}

// The erase clears all eight values first, so the caller must give every one; an error midway
// leaves the later ones erased.
bool RomLoader::write_options(const std::uint8_t (&values)[8]) {
  if (!unlock()) return false;
  // The option bytes have their own lock, which takes the same two keys once the first is open.
  flash_.write(optkeyr, key1);
  flash_.write(optkeyr, key2);
  flash_.write(cr, cr_opter | cr_optwre);
  flash_.write(cr, cr_opter | cr_strt | cr_optwre);
  bool ok = flash_ok();
  flash_.write(cr, cr_optpg | cr_optwre);
  for (int i = 0; ok && i < 8; ++i) {
    flash_.store16(option_bytes_base + 2 * static_cast<std::uint32_t>(i), values[i]);
    ok = flash_ok();
  }
  lock();
  return ok;
}

// ---- the machine's side -------------------------------------------------------------------

void Machine::rx_line_input(const std::uint8_t* bytes, std::size_t count) {
  // The ROM boot loader takes 8E1; the USART as the emulator models it, 8N1.
  const sim::Nanos bits = rom_ != nullptr ? 11 : 10;
  const sim::Nanos char_ns = (bits * sim::ns_per_s + rx_line_baud - 1) / std::max(rx_line_baud, 1u);
  for (std::size_t i = 0; i < count; ++i) {
    rx_line_free_ = std::max(rx_line_free_, now_ns()) + char_ns;
    rx_line.push_back({bytes[i], rx_line_free_});
  }
  schedule(cycles_);
}

void Machine::loader_byte(std::uint8_t byte, std::uint64_t at_cycle) const {
  (void)at_cycle;
  if (config_.usart1_loader) {
    config_.usart1_loader(byte);
  } else if (config_.usart1) {
    config_.usart1(byte);
  }
}

void Machine::code_changed(std::uint32_t address, std::uint32_t size) {
  uc_ctl_remove_cache(uc_, address, std::uint64_t{address} + size);
  // The same flash is also seen from address 0, and code cached there would be stale.
  if (!loader_)
    uc_ctl_remove_cache(uc_, address - flash_base, std::uint64_t{address - flash_base} + size);
}

// Nothing is queued either way and flash work is over; a command still short of its bytes counts
// as waiting too.
bool Machine::rom_waiting() const {
  return rom_ != nullptr && rx_line.empty() && rom_->idle(now_ns());
}

bool Machine::usart1_setting(std::uint32_t& baud, bool& parity) {
  if (rom_ != nullptr) {
    baud = rom_->baud();
    parity = true;
    return baud != 0;
  }
  Device* usart = device("USART1");
  if (usart == nullptr || !usart->clocked) return false;
  const std::uint32_t cr1 = usart->peek(0x0C), brr = usart->peek(0x08);
  if ((cr1 & 1u << 13) == 0 || brr < 16) return false;
  // 72 MHz over a BRR of 625 gives 115200 baud.
  baud = clocks_.pclk2() / brr;
  parity = false;
  return true;
}

// No core runs here: each turn moves the clock to the earlier of the next answer's end and the
// next byte the loader can take, and handles that one.
Status Machine::run_rom() {
  while (status_ == Status::running && rom_ != nullptr) {
    if (stop_when_waiting && rom_waiting()) break;
    const sim::Nanos rx =
        rx_line.empty() ? sim::forever : std::max(rx_line.front().at, rom_->ready());
    const sim::Nanos t = std::min(rx, rom_->next_send());
    const sim::Nanos stop = stop_cycle_ == never ? sim::forever : ns_at(stop_cycle_);
    if (t > stop || t == sim::forever) {
      // Nothing is due by the stop, so the clock goes straight to it.
      if (stop_cycle_ != never) cycles_ = std::max(cycles_, stop_cycle_);
      break;
    }
    cycles_ = std::max(cycles_, cycle_at(t));
    // On a tie the answer goes first, so a Go or reset tied to it takes effect before the next
    // byte is read.
    if (rom_->next_send() <= t) {
      rom_->send_due(t);
      if (rom_->go_due()) go(rom_->go_table());
    } else {
      const RxByte b = rx_line.front();
      rx_line.pop_front();
      rom_->receive(b.byte, t);
    }
  }
  return status_;
}

// table is passed by value because the loader that held it is destroyed first. boot_table_ must be
// set before reset_core, which starts from it.
void Machine::go(std::uint32_t table) {
  // Go puts the peripherals the loader used back to their reset state and starts the core from
  // the stack pointer and reset vector at the address; BOOT0 stays high.
  rom_.reset();
  // Bytes still on the RX line reach the USART, reset and not yet enabled.
  for (auto& d : devices_) d->reset();
  boot_table_ = table;
  reset_core();
}

}  // namespace emu
