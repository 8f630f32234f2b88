// The ROM boot loader of the STM32F10x high-density parts (version 2.2), as its USART protocol
// is documented: what it answers on USART1 and what it does to flash, SRAM and the option
// bytes, in device time. Its own instructions are not run; its answers are.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/machine.h"
#include "devices/flash.h"

namespace emu {

class RomLoader {
 public:
  static constexpr std::uint8_t ack = 0x79, nack = 0x1F, sync_byte = 0x7F;
  static constexpr std::uint8_t version = 0x22;
  explicit RomLoader(Machine& m);

  // A byte taken from the RX line at device time t.
  void receive(std::uint8_t byte, sim::Nanos t);
  // The time the next byte it sends ends, or forever.
  sim::Nanos next_send() const { return tx_.empty() ? sim::forever : tx_.front().at; }
  // Sends the bytes that have ended by t. True when the last of them started the image (Go)
  // or reset the chip: the caller looks at go_table() and reset_due().
  void send_due(sim::Nanos t);
  bool go_due() const { return go_due_; }
  std::uint32_t go_table() const { return go_; }
  // The time from which it takes the next byte (after the flash work a command asked for).
  sim::Nanos ready() const { return ready_; }
  bool idle(sim::Nanos t) const { return tx_.empty() && ready_ <= t; }
  // The rate found from the 0x7F, or 0 before it.
  std::uint32_t baud() const { return baud_; }

 private:
  enum class Stage : std::uint8_t {
    sync,
    command,
    read_address,
    read_count,
    go_address,
    write_address,
    write_count,
    write_data,
    erase_count,
    erase_pages,
    erase_global,
    protect_count,
    protect_sectors,
  };
  enum class After : std::uint8_t { nothing, go, reset };
  void expect(Stage stage, std::size_t bytes);
  void handle();
  void command(std::uint8_t code);
  void send(std::uint8_t byte, After after = After::nothing);
  void answer(bool ok, Stage next = Stage::command, std::size_t bytes = 2);
  // What an address may be used for: read, written, started.
  enum class Use : std::uint8_t { read, write, go };
  static bool inside(std::uint32_t address, std::uint32_t size, Use use);
  bool address_ok(Use use);  // the address stage's four bytes and checksum

  // Through the flash interface's registers.
  bool unlock();
  void lock();
  bool flash_ok();  // waits for BSY to clear; false (and the flags cleared) after an error
  bool program(std::uint32_t address, const std::uint8_t* data, std::size_t size);
  bool erase_page(std::uint32_t page);
  bool mass_erase();
  bool write_options(const std::uint8_t (&values)[8]);
  void options(std::uint8_t (&values)[8]) const;  // as they are now

  Machine& m_;
  FlashInterface& flash_;
  Stage stage_ = Stage::sync;
  std::size_t need_ = 1;
  std::vector<std::uint8_t> in_;
  std::uint32_t address_ = 0;
  std::uint32_t baud_ = 0;
  sim::Nanos t_ = 0;        // the loader's time while it handles a byte
  sim::Nanos ready_ = 0;    // when it takes the next one
  sim::Nanos tx_free_ = 0;  // the end of the last byte it sends
  struct Out {
    std::uint8_t byte;
    sim::Nanos at;
    After after;
  };
  std::deque<Out> tx_;
  std::uint32_t go_ = 0;
  bool go_due_ = false;
};

}  // namespace emu
