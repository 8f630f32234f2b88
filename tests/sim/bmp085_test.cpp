#include "sim/bmp085.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/bmp085_math.h"
#include "sim/bus.h"
#include "sim_test_util.h"

namespace sim {

// Names a calibration in test output by its first and last coefficients.
inline void PrintTo(const Calibration& c, std::ostream* os) {
  *os << "AC1 " << c.ac1 << " .. MD " << c.md;
}

namespace {

// A second sane calibration, with values typical of production parts.
constexpr Calibration field_calibration{7911, -934, -14306, 31567,  25671, 18974,
                                        5498, 46,   -32768, -11075, 2432};

class Bmp085Test : public testing::Test {
 protected:
  Bmp085Test() { bus_.attach(sensor_); }

  void command(Nanos t, std::uint8_t value) {
    ASSERT_EQ(master_.write(t, 0x77, {Bmp085::reg_control, value}),
              (std::vector<Outcome>{Outcome::ack, Outcome::ack, Outcome::ack, Outcome::ack}));
  }
  std::uint32_t data(Nanos t, std::size_t n) {
    std::uint32_t word = 0;
    for (const std::uint8_t b : master_.read(t, 0x77, Bmp085::reg_data, n)) word = word << 8 | b;
    return word;
  }
  // One pressure conversion at oss 3, read when it is done.
  std::uint32_t pressure_word(Nanos t) {
    command(t, 0xF4);
    return data(t + Bmp085::pressure_ns[3], 3);
  }

