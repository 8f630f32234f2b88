// The console's text formatting, shared by both boards, on a sink that keeps every byte.
#include "print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace {

class Sink final : public Print {
 public:
  // This override hides the inherited overloads of the same name, so the using-declaration below
  // brings them back; the raw buffer and "cd" are written through them.
  void write(uint8_t byte) override { text.push_back(static_cast<char>(byte)); }
  using Print::write;

  std::string text;
};

TEST(Print, DecimalIsSignedAsPercentLdWritesIt) {
  // The lowest int32_t has no positive counterpart of the same type, so a formatter that simply
  // negated it would overflow.
  for (const int32_t v : {0, 7, -7, 408, -52, 65535, std::numeric_limits<int32_t>::max(),
                          std::numeric_limits<int32_t>::min()}) {
    Sink s;
    s.print(v);
    char want[16];
    std::snprintf(want, sizeof want, "%ld", static_cast<long>(v));
    EXPECT_EQ(s.text, want);
  }
}

TEST(Print, OtherBasesShowTheWordUnsigned) {
  struct Case {
    int32_t value;
    int base;
    const char* text;
  };
  const Case cases[] = {
      {255, 16, "ff"}, {-1, 16, "ffffffff"},
      {0, 2, "0"},     {std::numeric_limits<int32_t>::min(), 2, "10000000000000000000000000000000"},
      {8, 8, "10"},
  };
  for (const Case& c : cases) {
    Sink s;
    s.print(c.value, c.base);
    EXPECT_EQ(s.text, c.text) << c.value << " in base " << c.base;
  }
}

TEST(Print, LineEndingsAndRawBytes) {
  Sink s;
  s.print("nbyte:");
  s.println(2);
  s.println("");
  s.println("AC2: ");
  s.println(-1, 10);
  s.println();
  const char raw[] = {'a', '\0', '\n', 'b'};
  s.write(raw, sizeof raw);
  s.write("cd");
  // The text contains a zero byte, so its length comes from the array: sizeof counts 'a', the zero
  // and what follows, and minus one drops only the literal's terminator.
  constexpr char want[] = "nbyte:2\r\n\r\nAC2: \r\n-1\r\n\r\na\0\nbcd";
  EXPECT_EQ(s.text, std::string(want, sizeof want - 1));
}

}  // namespace
