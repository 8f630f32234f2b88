/*
 * Plays an I2C pressure sensor backwards: from the air temperature and pressure it finds raw words
 * that the compensation formula turns back into those values, as closely as it can. The bus drives
 * it through on_start, on_write, on_read and on_stop, each of which first calls settle() so that
 * the registers match the simulated time. A control write starts a conversion, whose result waits
 * in result_ until its duration has passed and only then reaches the readable data_ bytes.
 */
#include "sim/bmp085.h"

#include <cmath>
#include <cstdio>

#include "sim/events.h"

namespace sim {
namespace {

// Clamps before rounding, because converting a double beyond the int32 range is undefined. Halves
// round away from zero: 21.25 °C arrives as 212.5 tenths and becomes 213.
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

// Depends only on the seed and the conversion number, so a run can be repeated exactly. The mask
// keeps 8 - oss bits: 0xFF for oss 0, 0x1F for oss 3.
std::uint8_t Bmp085::noise(std::uint64_t seed, std::uint32_t n, int oss) {
  const std::uint64_t mix = splitmix64(seed ^ splitmix64(n));
  return static_cast<std::uint8_t>(mix & ((1u << (8 - (oss & 3))) - 1));
}

// The memo keys do not include the calibration, so words solved under the old one would still
// match and must be dropped here.
void Bmp085::invalidate() {
  last_ut_.reset();
  ut_memo_.reset();
  up_memo_.fill(std::nullopt);
}

void Bmp085::set_air(double temperature_c, double pressure_pa) {
  temperature_c_ = temperature_c;
  pressure_pa_ = pressure_pa;
}

void Bmp085::set_scenario(const Scenario* scenario) { scenario_ = scenario; }

void Bmp085::set_event_log(EventLog* log) { log_ = log; }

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
  const std::int32_t temperature = nearest_int(temperature_c_ * 10);
  if (!ut_memo_ || ut_memo_->temperature != temperature)
    ut_memo_ = UtMemo{temperature, raw_ut_for(calibration_, temperature)};
  return ut_memo_->ut;
}

std::uint32_t Bmp085::forward_up(int oss) { return solve_up(forward_ut(), oss); }

std::uint32_t Bmp085::solve_up(std::uint16_t ut, int oss) {
  oss &= 3;
  const std::int32_t pressure = nearest_int(pressure_pa_);
  // One slot per oversampling setting, since the same pressure has a different word in each.
  auto& memo = up_memo_[static_cast<std::size_t>(oss)];
  if (!memo || memo->ut != ut || memo->pressure != pressure)
    memo = UpMemo{ut, pressure, raw_up_for(calibration_, ut, pressure, oss)};
  return memo->up;
}

void Bmp085::settle(Nanos now) {
  if (!converting_ || now < done_at_) return;
  converting_ = false;
  data_[0] = result_[0];
  data_[1] = result_[1];
  // A temperature result has two bytes, so the third keeps what the last pressure conversion left.
  if (result_is_pressure_) data_[2] = result_[2];
}

void Bmp085::write_register(Nanos now, std::uint8_t reg, std::uint8_t value) {
  if (reg != reg_control) return;  // the rest of the map is read-only
  control_ = value;
  // A new command replaces a conversion still running; one already done has landed.
  if (value == cmd_temperature) {
    start_conversion(now, false, 0);
  } else if ((value & 0x3F) == cmd_pressure) {
    start_conversion(now, true, value >> 6);
  }
}

void Bmp085::start_conversion(Nanos now, bool pressure, int oss) {
  if (scenario_ != nullptr) {
    const Air air = scenario_->at(now);  // the sensor samples the air as the conversion starts
    temperature_c_ = air.temperature_c;
    pressure_pa_ = air.pressure_pa;
  }
  std::uint32_t word = 0;
  if (pressure) {
    // The host compensates pressure with the UT it measured before, so the word is solved against
    // last_ut_ when there is one. At oss 3 the 19-bit value moves up 5 bits to fill 24, and noise
    // takes the low 5. A raw word bypasses both steps.
    word = raw_up_ ? *raw_up_
                   : (solve_up(last_ut_ ? *last_ut_ : forward_ut(), oss) << (8 - oss)) |
                         noise(seed_, pressure_conversions_, oss);
    ++pressure_conversions_;
    result_ = {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
               static_cast<std::uint8_t>(word)};
    done_at_ = now + pressure_ns[static_cast<std::size_t>(oss)];
  } else {
    word = forward_ut();
    last_ut_ = static_cast<std::uint16_t>(word);
    result_ = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word), 0};
    done_at_ = now + temperature_ns;
  }
  result_is_pressure_ = pressure;
  converting_ = true;
  if (log_ != nullptr) started_ = Started{now, pressure, oss, {temperature_c_, pressure_pa_}, word};
}

std::uint8_t Bmp085::read_register(std::uint8_t reg) const {
  // The 11 calibration words are served high byte first: offset 3 is the low byte of word 1.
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
  // The first byte of a write transfer sets the register pointer; a read goes on from where the
  // pointer stands.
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
  // Logged only now, under the conversion's start time, so that the entry follows the bus's own
  // line for the transaction.
  if (started_ && log_ != nullptr) {
    const Started& c = *started_;
    char oss[16] = "";
    if (c.pressure) std::snprintf(oss, sizeof oss, ",\"oss\":%d", c.oss);
    char fields[160];
    std::snprintf(fields, sizeof fields,
                  "\"kind\":\"%s\"%s,\"temperature_c\":%.3f,\"pressure_pa\":%.2f,\"word\":%u",
                  c.pressure ? "pressure" : "temperature", oss, c.air.temperature_c,
                  c.air.pressure_pa, static_cast<unsigned>(c.word));
    log_->record(c.at, "conversion", fields);
  }
  started_.reset();
}

}  // namespace sim