  Bus bus_;
  Bmp085 sensor_;
  test::Master master_{bus_};
};

TEST_F(Bmp085Test, CalibrationWordsAndChipId) {
  sensor_.set_calibration(field_calibration);
  const std::vector<std::uint8_t> bytes = master_.read(0, 0x77, 0xAA, 22);
  const auto words = field_calibration.words();
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(bytes[2 * i] << 8 | bytes[2 * i + 1], words[i]) << "word " << i;
  }
  EXPECT_EQ(master_.read(0, 0x77, 0xAB, 1), std::vector<std::uint8_t>{7911 & 0xFF});
  EXPECT_EQ(master_.read(0, 0x77, 0xBE, 2), (std::vector<std::uint8_t>{2432 >> 8, 2432 & 0xFF}));
  EXPECT_EQ(master_.read(0, 0x77, 0xD0, 1), std::vector<std::uint8_t>{0x55});
}

TEST_F(Bmp085Test, WritesOutsideTheControlRegisterAreAcknowledgedAndIgnored) {
  // The pointer byte, then bytes written from 0xAA on: none of them lands.
  EXPECT_EQ(master_.write(0, 0x77, {0xAA, 0x12, 0x34, 0x56}),
            (std::vector<Outcome>(6, Outcome::ack)));
  EXPECT_EQ(master_.read(0, 0x77, 0xAA, 2), (std::vector<std::uint8_t>{408 >> 8, 408 & 0xFF}));
  // A write that runs from 0xF3 into 0xF4 starts a conversion there.
  master_.write(0, 0x77, {0xF3, 0x00, 0x2E});
  EXPECT_EQ(master_.read(0, 0x77, 0xF4, 1), std::vector<std::uint8_t>{0x2E});
  EXPECT_NE(data(Bmp085::temperature_ns, 2), 0u);
}

struct ConversionCase {
  std::uint8_t command;
  Nanos duration;
  std::size_t bytes;  // result bytes from 0xF6
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << "command " << int{c.command}; }

class ConversionTest : public Bmp085Test, public testing::WithParamInterface<ConversionCase> {};

// The data registers hold the previous result (zeros at power-on) until the conversion's time
// has passed, and a second conversion does the same to the first one's result.
TEST_P(ConversionTest, ResultAppearsWhenItsTimeHasPassed) {
  const ConversionCase& c = GetParam();
  const Nanos t0 = 3 * ns_per_ms;
  command(t0, c.command);
  EXPECT_EQ(data(t0 + c.duration - 1, c.bytes), 0u);
  const std::uint32_t first = data(t0 + c.duration, c.bytes);
  EXPECT_NE(first, 0u);

  sensor_.set_air(-30, 40000);
  const Nanos t1 = 100 * ns_per_ms;
  command(t1, c.command);
  EXPECT_EQ(data(t1 + c.duration - 1, c.bytes), first);
  const std::uint32_t second = data(t1 + c.duration, c.bytes);
  EXPECT_NE(second, first);
  if (c.bytes == 2) {
    EXPECT_EQ(second, sensor_.forward_ut());
  } else {
    const int oss = c.command >> 6;
    EXPECT_EQ(second >> (8 - oss), sensor_.forward_up(oss));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConversionTest,
                         testing::Values(ConversionCase{0x2E, 4'500'000, 2},
                                         ConversionCase{0x34, 4'500'000, 3},
                                         ConversionCase{0x74, 7'500'000, 3},
                                         ConversionCase{0xB4, 13'500'000, 3},
                                         ConversionCase{0xF4, 25'500'000, 3}),
                         [](const testing::TestParamInfo<ConversionCase>& info) {
                           if (info.param.command == 0x2E) return std::string("temperature");
                           return "pressure_oss" + std::to_string(info.param.command >> 6);
                         });

class ForwardModelTest : public testing::TestWithParam<Calibration> {};

// Over the whole range of air the runners accept, the words compensate back to the air:
// the temperature to the nearest 0.1 degC, the pressure within 1 Pa.
TEST_P(ForwardModelTest, CompensatesBackToTheAir) {
  const Calibration cal = GetParam();
  Bmp085 sensor;
  sensor.set_calibration(cal);
  for (int tenths = -400; tenths <= 850; tenths += 25) {
    for (double pa = 30000; pa <= 110000; pa += 2500) {
      const double c = tenths / 10.0 + 0.04;  // rounds to tenths
      sensor.set_air(c, pa + 0.3);            // rounds to pa
      const Reading r = compensate(cal, sensor.forward_ut(), sensor.forward_up(3));
      ASSERT_EQ(r.temperature, tenths) << c << " degC, " << pa << " Pa";
      ASSERT_LE(std::abs(r.pressure - static_cast<std::int32_t>(pa)), 1)
          << c << " degC, " << pa << " Pa";
    }
  }
}

// At the lower oversamplings a word step is several pascals: the model picks the nearest.
TEST_P(ForwardModelTest, PicksTheNearestWordAtEveryOversampling) {
  const Calibration cal = GetParam();
  Bmp085 sensor;
  sensor.set_calibration(cal);
  for (const double pa : {30000.0, 77777.0, 101325.0, 110000.0}) {
    sensor.set_air(21.5, pa);
    const std::uint16_t ut = sensor.forward_ut();
    for (int oss = 0; oss <= 3; ++oss) {
      const std::uint32_t up = sensor.forward_up(oss);
      auto miss = [&](std::uint32_t w) {
        return std::abs(compensate(cal, ut, w, oss).pressure - static_cast<std::int32_t>(pa));
      };
      EXPECT_LE(miss(up), miss(up - 1)) << pa << " Pa, oss " << oss;
      EXPECT_LE(miss(up), miss(up + 1)) << pa << " Pa, oss " << oss;
      EXPECT_LE(miss(up), 4) << pa << " Pa, oss " << oss;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Calibrations, ForwardModelTest,
                         testing::Values(datasheet_calibration, field_calibration),
                         [](const testing::TestParamInfo<Calibration>& info) {
                           return std::string(info.index == 0 ? "datasheet" : "field");
                         });

// With a calibration that cannot reach the air (a small AC5 narrows the temperature span, a
// large AC4 lowers the highest pressure), the words are the nearest over all words.
TEST(ForwardModel, OutOfReachTakesTheNearest) {
  Calibration cal = datasheet_calibration;
  cal.ac5 = 1000;
  cal.ac4 = 65535;
  auto nearest_over_all = [](std::uint32_t top, auto miss) {
    std::int64_t best = miss(0);
    for (std::uint32_t w = 1; w <= top; ++w) best = std::min<std::int64_t>(best, miss(w));
    return best;
  };
  const std::uint16_t ut = raw_ut_for(cal, 215);
  auto t_miss = [&](std::uint32_t w) { return std::abs(compensate(cal, w, 0).temperature - 215); };
  EXPECT_GT(t_miss(ut), 0);
  EXPECT_EQ(t_miss(ut), nearest_over_all(0xFFFF, t_miss));

  const std::uint32_t up = raw_up_for(cal, ut, 110000, 3);
  auto p_miss = [&](std::uint32_t w) { return std::abs(compensate(cal, ut, w).pressure - 110000); };
  EXPECT_GT(p_miss(up), 0);
  EXPECT_EQ(p_miss(up), nearest_over_all(0x7FFFF, p_miss));
}

// The data sheet's worked example is taken at oversampling 0.
TEST(Compensation, DatasheetExampleAtOversamplingZero) {
  const Reading r = compensate(datasheet_calibration, 27898, 23843, 0);
  EXPECT_EQ(r.temperature, 150);
  EXPECT_EQ(r.pressure, 69964);
}

TEST_F(Bmp085Test, RawWordOverrides) {
  sensor_.set_raw_ut(27898);
  sensor_.set_raw_up(0x5D2301);
  command(0, 0x2E);
  EXPECT_EQ(data(Bmp085::temperature_ns, 2), 27898u);
  for (const std::uint8_t cmd : {0x34, 0xF4}) {  // as read, at any oversampling
    command(ns_per_s, cmd);
    EXPECT_EQ(data(2 * ns_per_s, 3), 0x5D2301u);
  }

  // Back to the model; its pressure word is found for the UT the sensor reports.
  sensor_.set_raw_up(std::nullopt);
  const std::uint32_t up = pressure_word(3 * ns_per_s) >> 5;
  EXPECT_EQ(compensate(datasheet_calibration, 27898, up).pressure, 101325);
  sensor_.set_raw_ut(std::nullopt);
  command(4 * ns_per_s, 0x2E);
  EXPECT_EQ(compensate(datasheet_calibration, data(5 * ns_per_s, 2), 0).temperature, 215);
}

// The low five bits of the pressure word carry noise that depends on the seed and on the
// conversion's number only: not on when the conversions run, and never on the high bits.
TEST(Bmp085Noise, SeededPerConversionAndIndependentOfTime) {
  auto words = [](std::uint64_t seed, Nanos period) {
    Bus bus;
    Bmp085 sensor;
    bus.attach(sensor);
    sensor.set_seed(seed);
    test::Master master{bus};
    std::vector<std::uint32_t> out;
    for (Nanos t = 0; out.size() < 16; t += period) {
      master.write(t, 0x77, {0xF4, 0xF4});
      std::uint32_t word = 0;
      for (const std::uint8_t b : master.read(t + 26 * ns_per_ms, 0x77, 0xF6, 3)) {
        word = word << 8 | b;
      }
      EXPECT_EQ(word >> 5, sensor.forward_up(3));
      out.push_back(word);
    }
    return out;
  };
  const std::vector<std::uint32_t> a = words(1, 1033 * ns_per_ms);
  EXPECT_EQ(a, words(1, 1040 * ns_per_ms + 17));
  EXPECT_NE(a, words(2, 1033 * ns_per_ms));
  std::vector<std::uint32_t> low;
  for (const std::uint32_t w : a) low.push_back(w & 0x1F);
  EXPECT_NE(std::count(low.begin(), low.end(), low[0]), static_cast<long>(low.size()));
}

}  // namespace
}  // namespace sim
