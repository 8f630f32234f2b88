// Fuzz target: the debugger server's framing on arbitrary bytes in arbitrary chunks, and its
// commands on every packet the framing accepts.
//
// Input layout: the first four bytes seed the chunking (a xorshift generator), the fifth sets
// the reader's limit on a packet's data (0 to 254 bytes; 255: the server's packet size), the
// rest is the stream. The stream is read three times: a byte at a time, whole, and in chunks of
// 0 to 63 bytes with the items taken at random points.
// Checks:
// - chunking never changes the items: the whole and the chunked read give the kinds and
//   payloads of the byte-at-a-time read. The reader reports the junk it has counted at the end
//   of each feed (so that a log shows it at once), so a run of junk items counts as one item of
//   their total;
// - every item is where the byte-at-a-time read saw it come out. A packet, a bad checksum or an
//   overlong packet ends in '#' and two bytes, its data runs from the last '$' before; a packet's
//   data is within the limit, its checksum (summed here) is that of the data as sent, and its
//   payload is that data with the escapes undone (here); a bad checksum is one that does not
//   match, or is not hex; an overlong packet's data is above the limit;
// - the reader never holds more than the limit of an unfinished packet, and a feed gives at
//   most one item for each byte fed since the items were last taken;
// - each packet goes to the commands over a small board kept here: each reply, framed, is a
//   well-formed packet ('$', data with no bare '$', '#' or '*', '#', two lower-case hex digits
//   of the sum of the data as sent, which with its escapes undone is the reply), and a packet
//   that gets no reply now has set the board running.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunks.h"
#include "gdb_small_board.h"
#include "gdbserver/packet.h"
#include "gdbserver/session.h"
#include "gdbserver/target.h"

using fuzzing::SmallBoard;

namespace {

using Kind = gdb::Incoming::Kind;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "gdb_packet_fuzz: %s\n", what.c_str());
  std::abort();
}

const char* name(Kind kind) {
  switch (kind) {
    case Kind::packet:
      return "packet";
    case Kind::interrupt:
      return "interrupt";
    case Kind::ack:
      return "ack";
    case Kind::nack:
      return "nack";
    case Kind::bad_checksum:
      return "bad checksum";
    case Kind::overlong:
      return "overlong";
    case Kind::truncated:
      return "truncated";
    case Kind::junk:
      return "junk";
  }
  return "?";
}

int hex_value(char c) {
  static constexpr std::string_view lower = "0123456789abcdef";
  static constexpr std::string_view upper = "0123456789ABCDEF";
  std::size_t at = lower.find(c);
  if (at == std::string_view::npos) at = upper.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

unsigned sum_of(std::string_view sent) {
  unsigned sum = 0;
  for (const char c : sent) sum += static_cast<unsigned char>(c);
  return sum % 256;
}

// The data with its escapes undone: '}' then a byte stands for that byte xor 0x20; a '}' last
// escapes nothing and stays.
std::string undo_escapes(std::string_view sent) {
  std::string out;
  bool escaped = false;
  for (const char c : sent) {
    if (escaped) {
      out += static_cast<char>(c ^ 0x20);
      escaped = false;
    } else if (c == '}') {
      escaped = true;
    } else {
      out += c;
    }
  }
  if (escaped) out += '}';
  return out;
}

void check_held(const gdb::PacketReader& reader, std::size_t limit, const char* how) {
  if (reader.buffered() > limit) {
    fail(std::string(how) + ": the reader holds " + std::to_string(reader.buffered()) +
         " bytes of a packet, above its limit of " + std::to_string(limit));
  }
}

// Takes the items a feed of `fed` bytes completed.
void take(gdb::PacketReader& reader, std::vector<gdb::Incoming>& items, std::size_t fed,
          const char* how) {
  std::size_t taken = 0;
  while (auto item = reader.next()) {
    items.push_back(std::move(*item));
    ++taken;
  }
  if (taken > fed) {
    fail(std::string(how) + ": " + std::to_string(taken) + " items from " + std::to_string(fed) +
         " bytes");
  }
}

// The item that came out as the byte at `end` went in, against the stream around it.
void check_place(std::string_view stream, const gdb::Incoming& item, std::size_t end,
                 std::size_t limit) {
  const std::string where = std::string(name(item.kind)) + " out at byte " + std::to_string(end);
  const char c = stream[end];
  const auto expect_byte = [&](char expected) {
    if (c != expected || !item.payload.empty()) fail(where + ": not the byte for it");
  };
  switch (item.kind) {
    case Kind::interrupt:
      expect_byte('\x03');
      return;
    case Kind::ack:
      expect_byte('+');
      return;
    case Kind::nack:
      expect_byte('-');
      return;
    case Kind::truncated:
      expect_byte('$');
      return;
    case Kind::junk:
      if (item.payload != "1" || c == '$' || c == '+' || c == '-' || c == '\x03')
        fail(where + ": '" + item.payload + "' junk bytes from one byte that is not junk");
      return;
    case Kind::packet:
    case Kind::bad_checksum:
    case Kind::overlong:
      break;
  }
  if (end < 3 || stream[end - 2] != '#') fail(where + ": not two bytes after a '#'");
  const std::size_t open = stream.rfind('$', end - 3);
  if (open == std::string_view::npos) fail(where + ": no '$' before");
  const std::string_view sent = stream.substr(open + 1, end - 3 - open);
  if (sent.find('#') != std::string_view::npos) fail(where + ": data holds a '#'");
  const int hi = hex_value(stream[end - 1]);
  const int lo = hex_value(c);
  const bool matches = hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == sum_of(sent);
  if (item.kind == Kind::overlong) {
    if (sent.size() <= limit)
      fail(where + ": " + std::to_string(sent.size()) + " bytes of data, within the limit");
    return;
  }
  if (sent.size() > limit)
    fail(where + ": " + std::to_string(sent.size()) + " bytes of data, above the limit");
  if (item.kind == Kind::bad_checksum) {
    if (matches) fail(where + ": the checksum matches");
    return;
  }
  if (!matches) fail(where + ": the checksum does not match the data as sent");
  if (item.payload != undo_escapes(sent)) fail(where + ": the payload is not the data sent");
}

// The items with each run of junk items as one item of their total.
std::vector<gdb::Incoming> junk_runs_joined(const std::vector<gdb::Incoming>& items) {
  std::vector<gdb::Incoming> out;
  for (const gdb::Incoming& item : items) {
    if (item.kind != Kind::junk) {
      out.push_back(item);
      continue;
    }
    const bool digits = !item.payload.empty() && item.payload.size() < 10 &&
                        item.payload.find_first_not_of("0123456789") == std::string::npos &&
                        item.payload[0] != '0';
    if (!digits) fail("junk count '" + item.payload + "' is not a number above 0");
    std::size_t count = std::strtoul(item.payload.c_str(), nullptr, 10);
    if (!out.empty() && out.back().kind == Kind::junk) {
      count += std::strtoul(out.back().payload.c_str(), nullptr, 10);
      out.back().payload = std::to_string(count);
    } else {
      out.push_back({Kind::junk, std::to_string(count)});
    }
  }
  return out;
}

void check_same(const std::vector<gdb::Incoming>& bytewise, const std::vector<gdb::Incoming>& read,
                const char* how) {
  const std::vector<gdb::Incoming> a = junk_runs_joined(bytewise);
  const std::vector<gdb::Incoming> b = junk_runs_joined(read);
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i == a.size() || i == b.size()) {
      fail(std::string(how) + " gives " + std::to_string(b.size()) + " items, a byte at a time " +
           std::to_string(a.size()));
    }
    if (a[i].kind != b[i].kind || a[i].payload != b[i].payload) {
      fail(std::string(how) + " changes item " + std::to_string(i) + ": " + name(b[i].kind) + " '" +
           b[i].payload + "' for " + name(a[i].kind) + " '" + a[i].payload + "'");
    }
  }
}

