/*
 * Cuts the debugger's bytes into items with a state machine that takes one byte at a time, and
 * builds frames for the replies. The state, the partial data and the running sum live in the
 * reader between calls to feed(), so a packet may be split at any byte. Finished items queue in
 * items_ in stream order until next() takes them.
 */
#include "gdbserver/packet.h"

#include <cstdio>

namespace gdb {
namespace {

int digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the '}' escapes of a packet's data (a '}' last has nothing to escape and is kept).
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escaped byte was sent XOR 0x20 after '}': the pair 7d 03 becomes 0x23, a '#'.
    if (raw[i] == '}' && i + 1 < raw.size()) {
      out += static_cast<char>(raw[++i] ^ 0x20);
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace

void PacketReader::push(Incoming::Kind kind, std::string payload) {
  items_.push_back({kind, std::move(payload)});
}

// Runs before another item is queued from the idle state, so the junk count comes out ahead of
// what followed it.
void PacketReader::end_junk() {
  if (junk_ == 0) return;
  push(Incoming::Kind::junk, std::to_string(junk_));
  junk_ = 0;
}

void PacketReader::feed(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = data[i];
    switch (state_) {
      case State::idle:
        if (c == '$') {
          end_junk();
          state_ = State::data;
          raw_.clear();
          too_long_ = false;
          sum_ = 0;
        } else if (c == 0x03) {
          end_junk();
          push(Incoming::Kind::interrupt);
        } else if (c == '+') {
          end_junk();
          push(Incoming::Kind::ack);
        } else if (c == '-') {
          end_junk();
          push(Incoming::Kind::nack);
        } else {
          ++junk_;
        }
        break;
      case State::data:
        if (c == '#') {
          state_ = State::checksum1;
        } else if (c == '$') {
          // The packet never ended: a new one starts here.
          push(Incoming::Kind::truncated);
          raw_.clear();
          too_long_ = false;
          sum_ = 0;
        } else {
          // The sum is modulo 256 and covers the bytes as sent, escapes included; unescaping has
          // to wait until it is checked.
          sum_ = static_cast<std::uint8_t>(sum_ + c);
          // A packet of exactly max_ raw bytes still passes; one byte more only sets the flag, and
          // raw_ stops growing.
          if (raw_.size() < max_) {
            raw_ += static_cast<char>(c);
          } else {
            too_long_ = true;
          }
        }
        break;
      case State::checksum1:
        // A bad first digit is remembered as -1 and the second is still consumed, so it does not
        // turn up as junk. For "3f": 3 << 4 is 0x30, and 0x30 | 0xf is 0x3f, the sum of the data
        // "?".
        sent_sum_ = digit(c) < 0 ? -1 : digit(c) << 4;
        state_ = State::checksum2;
        break;
      case State::checksum2: {
        state_ = State::idle;
        const bool ok = sent_sum_ >= 0 && digit(c) >= 0 && (sent_sum_ | digit(c)) == sum_;
        // Length is judged first: an overlong packet is reported as such whatever its checksum.
        if (too_long_) {
          push(Incoming::Kind::overlong);
        } else if (!ok) {
          push(Incoming::Kind::bad_checksum);
        } else {
          push(Incoming::Kind::packet, unescape(raw_));
        }
        raw_.clear();
        break;
      }
    }
  }
  // Junk is reported at the end of the call, not held for the next byte; a run split over two
  // calls gives two items.
  if (state_ == State::idle) end_junk();
}

std::optional<Incoming> PacketReader::next() {
  if (items_.empty()) return std::nullopt;
  Incoming item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// The checksum covers the escaped data but neither '$' nor '#': "S05" is 0x53 + 0x30 + 0x35 =
// 0xb8, framed as "$S05#b8".
std::string frame(std::string_view payload) {
  std::string out = "$";
  std::uint8_t sum = 0;
  const auto add = [&](char c) {
    out += c;
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  for (const char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      add('}');
      add(static_cast<char>(c ^ 0x20));
    } else {
      add(c);
    }
  }
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum);
  return out + tail;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Through unsigned, since a negative char would shift to a negative index.
    const auto b = static_cast<std::uint8_t>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(static_cast<std::uint8_t>(text[i]));
    const int lo = digit(static_cast<std::uint8_t>(text[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  // Sixteen digits fill 64 bits exactly, so the shift below never loses one. A "0x" prefix is
  // refused, as 'x' is no digit.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    const int d = digit(static_cast<std::uint8_t>(c));
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace gdb
