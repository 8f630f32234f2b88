// baro: reads a BMP085 over I2C2 and writes its calibration, the traces of every raw read and
// one compensated temperature and pressure line a cycle to the serial console.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "baro/app.h"
#include "baro/console.h"
#include "baro/settings.h"
#include "board.h"

static_assert(std::endian::native == std::endian::little, "traces assemble bytes LSB first");

// ---- sensor register access ----------------------------------------------------------------

int32_t I2C_ADDRESS = 0x77;
i2c_msg msgs[3];

const uint8_t oversampling_setting = baro::oversampling;
const uint8_t pressure_conversiontime[4] = {5, 8, 14, 26};  // ms, by oversampling setting

namespace {

constexpr uint8_t reg_control = 0xF4;
constexpr uint8_t reg_data = 0xF6;
constexpr uint8_t cmd_temperature = 0x2E;
constexpr uint8_t cmd_pressure = 0x34 + (oversampling_setting << 6);
constexpr uint32_t temperature_conversion_ms = 5;
constexpr uint32_t cycle_wait_ms = baro::cycle_wait_ms;

// Set when any transfer fails, so that a cycle never reports a reading made from bytes that
// never arrived.
bool transfer_failed = false;
// False until all eleven coefficients have been read without a failed transfer.
bool calibration_complete = false;

// The received bytes, least significant first, and their value as a 32-bit integer.
struct RegisterValue {
  uint8_t ch[4];
  int32_t ival() const {
    int32_t v;
    std::memcpy(&v, ch, sizeof v);
    return v;
  }
};

void setMessage(i2c_msg& msg, uint16_t flags, uint16_t length, uint8_t* data) {
  msg.addr = static_cast<uint16_t>(I2C_ADDRESS);
  msg.flags = flags;
  msg.length = length;
  msg.data = data;
}

// Writes the register address, then reads `length` bytes in the same transaction. The bytes
// are zero when the transfer fails: the buffer is cleared before the transfer, and again
// after a failure, which may come after some bytes have arrived.
void readBytes(uint8_t r, uint8_t* ibuff2, uint16_t length) {
  uint8_t ibuff[2] = {r, 0};
  std::memset(ibuff2, 0, length);
  setMessage(msgs[0], 0, 1, ibuff);
  setMessage(msgs[1], I2C_MSG_READ, length, ibuff2);
  if (i2c_master_xfer(I2C2, msgs, 2) < 0) {
    transfer_failed = true;
    std::memset(ibuff2, 0, length);
  }
}

void traceBytes(const uint8_t* bytes, int32_t n) {
  Serial1.print(baro::console::byte_count_prefix);
  Serial1.println(n);
  for (int32_t i = 0; i < n; ++i) {
    Serial1.print(bytes[i]);
    Serial1.print(baro::console::byte_end);
  }
  Serial1.println("");
}

}  // namespace

void writeRegister(uint8_t r, uint8_t v) {
  uint8_t ibuff[2] = {r, v};
  setMessage(msgs[0], 0, 2, ibuff);
  if (i2c_master_xfer(I2C2, msgs, 1) < 0) transfer_failed = true;
}

int32_t readIntRegister(uint8_t r) {
  uint8_t ibuff2[2];
  readBytes(r, ibuff2, 2);
  const uint8_t msb = ibuff2[0];
  const uint8_t lsb = ibuff2[1];
  delay(1);
  traceBytes(ibuff2, 2);

  const RegisterValue value{{lsb, msb, 0, 0}};
  const int32_t retvalue = (msb << 8) | lsb;
  char tmp[100];
  std::snprintf(tmp, sizeof tmp, baro::console::pair_value_format, static_cast<int>(value.ival()),
                static_cast<int>(retvalue));
  Serial1.print(tmp);
  return value.ival();
}

uint32_t readUT() {
  writeRegister(reg_control, cmd_temperature);
  delay(temperature_conversion_ms);
  return static_cast<uint32_t>(readIntRegister(reg_data));
}

int32_t readUP() {
  writeRegister(reg_control, cmd_pressure);
  delay(pressure_conversiontime[oversampling_setting]);
  uint8_t ibuff2[3];
  readBytes(reg_data, ibuff2, 3);
  const uint8_t msb = ibuff2[0];
  const uint8_t lsb = ibuff2[1];
  const uint8_t xlsb = ibuff2[2];
  delay(1);
  traceBytes(ibuff2, 3);

  const RegisterValue value{{xlsb, lsb, msb, 0}};
  const int32_t retvalue = (msb << 16) | (lsb << 8) | xlsb;
  char tmp[100];
  std::snprintf(tmp, sizeof tmp, baro::console::word_value_format, static_cast<long>(value.ival()),
                static_cast<long>(retvalue));
  Serial1.print(tmp);
  return value.ival();
}

// ---- calibration and compensation ----------------------------------------------------------

int32_t ac1, ac2, ac3;
uint32_t ac4, ac5, ac6;
int32_t b1, b2, mb, mc, md;

int32_t temperature = 0;  // 0.1 degC
int32_t pressure = 0;     // Pa