// A reply as it goes out: '$', the data with '$', '#', '}' and '*' escaped, '#' and the sum.
void check_framed(std::string_view framed, std::string_view data, std::string_view packet) {
  const std::string what = "reply to '" + std::string(packet) + "'";
  if (framed.size() < 4 || framed[0] != '$' || framed[framed.size() - 3] != '#')
    fail(what + ": not '$' DATA '#' SUM");
  const std::string_view sent = framed.substr(1, framed.size() - 4);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const char c = sent[i];
    if (c == '}') {
      if (i + 1 == sent.size()) fail(what + ": ends in an escape");
      ++i;
    } else if (c == '$' || c == '#' || c == '*') {
      fail(what + ": a bare '" + std::string(1, c) + "' in the data");
    }
  }
  const char hi = framed[framed.size() - 2];
  const char lo = framed[framed.size() - 1];
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!lower_hex(hi) || !lower_hex(lo)) fail(what + ": the sum is not two lower-case hex digits");
  if (static_cast<unsigned>(hex_value(hi) * 16 + hex_value(lo)) != sum_of(sent))
    fail(what + ": the sum does not match the data as sent");
  if (undo_escapes(sent) != data) fail(what + ": the data sent is not the reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t seed =
      data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  const std::size_t limit = data[4] == 255 ? gdb::packet_size : data[4];
  const std::span<const std::uint8_t> stream(data + 5, size - 5);
  const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());

  std::vector<gdb::Incoming> bytewise;
  {
    gdb::PacketReader reader(limit);
    for (std::size_t i = 0; i < stream.size(); ++i) {
      reader.feed(&stream[i], 1);
      check_held(reader, limit, "a byte at a time");
      const std::size_t before = bytewise.size();
      take(reader, bytewise, 1, "a byte at a time");
      for (std::size_t k = before; k < bytewise.size(); ++k)
        check_place(text, bytewise[k], i, limit);
    }
  }

  std::vector<gdb::Incoming> whole;
  {
    gdb::PacketReader reader(limit);
    reader.feed(stream.data(), stream.size());
    check_held(reader, limit, "whole");
    take(reader, whole, stream.size(), "whole");
  }
  check_same(bytewise, whole, "one piece");

  std::vector<gdb::Incoming> pieces;
  {
    Chunks chunks(seed);
    gdb::PacketReader reader(limit);
    std::size_t at = 0;
    std::size_t fed = 0;
    while (at < stream.size()) {
      const std::uint32_t r = chunks.next();
      const std::size_t n = std::min<std::size_t>(r & 63, stream.size() - at);
      reader.feed(stream.data() + at, n);
      at += n;
      fed += n;
      check_held(reader, limit, "in chunks");
      if ((r >> 8) % 4 == 0 || at == stream.size()) {
        take(reader, pieces, fed, "in chunks");
        fed = 0;
      }
    }
  }
  check_same(bytewise, pieces, "chunks");

  SmallBoard board;
  gdb::Session session(board);
  for (const gdb::Incoming& item : bytewise) {
    if (item.kind != Kind::packet) continue;
    const unsigned resumes = board.resumes;
    const gdb::Session::Reply reply = session.handle(item.payload);
    check_framed(gdb::frame(reply.data), reply.data, item.payload);
    if (!reply.send && board.resumes == resumes)
      fail("no reply to '" + item.payload + "', and the board was not set running");
  }
  return 0;
}
