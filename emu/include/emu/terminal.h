// USART1 on a pseudo-terminal: the board's bytes go out to whoever opens its path, and what
// they write comes back for the RX line.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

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
  // Writes what the terminal takes. With wait, goes on until everything is taken, checking
  // stop between waits of at most 100 ms: a reader that keeps the terminal open but does not
  // read holds the caller there (until stop). Bytes sent while nobody has the terminal open
  // are dropped, as on a line nobody listens to, and counted.
  void flush(bool wait, const volatile std::sig_atomic_t* stop);
  std::uint64_t dropped() const { return dropped_; }

 private:
  bool hung_up() const;
  int master_ = -1;
  std::string path_;
  std::vector<std::uint8_t> out_;
  std::uint64_t dropped_ = 0;
};

}  // namespace emu
