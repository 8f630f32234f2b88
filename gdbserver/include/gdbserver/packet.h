// Framing of the GDB remote serial protocol: the byte stream from a debugger cut into
// packets, interrupts and acknowledgements, and packets framed for the way back. Plain
// functions and classes over bytes: no sockets, no target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace gdb {

// One item of the stream from the debugger.
struct Incoming {
  enum class Kind : std::uint8_t {
    packet,        // payload holds the packet's data, escapes undone
    interrupt,     // Ctrl-C (0x03) outside a packet
    ack,           // '+'
    nack,          // '-': the last reply must go out again
    bad_checksum,  // a whole packet whose checksum does not match its data
    overlong,      // a packet longer than the reader takes, dropped up to its end
    truncated,     // a packet cut off by the next '$'
    junk,          // bytes outside any packet, dropped (payload: how many, in decimal)
  };
  Kind kind;
  std::string payload;
};

// Holds at most max_payload bytes of an unfinished packet: a longer one is counted, not kept,
// and comes out as overlong.
class PacketReader {
 public:
  explicit PacketReader(std::size_t max_payload = 16384) : max_(max_payload) {}

  // Adds bytes; the items they complete are taken with next().
  void feed(const std::uint8_t* data, std::size_t size);
  void feed(std::string_view bytes) {
    feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  // The oldest complete item, if any.
  std::optional<Incoming> next();
  // Whether complete items wait to be taken.
  bool ready() const { return !items_.empty(); }
  // The bytes of the unfinished packet held (escapes still in): never above max_payload.
  std::size_t buffered() const { return raw_.size(); }

 private:
  enum class State : std::uint8_t { idle, data, checksum1, checksum2 };
  void push(Incoming::Kind kind, std::string payload = {});
  void end_junk();

  std::size_t max_;
  State state_ = State::idle;
  std::string raw_;  // the packet's data as sent (escapes still in)
  bool too_long_ = false;
  std::uint8_t sum_ = 0;
  int sent_sum_ = 0;
  std::size_t junk_ = 0;
  std::deque<Incoming> items_;
};

// "$" data "#" checksum, with '$', '#', '}' and '*' escaped.
std::string frame(std::string_view payload);

// Two hexadecimal digits a byte, lower case.
std::string hex_encode(std::string_view bytes);
// Empty optional when the text has an odd length or a character that is not a hex digit.
std::optional<std::string> hex_decode(std::string_view text);
// A number in hexadecimal, 1 to 16 digits; empty optional otherwise.
std::optional<std::uint64_t> parse_hex(std::string_view text);

}  // namespace gdb
