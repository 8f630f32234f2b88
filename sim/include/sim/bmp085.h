// A BMP085 pressure and temperature sensor on the simulated bus: its register file, its
// conversion times, and a forward model from the air it sits in to raw words.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/bmp085_math.h"
#include "sim/bus.h"
#include "sim/scenario.h"

namespace sim {

class EventLog;

// The sensor's air and noise until it is told otherwise.
inline constexpr double default_temperature_c = 21.5;
inline constexpr double default_pressure_pa = 101325;
inline constexpr std::uint64_t default_seed = 1;

class Bmp085 : public Target {
 public:
  static constexpr std::uint8_t default_address = 0x77;
  static constexpr std::uint8_t chip_id = 0x55;
  // Registers.
  static constexpr std::uint8_t reg_calibration = 0xAA;  // eleven big-endian words
  static constexpr std::uint8_t reg_chip_id = 0xD0;
  static constexpr std::uint8_t reg_control = 0xF4;
  static constexpr std::uint8_t reg_data = 0xF6;  // MSB, LSB, XLSB
  // Control values.
  static constexpr std::uint8_t cmd_temperature = 0x2E;
  static constexpr std::uint8_t cmd_pressure = 0x34;  // | (oss << 6)
  static constexpr Nanos temperature_ns = 4'500'000;
  static constexpr std::array<Nanos, 4> pressure_ns{4'500'000, 7'500'000, 13'500'000, 25'500'000};

  Bmp085();

  // Target: the byte-level side, as a bus master sees it.
  std::uint8_t address() const override { return default_address; }
  void on_start(Nanos now, bool read) override;
  bool on_write(Nanos now, std::uint8_t byte) override;
  std::uint8_t on_read(Nanos now) override;
  void on_stop(Nanos now) override;

  // Back door for runners and tests.
  void set_air(double temperature_c, double pressure_pa);
  // Air that changes: each conversion samples it at the device time it starts, in place of
  // the air of set_air. nullptr: set_air's air again. The scenario must outlive its use.
  void set_scenario(const Scenario* scenario);
  // With a log, each conversion started becomes an event line that gives the air it sampled
  // and the word it will deliver (the pressure word as read, noise included), written after
  // the line of the transaction that started it:
  //   {"t":T,"type":"conversion","kind":"temperature","temperature_c":21.500,
  //    "pressure_pa":101325.00,"word":27898}
  //   {"t":T,"type":"conversion","kind":"pressure","oss":3,...,"word":8665230}
  // t is the device time of the command byte.
  void set_event_log(EventLog* log);
  void set_calibration(const Calibration& calibration);
  // A fixed raw temperature word in place of the forward model; nullopt: the model again.
  void set_raw_ut(std::optional<std::uint16_t> ut);
  // A fixed 24-bit pressure word, exactly as read from 0xF6-0xF8, at every oversampling.
  void set_raw_up(std::optional<std::uint32_t> word);
  // The noise in the unused low bits of the pressure word.
  void set_seed(std::uint64_t seed);

  const Calibration& calibration() const { return calibration_; }
  std::uint32_t pressure_conversions() const { return pressure_conversions_; }

  // What the next conversions deliver (before noise) in the air of set_air: the temperature
  // word, and the pressure word at oversampling oss aligned as the compensation takes it (the
  // raw word >> (8 - oss)). The pressure word is the one for the temperature of the same air.
  std::uint16_t forward_ut();
  std::uint32_t forward_up(int oss);
  // The noise of the n-th pressure conversion (counted from 0) at oversampling oss: a value
  // below 1 << (8 - oss), a function of seed and n only.
  static std::uint8_t noise(std::uint64_t seed, std::uint32_t n, int oss);

 private:
  void settle(Nanos now);  // a conversion whose time has passed fills the data registers
  void write_register(Nanos now, std::uint8_t reg, std::uint8_t value);
  std::uint8_t read_register(std::uint8_t reg) const;
  void invalidate();
  void start_conversion(Nanos now, bool pressure, int oss);
  std::uint32_t solve_up(std::uint16_t ut, int oss);

  Calibration calibration_ = datasheet_calibration;
  double temperature_c_ = default_temperature_c;
  double pressure_pa_ = default_pressure_pa;
  const Scenario* scenario_ = nullptr;
  std::optional<std::uint16_t> raw_ut_;
  std::optional<std::uint32_t> raw_up_;
  std::uint64_t seed_ = default_seed;
  EventLog* log_ = nullptr;

  // The forward model's last answers, each kept with the rounded air it was solved for, so
  // that air that changes slowly (or not at all) costs one solution per new value. Cleared
  // when the calibration or the fixed UT changes.
  struct UtMemo {
    std::int32_t temperature;  // 0.1 degC
    std::uint16_t ut;
  };
  struct UpMemo {
    std::uint16_t ut;
    std::int32_t pressure;  // Pa
    std::uint32_t up;
  };
  std::optional<UtMemo> ut_memo_;
  std::array<std::optional<UpMemo>, 4> up_memo_;
  // The UT the last temperature conversion delivered: a pressure conversion gives the word
  // that, compensated with it as a driver does, yields the air's pressure. (The
  // change of the air in the few milliseconds since then is neglected.)
  std::optional<std::uint16_t> last_ut_;

  // The conversion started in the transaction in progress, for the event log at its STOP.
  struct Started {
    Nanos at;
    bool pressure;
    int oss;
    Air air;
    std::uint32_t word;  // as the data registers will hold it
  };
  std::optional<Started> started_;

  // Register file state.
  std::uint8_t pointer_ = 0;
  bool expect_pointer_ = false;  // the next written byte is the register pointer
  std::uint8_t control_ = 0;
  std::array<std::uint8_t, 3> data_{};  // 0xF6-0xF8

  // The conversion in progress, if any.
  bool converting_ = false;
  Nanos done_at_ = 0;
  std::array<std::uint8_t, 3> result_{};
  bool result_is_pressure_ = false;

  std::uint32_t pressure_conversions_ = 0;
};

}  // namespace sim
