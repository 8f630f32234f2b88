// The compensation's arithmetic: the data sheet's example, the signedness of the coefficient
// words, zero divisors, and every word range without undefined behaviour.
#include <gtest/gtest.h>

#include <random>

#include "baro/app.h"
#include "sim/bmp085_math.h"

namespace {

void load(const sim::Calibration& c) {
  ac1 = c.ac1, ac2 = c.ac2, ac3 = c.ac3;
  ac4 = c.ac4, ac5 = c.ac5, ac6 = c.ac6;
  b1 = c.b1, b2 = c.b2, mb = c.mb, mc = c.mc, md = c.md;
}

constexpr std::uint32_t example_ut = 27898;
constexpr std::uint32_t example_up = 23843;  // taken at oversampling 0

TEST(Compensation, DataSheetExample) {
  load(sim::datasheet_calibration);
  compensate(example_ut, example_up * 8);
  EXPECT_EQ(temperature, 150);
  EXPECT_EQ(pressure, 69963);  // the example's 69964 less the rounding of the 8x word
}

TEST(Compensation, TemperatureBelowAndAtAc6) {
  load(sim::datasheet_calibration);
  compensate(ac6, example_up * 8);
  // X1 is 0 at UT == AC6: B5 is MC * 2048 / MD alone.
  const int32_t b5 = (mc * 2048) / md;
  EXPECT_EQ(temperature, (b5 + 8) >> 4);
  const int32_t at_ac6 = temperature;
  compensate(ac6 - 1000, example_up * 8);
  EXPECT_LT(temperature, at_ac6);
  EXPECT_LT(temperature, 0);
}

TEST(Compensation, ZeroDivisorsGiveZeroQuotients) {
  sim::Calibration c = sim::datasheet_calibration;
  c.md = 0;  // X1 + MD == 0 at UT == AC6
  load(c);
  compensate(c.ac6, example_up * 8);
  EXPECT_EQ(temperature, 0);  // B5 = 0 + 0

  c = sim::datasheet_calibration;
  c.ac4 = 0;  // B4 == 0
  load(c);
  compensate(example_ut, example_up * 8);
  EXPECT_EQ(temperature, 150);
  EXPECT_EQ(pressure, 3791 >> 4);  // p = 0
}

// Garbage from a broken sensor: every word anywhere in its range. The sanitizers fail the
// test on any overflow or division fault; the host model must agree to the last bit.
TEST(Compensation, AnyWordsAgreeWithTheModelWithoutUndefinedBehaviour) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  std::uniform_int_distribution<std::uint32_t> up(0, (1u << 19) - 1);
  for (int i = 0; i < 200000; ++i) {
    std::array<std::uint16_t, 11> words{};
    for (auto& w : words) w = static_cast<std::uint16_t>(word(rng));
    if (i % 7 == 0) words[10] = 0;  // push on the zero-divisor paths too
    const auto cal = sim::Calibration::from_words(words);
    const auto ut = static_cast<std::uint32_t>(word(rng));
    const std::uint32_t p = up(rng);
    load(cal);
    compensate(ut, p);
    const sim::Reading model = sim::compensate(cal, ut, p);
    ASSERT_EQ(temperature, model.temperature) << "case " << i;
    ASSERT_EQ(pressure, model.pressure) << "case " << i;
  }
}

}  // namespace
