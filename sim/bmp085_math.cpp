#include "sim/bmp085_math.h"

namespace sim {
namespace {

// Two's-complement wrapping at 32 bits; right shifts of negative values are arithmetic.
std::int32_t add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
std::int32_t div(std::int32_t a, std::int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return sub(0, a);  // INT32_MIN / -1 wraps
  return a / b;
}
std::uint32_t udiv(std::uint32_t a, std::uint32_t b) { return b == 0 ? 0 : a / b; }

}  // namespace

std::array<std::uint16_t, 11> Calibration::words() const {
  auto u = [](std::int16_t v) { return static_cast<std::uint16_t>(v); };
  return {u(ac1), u(ac2), u(ac3), ac4, ac5, ac6, u(b1), u(b2), u(mb), u(mc), u(md)};
}

Calibration Calibration::from_words(const std::array<std::uint16_t, 11>& w) {
  auto s = [](std::uint16_t v) { return static_cast<std::int16_t>(v); };
  return {s(w[0]), s(w[1]), s(w[2]), w[3], w[4], w[5], s(w[6]), s(w[7]), s(w[8]), s(w[9]), s(w[10])};
}

Reading compensate(const Calibration& c, std::uint32_t ut, std::uint32_t up) {
  const auto sut = static_cast<std::int32_t>(ut);
  const auto sup = static_cast<std::int32_t>(up);
  const std::int32_t ac4 = c.ac4, ac5 = c.ac5, ac6 = c.ac6;

  std::int32_t x1 = mul(sub(sut, ac6), ac5) >> 15;
  std::int32_t x2 = div(mul(c.mc, 2048), add(x1, c.md));
  const std::int32_t b5 = add(x1, x2);
  Reading r{};
  r.temperature = add(b5, 8) >> 4;

  const std::int32_t b6 = sub(b5, 4000);
  const std::int32_t b6sq = mul(b6, b6) >> 12;
  x1 = mul(c.b2, b6sq) >> 11;
  x2 = mul(c.ac2, b6) >> 11;
  std::int32_t x3 = add(x1, x2);
  const std::int32_t b3 = add(mul(add(mul(c.ac1, 4), x3), 1 << oversampling), 2) >> 2;
  x1 = mul(c.ac3, b6) >> 13;
  x2 = mul(c.b1, b6sq) >> 16;
  x3 = add(add(x1, x2), 2) >> 2;
  const std::uint32_t b4 =
      (static_cast<std::uint32_t>(ac4) * static_cast<std::uint32_t>(add(x3, 32768))) >> 15;
  const std::uint32_t b7 =
      static_cast<std::uint32_t>(sub(sup, b3)) * static_cast<std::uint32_t>(50000 >> oversampling);
  const std::int32_t p = static_cast<std::int32_t>(b7 < 0x80000000u ? udiv(b7 * 2, b4)
                                                                    : udiv(b7, b4) * 2);
  x1 = mul(p >> 8, p >> 8);
  x1 = mul(x1, 3038) >> 16;
  x2 = mul(-7357, p) >> 16;
  r.pressure = add(p, add(add(x1, x2), 3791) >> 4);
  return r;
}

}  // namespace sim
