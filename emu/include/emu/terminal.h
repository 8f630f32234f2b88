// USART1 on a pseudo-terminal: the board's bytes go out to whoever opens its path, and what
// they write comes back for the RX line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/board.h"
#include "emu/runner.h"

namespace emu {

class Terminal {
 public:
  // A new pseudo-terminal, set raw at 115200 8N1 (the console's setting); throws
  // std::runtime_error naming what failed.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& path() const { return path_; }

  // Up to max of the bytes written to the terminal and not taken yet (never waits). What is
  // left stays in the terminal's buffer; once that is full, the writer waits, as a program
  // writing to a serial port waits for the line.
  std::vector<std::uint8_t> take_input(std::size_t max) const;
  // Waits up to ms milliseconds for input. A terminal nobody has open returns at once from a
  // poll; the wait is then a plain sleep, so that a caller's loop never spins.
  void wait_input(int ms) const;

  // The line setting its user chose (the speed and frame of the other side's termios).
  struct Setting {
    std::uint32_t baud = 0;  // 0: not one of the termios speeds
    bool parity = false, odd = false, two_stop = false;
    int bits = 8;
    std::string text() const;  // "115200 8N1"
  };
  Setting setting() const;

  void put(std::uint8_t byte) { out_.push_back(byte); }
  // Bytes put that the terminal has not taken yet.
  bool sending() const { return !out_.empty(); }
  // Writes what the terminal takes, waiting up to wait_ms for it to take more: a reader that
  // keeps the terminal open but does not read leaves the rest here. Bytes sent while nobody
  // has the terminal open are dropped, as on a line nobody listens to, and counted.
  void send(int wait_ms);
  std::uint64_t dropped() const { return dropped_; }

 private:
  bool hung_up() const;
  bool write_out();
  int master_ = -1;
  std::string path_;
  std::vector<std::uint8_t> out_;
  std::uint64_t dropped_ = 0;
};

// The terminal as a participant of a run, for a board made with BoardConfig::usart1_rx_line:
// what is written to it arrives on USART1's RX line, and what the board sends goes out after
// each slice. A reader that does not keep up holds the board until it has taken every byte
// (a run nobody reads stops there until an interrupt), so that it loses nothing. A terminal
// set otherwise than USART1 is said once.
class TerminalPort final : public Participant {
 public:
  // Messages for the user, one line each, without its ending.
  using Log = std::function<void(std::string_view)>;
  // The bytes from the terminal the board holds before they arrive on the RX line: at most.
  static constexpr std::size_t max_pending_input = 4096;
  // Unpaced, the longest stretch of device time between two looks at the terminal: its bytes
  // go out and come in promptly.
  static constexpr sim::Nanos poll_ns = 100 * sim::ns_per_ms;

  TerminalPort(Terminal& terminal, Board& board, Log log)
      : terminal_(terminal), board_(board), log_(std::move(log)) {}

  bool poll(int wait_ms) override;
  bool listens() const override { return true; }
  void ran(Status status) override;
  sim::Nanos next_poll(sim::Nanos now) const override {
    return no_later(now, poll_ns, sim::forever);
  }
  bool holds() const override { return terminal_.sending(); }
  bool feeds_input() const override { return true; }
  void wait_input(int ms) override { terminal_.wait_input(ms); }
  // At the end of a run, until the reader has taken the last bytes.
  bool lingers() const override { return terminal_.sending(); }
  // The last bytes out, and how many nobody could read.
  void finish() override;

 private:
  void tell_setting(const Terminal::Setting& setting);

  Terminal& terminal_;
  Board& board_;
  Log log_;
  bool told_setting_ = false;
};

}  // namespace emu
