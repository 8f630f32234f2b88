// Framing: the byte stream from a debugger cut into items, and replies framed.
#include "gdbserver/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = gdb::Incoming::Kind;

// Feeds everything in one call, then takes items until next() has none, so an unfinished packet
// leaves no trace in the result. The default limit of 64 is what makes the 100-byte case overlong.
std::vector<gdb::Incoming> items_of(const std::string& bytes, std::size_t max = 64) {
  gdb::PacketReader reader(max);
  reader.feed(bytes);
  std::vector<gdb::Incoming> out;
  while (auto item = reader.next()) out.push_back(*item);
  return out;
}

// The expected items in order. For junk the payload is the count of skipped bytes as decimal text:
// "hello" gives "5".
struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::pair<Kind, std::string>> expected;
};

// In the escaped case '}' makes the next byte stand for itself xor 0x20: 0x03 becomes '#' and ']'
// (0x5d) becomes '}'. The checksum covers the bytes as sent, escapes included: they add up to
// 0x27a, hence 7a.
TEST(PacketReader, CutsTheStreamIntoItems) {
  const std::vector<Case> cases = {
      {"one packet", "$g#67", {{Kind::packet, "g"}}},
      {"checksum in capitals", "$qC#B4", {{Kind::packet, "qC"}}},
      {"acks and interrupt", "+-\x03", {{Kind::ack, ""}, {Kind::nack, ""}, {Kind::interrupt, ""}}},
      {"escaped bytes undone",
       "$X0,2:}\x03}]#" + std::string("7a"),
       {{Kind::packet, std::string("X0,2:#}")}}},
      {"bad checksum", "$g#68", {{Kind::bad_checksum, ""}}},
      {"checksum not hex", "$g#6z", {{Kind::bad_checksum, ""}}},
      {"cut off by the next packet", "$m0,4$g#67", {{Kind::truncated, ""}, {Kind::packet, "g"}}},
      {"junk between packets",
       "hello$g#67xy",
       {{Kind::junk, "5"}, {Kind::packet, "g"}, {Kind::junk, "2"}}},
      {"overlong",
       "$" + std::string(100, 'a') + "#00$g#67",
       {{Kind::overlong, ""}, {Kind::packet, "g"}}},
      {"empty packet", "$#00", {{Kind::packet, ""}}},
      {"unfinished packet gives nothing yet", "$g#6", {}},
  };
  for (const Case& c : cases) {
    const auto items = items_of(c.bytes);
    // Fatal, because the loop below indexes expected by the position in items.
    ASSERT_EQ(items.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].kind, c.expected[i].first) << c.name << " item " << i;
      EXPECT_EQ(items[i].payload, c.expected[i].second) << c.name << " item " << i;
    }
  }
}

TEST(PacketReader, TakesAPacketInPiecesOfOneByte) {
  gdb::PacketReader reader;
  const std::string bytes = "$m20000000,4#" + std::string("4f");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The last round looks after "#4": one checksum digit must not complete the packet.
    EXPECT_FALSE(reader.next().has_value()) << "before byte " << i;
    reader.feed(bytes.substr(i, 1));
  }
  const auto item = reader.next();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->kind, Kind::packet);
  EXPECT_EQ(item->payload, "m20000000,4");
}

TEST(PacketReader, HoldsNoMoreThanItsLimit) {
  // A packet of 20 data bytes against a limit of 8: 8 held, the rest counted; it comes out
  // overlong, and the next packet is taken whole.
  gdb::PacketReader reader(8);
  reader.feed("$m20000000,");
  EXPECT_EQ(reader.buffered(), 8u);
  reader.feed("123456789");
  EXPECT_EQ(reader.buffered(), 8u);
  reader.feed("#00$g#67");
  // Two finished items wait in the reader here, yet buffered() is 0: it does not count them. The
  // sum 00 is wrong for this data too, but the length decides the kind.
  EXPECT_EQ(reader.buffered(), 0u);
  const auto overlong = reader.next();
  ASSERT_TRUE(overlong.has_value());
  EXPECT_EQ(overlong->kind, Kind::overlong);
  const auto packet = reader.next();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->kind, Kind::packet);
  EXPECT_EQ(packet->payload, "g");
  // Exactly the limit is a packet.
  reader.feed("$12345678#a4");
  const auto full = reader.next();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->kind, Kind::packet);
  EXPECT_EQ(full->payload, "12345678");
}

TEST(PacketReader, SurvivesEveryByteValue) {
  // Every byte value in and out of packets: the reader ends each call and keeps working.
  gdb::PacketReader reader(16);
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // In the first copy '#' (0x23) comes just before '$' (0x24), so the packet that '$' opens runs
  // on to the '#' of the second copy, far past the limit of 16. Whatever state the bytes leave
  // behind, the last '$' must start a new packet.
  reader.feed(all + all + "$g#67");
  std::vector<gdb::Incoming> items;
  while (auto item = reader.next()) items.push_back(*item);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().kind, Kind::packet);
  EXPECT_EQ(items.back().payload, "g");
}

TEST(Frame, EscapesAndSums) {
  EXPECT_EQ(gdb::frame("OK"), "$OK#9a");
  EXPECT_EQ(gdb::frame(""), "$#00");
  // '#', '$', '}' and '*' go out as '}' and the byte xor 0x20; the sum is over what is sent.
  EXPECT_EQ(gdb::frame("a#b"),
            "$a}\x03"
            "b#" +
                std::string("43"));
  // Framing then reading gives the data back.
  std::string data;
  for (int b = 1; b < 256; ++b) data += static_cast<char>(b);
  // The 255 data bytes would be overlong under the default limit of 64.
  const auto items = items_of(gdb::frame(data), 4096);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, Kind::packet);
  EXPECT_EQ(items[0].payload, data);
}

TEST(Hex, EncodesDecodesAndRejects) {
  // The explicit length keeps the leading zero byte, where a plain C string would end.
  EXPECT_EQ(gdb::hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(gdb::hex_decode("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(gdb::hex_decode("abc").has_value());
  EXPECT_FALSE(gdb::hex_decode("zz").has_value());
  EXPECT_EQ(gdb::parse_hex("20000000"), 0x2000'0000u);
  EXPECT_FALSE(gdb::parse_hex("").has_value());
  // 17 digits, one more than 64 bits can hold.
  EXPECT_FALSE(gdb::parse_hex("12345678123456789").has_value());
  EXPECT_FALSE(gdb::parse_hex("-1").has_value());
}

}  // namespace