namespace {

// The compensation wraps at 32 bits like the sensor's reference arithmetic, and a zero
// divisor gives 0, so that no word a broken sensor sends can make it undefined.
int32_t add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t quotient(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return sub(0, a);
  return a / b;
}
uint32_t unsignedQuotient(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

int32_t signedWord(int32_t word) { return static_cast<int16_t>(static_cast<uint16_t>(word)); }

struct Coefficient {
  const char* label;
  int32_t* signed_value;     // sign-extended word, or
  uint32_t* unsigned_value;  // zero-extended word
};

using baro::console::coefficient_labels;
const Coefficient coefficients[baro::console::coefficient_count] = {
    {coefficient_labels[0], &ac1, nullptr}, {coefficient_labels[1], &ac2, nullptr},
    {coefficient_labels[2], &ac3, nullptr}, {coefficient_labels[3], nullptr, &ac4},
    {coefficient_labels[4], nullptr, &ac5}, {coefficient_labels[5], nullptr, &ac6},
    {coefficient_labels[6], &b1, nullptr},  {coefficient_labels[7], &b2, nullptr},
    {coefficient_labels[8], &mb, nullptr},  {coefficient_labels[9], &mc, nullptr},
    {coefficient_labels[10], &md, nullptr},
};
constexpr uint8_t reg_calibration = 0xAA;

}  // namespace

// Oversampling setting 3: UP is the raw word >> 5. Kept out of line so that its cost can be
// measured on the emulated board.
[[gnu::noinline]] void compensate(uint32_t ut, uint32_t up) {
  const auto sut = static_cast<int32_t>(ut);
  const auto sup = static_cast<int32_t>(up);
  const auto sac5 = static_cast<int32_t>(ac5);
  const auto sac6 = static_cast<int32_t>(ac6);

  int32_t x1 = mul(sub(sut, sac6), sac5) >> 15;
  int32_t x2 = quotient(mul(mc, 2048), add(x1, md));
  const int32_t b5 = add(x1, x2);
  temperature = add(b5, 8) >> 4;

  const int32_t b6 = sub(b5, 4000);
  const int32_t b6_squared = mul(b6, b6) >> 12;
  x1 = mul(b2, b6_squared) >> 11;
  x2 = mul(ac2, b6) >> 11;
  int32_t x3 = add(x1, x2);
  const int32_t b3 = add(mul(add(mul(ac1, 4), x3), 1 << oversampling_setting), 2) >> 2;
  x1 = mul(ac3, b6) >> 13;
  x2 = mul(b1, b6_squared) >> 16;
  x3 = add(add(x1, x2), 2) >> 2;
  const uint32_t b4 = (ac4 * static_cast<uint32_t>(add(x3, 32768))) >> 15;
  const uint32_t b7 = static_cast<uint32_t>(sub(sup, b3)) * (50000u >> oversampling_setting);
  const auto p = static_cast<int32_t>(b7 < 0x80000000u ? unsignedQuotient(b7 * 2, b4)
                                                       : unsignedQuotient(b7, b4) * 2);
  x1 = mul(p >> 8, p >> 8);
  x1 = mul(x1, 3038) >> 16;
  x2 = mul(-7357, p) >> 16;
  pressure = add(p, add(add(x1, x2), 3791) >> 4);
}

void getCalibrationData() {
  Serial1.println(baro::console::calibration_heading);
  transfer_failed = false;
  uint8_t r = reg_calibration;
  for (const Coefficient& c : coefficients) {
    const int32_t word = readIntRegister(r);
    r = static_cast<uint8_t>(r + 2);
    Serial1.print(c.label);
    if (c.signed_value != nullptr) {
      *c.signed_value = signedWord(word);
      Serial1.println(*c.signed_value);
    } else {
      *c.unsigned_value = static_cast<uint32_t>(word);
      Serial1.println(static_cast<int32_t>(*c.unsigned_value));
    }
  }
  calibration_complete = !transfer_failed;
}

void readSensor() {
  transfer_failed = false;
  const uint32_t ut = readUT();
  const int32_t raw = readUP();
  // A reading made from a failed transfer is dropped; the last good results stay.
  if (!transfer_failed) compensate(ut, static_cast<uint32_t>(raw) >> (8 - oversampling_setting));
}

// ---- application cycle -----------------------------------------------------------------------

char strcr[100];

namespace {

void reportSensorError() { Serial1.println(baro::console::sensor_error); }

}  // namespace

void setup() {
  Serial1.begin(115200);
  i2c_master_enable(I2C2, 0);
  getCalibrationData();
}

void loop() {
  if (!calibration_complete) {
    getCalibrationData();
    if (!calibration_complete) {
      reportSensorError();
      delay(cycle_wait_ms);
      return;
    }
  }
  readSensor();
  if (transfer_failed) {
    reportSensorError();
  } else {
    std::snprintf(strcr, sizeof strcr, baro::console::result_format, static_cast<int>(temperature),
                  static_cast<int>(pressure));
    Serial1.print(strcr);
  }
  delay(cycle_wait_ms);
}

// Runs as a static constructor, after the board's own objects, so the clock and the tick are
// up before main.
[[gnu::constructor]] void premain() { init(); }

int main() {
  setup();
  for (;;) loop();
}
