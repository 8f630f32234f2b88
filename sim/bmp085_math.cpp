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
  return {s(w[0]), s(w[1]), s(w[2]), w[3],    w[4],    w[5],
          s(w[6]), s(w[7]), s(w[8]), s(w[9]), s(w[10])};
}

namespace {

// The temperature half: B5, and the divisor X1 + MD that splits the UT range in two.
struct TemperatureTerms {
  std::int32_t divisor;
  std::int32_t b5;
};

TemperatureTerms temperature_terms(const Calibration& c, std::uint32_t ut) {
  const std::int32_t x1 = mul(sub(static_cast<std::int32_t>(ut), c.ac6), c.ac5) >> 15;
  const std::int32_t divisor = add(x1, c.md);
  return {divisor, add(x1, div(mul(c.mc, 2048), divisor))};
}

// The pressure terms that depend on the temperature only.
struct PressureTerms {
  std::int32_t b3;
  std::uint32_t b4;
};

PressureTerms pressure_terms(const Calibration& c, std::int32_t b5, int oss) {
  const std::int32_t b6 = sub(b5, 4000);
  const std::int32_t b6sq = mul(b6, b6) >> 12;
  std::int32_t x1 = mul(c.b2, b6sq) >> 11;
  std::int32_t x2 = mul(c.ac2, b6) >> 11;
  std::int32_t x3 = add(x1, x2);
  const std::int32_t b3 = add(mul(add(mul(c.ac1, 4), x3), 1 << oss), 2) >> 2;
  x1 = mul(c.ac3, b6) >> 13;
  x2 = mul(c.b1, b6sq) >> 16;
  x3 = add(add(x1, x2), 2) >> 2;
  const std::uint32_t b4 =
      (static_cast<std::uint32_t>(c.ac4) * static_cast<std::uint32_t>(add(x3, 32768))) >> 15;
  return {b3, b4};
}

std::int32_t pressure(const PressureTerms& t, std::uint32_t up, int oss) {
  const std::uint32_t b7 = static_cast<std::uint32_t>(sub(static_cast<std::int32_t>(up), t.b3)) *
                           static_cast<std::uint32_t>(50000 >> oss);
  const std::int32_t p =
      static_cast<std::int32_t>(b7 < 0x80000000u ? udiv(b7 * 2, t.b4) : udiv(b7, t.b4) * 2);
  std::int32_t x1 = mul(p >> 8, p >> 8);
  x1 = mul(x1, 3038) >> 16;
  const std::int32_t x2 = mul(-7357, p) >> 16;
  return add(p, add(add(x1, x2), 3791) >> 4);
}

std::int64_t distance(std::int32_t a, std::int64_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - b;
  return d < 0 ? -d : d;
}

// The word in [0, top] whose value is nearest to target (the lowest such word on a tie).
// value is taken to increase over [lo, top]; the bisection's answer is checked, and when the
// target is not bracketed there (out of reach, or the calibration is not sane) every word is
// tried.
template <typename Value>
std::uint32_t nearest_word(std::uint32_t lo, std::uint32_t top, std::int64_t target, Value value) {
  std::uint32_t a = lo, b = top;
  while (a < b) {  // first word at or above the target
    const std::uint32_t mid = a + (b - a) / 2;
    if (value(mid) >= target) {
      b = mid;
    } else {
      a = mid + 1;
    }
  }
  if (a > lo && value(a - 1) < target && value(a) >= target) {
    return distance(value(a - 1), target) <= distance(value(a), target) ? a - 1 : a;
  }
  std::uint32_t best = 0;
  std::int64_t best_distance = distance(value(0), target);
  for (std::uint32_t w = 1; w <= top; ++w) {
    const std::int64_t d = distance(value(w), target);
    if (d < best_distance) {
      best = w;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

Reading compensate(const Calibration& cal, std::uint32_t ut, std::uint32_t up) {
  return compensate(cal, ut, up, oversampling);
}

Reading compensate(const Calibration& c, std::uint32_t ut, std::uint32_t up, int oss) {
  oss &= 3;
  const TemperatureTerms t = temperature_terms(c, ut);
  return {add(t.b5, 8) >> 4, pressure(pressure_terms(c, t.b5, oss), up, oss)};
}

std::uint16_t raw_ut_for(const Calibration& c, std::int32_t temperature) {
  // Above the UT where X1 + MD turns positive the temperature rises with UT; below it lies
  // the branch a real sensor never reaches.
  auto divisor = [&](std::uint32_t ut) { return temperature_terms(c, ut).divisor; };
  std::uint32_t lo = 0;
  if (divisor(0xFFFF) > 0) {
    std::uint32_t a = 0, b = 0xFFFF;
    while (a < b) {
      const std::uint32_t mid = a + (b - a) / 2;
      if (divisor(mid) > 0) {
        b = mid;
      } else {
        a = mid + 1;
      }
    }
    lo = a;
  }
  return static_cast<std::uint16_t>(nearest_word(lo, 0xFFFF, temperature, [&](std::uint32_t ut) {
    return add(temperature_terms(c, ut).b5, 8) >> 4;
  }));
}

std::uint32_t raw_up_for(const Calibration& c, std::uint32_t ut, std::int32_t pressure_pa,
                         int oss) {
  oss &= 3;
  const PressureTerms terms = pressure_terms(c, temperature_terms(c, ut).b5, oss);
  const std::uint32_t top = (1u << (16 + oss)) - 1;
  // Below B3 the pressure term wraps; a real sensor's words lie above it.
  const std::uint32_t lo =
      terms.b3 > 0 && static_cast<std::uint32_t>(terms.b3) <= top ? terms.b3 : 0;
  return nearest_word(lo, top, pressure_pa,
                      [&](std::uint32_t up) { return pressure(terms, up, oss); });
}

}  // namespace sim
