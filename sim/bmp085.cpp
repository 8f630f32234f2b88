#include "sim/bmp085.h"

#include <cmath>

namespace sim {
namespace {

std::int32_t nearest_int(double v) {
  if (!(v > -2e9)) return -2'000'000'000;  // NaN included
  if (v > 2e9) return 2'000'000'000;
  return static_cast<std::int32_t>(std::lround(v));
}

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

Bmp085::Bmp085() = default;

std::uint8_t Bmp085::noise(std::uint64_t seed, std::uint32_t n, int oss) {
  const std::uint64_t mix = splitmix64(seed ^ splitmix64(n));
  return static_cast<std::uint8_t>(mix & ((1u << (8 - (oss & 3))) - 1));
}

void Bmp085::invalidate() {
  ut_cache_.reset();
  up_cache_.fill(std::nullopt);
}

void Bmp085::set_air(double temperature_c, double pressure_pa) {
  temperature_c_ = temperature_c;
  pressure_pa_ = pressure_pa;
  invalidate();
}

void Bmp085::set_calibration(const Calibration& calibration) {
  calibration_ = calibration;
  invalidate();
}

void Bmp085::set_raw_ut(std::optional<std::uint16_t> ut) {
  raw_ut_ = ut;
  invalidate();  // the pressure word depends on the UT it is compensated with
}

void Bmp085::set_raw_up(std::optional<std::uint32_t> word) {
  raw_up_ = word ? std::optional<std::uint32_t>(*word & 0xFFFFFF) : std::nullopt;
}

void Bmp085::set_seed(std::uint64_t seed) { seed_ = seed; }

std::uint16_t Bmp085::forward_ut() {
  if (raw_ut_) return *raw_ut_;
  if (!ut_cache_) ut_cache_ = raw_ut_for(calibration_, nearest_int(temperature_c_ * 10));
  return *ut_cache_;
}

std::uint32_t Bmp085::forward_up(int oss) {
  oss &= 3;
  auto& cached = up_cache_[static_cast<std::size_t>(oss)];
  if (!cached) cached = raw_up_for(calibration_, forward_ut(), nearest_int(pressure_pa_), oss);
  return *cached;
}

void Bmp085::settle(Nanos now) {
  if (!converting_ || now < done_at_) return;
  converting_ = false;
  data_[0] = result_[0];
  data_[1] = result_[1];
  if (result_is_pressure_) data_[2] = result_[2];
}

void Bmp085::write_register(Nanos now, std::uint8_t reg, std::uint8_t value) {
  if (reg != reg_control) return;  // the rest of the map is read-only
  control_ = value;
  // A new command replaces a conversion still running; one already done has landed.
  if (value == cmd_temperature) {
    const std::uint16_t ut = forward_ut();
    result_ = {static_cast<std::uint8_t>(ut >> 8), static_cast<std::uint8_t>(ut), 0};
    result_is_pressure_ = false;
    done_at_ = now + temperature_ns;
    converting_ = true;
  } else if ((value & 0x3F) == cmd_pressure) {
    const int oss = value >> 6;
    const std::uint32_t word =
        raw_up_ ? *raw_up_
                : (forward_up(oss) << (8 - oss)) | noise(seed_, pressure_conversions_, oss);
    ++pressure_conversions_;
    result_ = {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
               static_cast<std::uint8_t>(word)};
    result_is_pressure_ = true;
    done_at_ = now + pressure_ns[static_cast<std::size_t>(oss)];
    converting_ = true;
  }
}

std::uint8_t Bmp085::read_register(std::uint8_t reg) const {
  if (reg >= reg_calibration && reg < reg_calibration + 22) {
    const unsigned offset = reg - reg_calibration;
    const std::uint16_t word = calibration_.words()[offset / 2];
    return static_cast<std::uint8_t>(offset % 2 == 0 ? word >> 8 : word);
  }
  if (reg == reg_chip_id) return chip_id;
  if (reg == reg_control) return control_;
  if (reg >= reg_data && reg < reg_data + 3) return data_[reg - reg_data];
  return 0;
}

void Bmp085::on_start(Nanos now, bool read) {
  settle(now);
  expect_pointer_ = !read;
}

bool Bmp085::on_write(Nanos now, std::uint8_t byte) {
  settle(now);
  if (expect_pointer_) {
    pointer_ = byte;
    expect_pointer_ = false;
  } else {
    write_register(now, pointer_++, byte);
  }
  return true;
}

std::uint8_t Bmp085::on_read(Nanos now) {
  settle(now);
  return read_register(pointer_++);
}

void Bmp085::on_stop(Nanos now) {
  settle(now);
  expect_pointer_ = false;
}

}  // namespace sim
