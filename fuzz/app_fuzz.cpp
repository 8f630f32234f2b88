// Fuzz target: the application on the host board, where the input decides everything the bus
// answers: the bytes the sensor sends, which transfers fail and how.
//
// Input layout: bytes taken from the front are what the sensor sends, one per byte the board
// reads (0x00 once they run out); bytes taken from the back plan the transfers, one per
// transfer (no fault once they run out). A plan byte p:
//   p & 0x0F   0-7 and 14-15: no fault; 8-12: a fault window of kind absent, nack-data,
//              bus-error, arbitration-lost, stuck-sda; 13: the sensor NACKs one written byte
//   p >> 4 & 3 when the window opens after the transfer begins, in 45 us steps (START,
//              address, first byte, second byte); for 13, which written byte is NACKed
//   p >> 6     how long the window stays open: this transfer only, 1 ms, 30 ms, 1.2 s
// The run lasts 3 s of device time plus one second for every 16 input bytes, at most 20 s.
//
// Checks, from outside the application: every transfer is seen as it returns (the link wraps
// i2c_master_xfer), so each cycle's outcome is known from the bus alone.
// - Each cycle's transfers have the application's shape: calibration blocks of eleven word
//   reads, then the temperature and pressure conversions and reads.
// - A cycle writes "Sensor error" exactly when one of its transfers failed, and a result
//   line exactly when none did.
// - A result line equals the compensation, computed here on its own, of the raw words the
//   bus delivered in its cycle under the last calibration read without a failed transfer.
// - baro-log's parser reads the stream as well-formed: no corrupt row, no damaged line, and
//   its rows are these outcomes in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baro_log/parser.h"
#include "board.h"
#include "host/host_board.h"
#include "sim/world.h"

namespace {

// ---- the input --------------------------------------------------------------------------------

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), back_(size) {}
  std::uint8_t sensor_byte() { return front_ < back_ ? data_[front_++] : 0x00; }
  std::uint8_t plan_byte() { return back_ > front_ ? data_[--back_] : 0x00; }

 private:
  const std::uint8_t* data_;
  std::size_t front_ = 0;
  std::size_t back_;
};

// The sensor at 0x77: reads give input bytes; a written byte is NACKed when the plan says so.
class FuzzSensor final : public sim::Target {
 public:
  explicit FuzzSensor(Input& input) : input_(input) {}
  std::uint8_t address() const override { return 0x77; }
  void on_start(sim::Nanos, bool) override {}
  bool on_write(sim::Nanos, std::uint8_t) override { return written_++ != nack_at_; }
  std::uint8_t on_read(sim::Nanos) override { return input_.sensor_byte(); }
  void on_stop(sim::Nanos) override {}

  void begin_transfer(int nack_at) {
    written_ = 0;
    nack_at_ = nack_at;
  }

 private:
  Input& input_;
  int written_ = 0;
  int nack_at_ = -1;
};

// One transfer as the application made it and as it ended.
struct Transfer {
  std::size_t console_at = 0;         // console bytes written before it
  std::uint8_t reg = 0;               // first byte written
  std::optional<std::uint8_t> value;  // second byte written, if any
  int read_length = 0;                // 0 for a write alone
  std::uint8_t bytes[4] = {};         // what the board received
  bool ok = false;                    // the board reported success
};

struct Run {
  Input* input = nullptr;
  sim::World* world = nullptr;
  FuzzSensor* sensor = nullptr;
  std::vector<sim::FaultWindow> windows;
  std::string console;
  std::vector<Transfer> transfers;
};

Run* run = nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "app_fuzz: %s\n", what.c_str());
  std::fprintf(stderr, "transfers (console offset, register, value, read length, bytes, ok):\n");
  for (const Transfer& t : run->transfers) {
    std::fprintf(stderr, "  %zu 0x%02X %d %d %02X%02X%02X %s\n", t.console_at, t.reg,
                 t.value ? *t.value : -1, t.read_length, t.bytes[0], t.bytes[1], t.bytes[2],
                 t.ok ? "ok" : "failed");
  }
  std::fprintf(stderr, "console (%zu bytes):\n%s\n", run->console.size(), run->console.c_str());
  std::abort();
}

void check(bool condition, const std::string& what) {
  if (!condition) fail(what);
}

constexpr sim::Nanos us = 1000;
constexpr sim::Nanos window_lengths[] = {0, 1'000 * us, 30'000 * us, 1'200'000 * us};

// Opens the fault window, or arms the sensor's NACK, that the plan gives this transfer.
// Returns whether a window lasting this transfer only was opened.
bool plan_transfer(sim::Nanos now) {
  const std::uint8_t p = run->input->plan_byte();
  const int kind = p & 0x0F;
  const int step = (p >> 4) & 3;
  const sim::Nanos length = window_lengths[p >> 6];
  run->sensor->begin_transfer(kind == 13 ? step : -1);
  std::erase_if(run->windows, [now](const sim::FaultWindow& w) { return w.to <= now; });
  if (kind < 8 || kind > 12) {
    run->world->bus().set_faults(run->windows);
    return false;
  }
  const sim::Nanos from = now + static_cast<sim::Nanos>(step) * 45 * us;
  run->windows.push_back(sim::FaultWindow{static_cast<sim::FaultKind>(kind - 8), from,
                                          length == 0 ? sim::forever : from + length});
  run->world->bus().set_faults(run->windows);
  return length == 0;
}

}  // namespace

// The board's transfer, wrapped by the linker so that each call is seen as it returns.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): names the linker's
// --wrap option gives
extern "C" int32_t __real__Z15i2c_master_xferP7i2c_devP7i2c_msgt(i2c_dev* dev, i2c_msg* msgs,
                                                                 uint16_t num);
extern "C" int32_t __wrap__Z15i2c_master_xferP7i2c_devP7i2c_msgt(i2c_dev* dev, i2c_msg* msgs,
                                                                 uint16_t num) {
  const bool this_transfer_only = plan_transfer(host::now());
  Transfer t;
  t.console_at = run->console.size();
  if (num >= 1 && msgs[0].length >= 1) t.reg = msgs[0].data[0];
  if (num >= 1 && msgs[0].length >= 2) t.value = msgs[0].data[1];
  const int32_t rc = __real__Z15i2c_master_xferP7i2c_devP7i2c_msgt(dev, msgs, num);
  if (num == 2) {
    t.read_length = msgs[1].length;
    for (int i = 0; i < t.read_length && i < 4; ++i) t.bytes[i] = msgs[1].data[i];
  }
  t.ok = rc == num;
  check(rc == num || rc == -1, "a transfer returned " + std::to_string(rc));
  run->transfers.push_back(t);
  if (this_transfer_only) run->windows.pop_back();
  return rc;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// ---- the compensation, written again for this check -------------------------------------------

// Values are kept in 64 bits and folded to the 32-bit two's complement the board computes in.
std::int64_t fold(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}
std::int64_t floor_div(std::int64_t v, std::int64_t d) {
  const std::int64_t r = ((v % d) + d) % d;
  return (v - r) / d;
}
std::int64_t truncating_div(std::int64_t a, std::int64_t b) { return b == 0 ? 0 : fold(a / b); }
std::uint64_t u32(std::uint64_t v) { return v & 0xFFFFFFFFu; }

struct Words {
  std::int64_t ac1, ac2, ac3, ac4, ac5, ac6, b1, b2, mb, mc, md;
};

Words words_from(const std::uint16_t (&w)[11]) {
  auto s = [](std::uint16_t x) -> std::int64_t { return x >= 0x8000 ? x - 0x10000 : x; };
  return Words{s(w[0]), s(w[1]), s(w[2]), w[3],    w[4],    w[5],
               s(w[6]), s(w[7]), s(w[8]), s(w[9]), s(w[10])};
}

// Oversampling 3; up is the raw 24-bit word >> 5.
std::pair<std::int64_t, std::int64_t> reference(const Words& c, std::int64_t ut, std::int64_t up) {
  std::int64_t x1 = floor_div(fold(fold(ut - c.ac6) * c.ac5), 1 << 15);
  std::int64_t x2 = truncating_div(fold(c.mc * 2048), fold(x1 + c.md));
  const std::int64_t b5 = fold(x1 + x2);
  const std::int64_t t = floor_div(fold(b5 + 8), 16);

  const std::int64_t b6 = fold(b5 - 4000);
  const std::int64_t b6sq = floor_div(fold(b6 * b6), 1 << 12);
  x1 = floor_div(fold(c.b2 * b6sq), 1 << 11);
  x2 = floor_div(fold(c.ac2 * b6), 1 << 11);
  std::int64_t x3 = fold(x1 + x2);
  const std::int64_t b3 = floor_div(fold(fold(fold(fold(c.ac1 * 4) + x3) * 8) + 2), 4);
  x1 = floor_div(fold(c.ac3 * b6), 1 << 13);
  x2 = floor_div(fold(c.b1 * b6sq), 1 << 16);
  x3 = floor_div(fold(fold(x1 + x2) + 2), 4);
  const std::uint64_t b4 =
      u32(static_cast<std::uint64_t>(c.ac4) * u32(static_cast<std::uint64_t>(x3 + 32768))) >> 15;
  const std::uint64_t b7 = u32(u32(static_cast<std::uint64_t>(up - b3)) * 6250);
  std::uint64_t pu = 0;
  if (b4 != 0) pu = b7 < 0x80000000u ? u32(b7 * 2) / b4 : u32((b7 / b4) * 2);
  const std::int64_t p = fold(static_cast<std::int64_t>(pu));
  x1 = fold(floor_div(p, 256) * floor_div(p, 256));
  x1 = floor_div(fold(x1 * 3038), 1 << 16);
  x2 = floor_div(fold(-7357 * p), 1 << 16);
  return {t, fold(p + floor_div(fold(fold(x1 + x2) + 3791), 16))};
}

// ---- the checks -------------------------------------------------------------------------------

struct Outcome {
  std::size_t at = 0;  // console offset of its line
  bool result = false;
  bool whole = false;  // result: more bytes follow it, so its numbers are complete
  std::int64_t temperature = 0, pressure = 0;
};

constexpr std::string_view result_text = "Temperatura ";
constexpr std::string_view error_text = "Sensor error";

// Reads a signed decimal at console[i], advancing i; nullopt when there is none.
std::optional<std::int64_t> number_at(const std::string& s, std::size_t& i) {
  const std::size_t begin = i;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t digits = i;
  std::int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits < 12) v = v * 10 + (s[i++] - '0');
  if (i == digits) {
    i = begin;
    return std::nullopt;
  }
  return s[begin] == '-' ? -v : v;
}

// A line is whole when what follows it in the stream has begun: a result line is followed by
// the next cycle's first trace, a sensor error line ends in CR LF.
std::vector<Outcome> outcomes(const std::string& console) {
  constexpr std::string_view follower = "nbyte:";
  constexpr std::string_view second = ", Pressure ";
  std::vector<Outcome> found;
  for (std::size_t i = console.find_first_of("ST"); i != std::string::npos;
       i = console.find_first_of("ST", i + 1)) {
    const std::string_view rest(console.data() + i, console.size() - i);
    if (rest.starts_with(error_text)) {
      found.push_back(Outcome{i, false, rest.starts_with("Sensor error\r\n"), 0, 0});
    } else if (rest.starts_with(result_text)) {
      Outcome o{i, true, false, 0, 0};
      std::size_t k = i + result_text.size();
      const auto t = number_at(console, k);
      std::optional<std::int64_t> p;
      if (t && std::string_view(console).substr(k).starts_with(second)) {
        k += second.size();
        p = number_at(console, k);
      }
      const std::string_view after = std::string_view(console).substr(k);
      if (t && p && after.starts_with(follower)) {
        o = Outcome{i, true, true, *t, *p};
      } else {
        // Only the end of the run may cut a result line.
        check(rest.find(follower) == std::string_view::npos &&
                  rest.find_first_of("\r\n") == std::string_view::npos,
              "result line of the wrong form at " + std::to_string(i));
      }
      found.push_back(o);
    }
  }
  return found;
}

std::uint16_t word_of(const Transfer& t) {
  return static_cast<std::uint16_t>((t.bytes[0] << 8) | t.bytes[1]);
}

bool is_read(const Transfer& t, std::uint8_t reg, int length) {
  return t.read_length == length && t.reg == reg && !t.value;
}
bool is_write(const Transfer& t, std::uint8_t reg, std::uint8_t value) {
  return t.read_length == 0 && t.reg == reg && t.value == value;
}

void check_run() {
  const std::vector<Outcome> found = outcomes(run->console);
  const std::vector<Transfer>& transfers = run->transfers;
  std::optional<Words> calibration;
  std::size_t next = 0;  // first transfer of the cycle
  for (const Outcome& o : found) {
    const std::string where = " (cycle ending at console offset " + std::to_string(o.at) + ")";
    std::size_t end = next;
    while (end < transfers.size() && transfers[end].console_at <= o.at) ++end;
    // Calibration blocks, each read again only after one that failed, then the temperature
    // and pressure conversions and reads. The outcome depends on the last block and on those.
    bool failed = false;
    bool last_block_ok = true;
    std::size_t i = next;
    while (i < end && is_read(transfers[i], 0xAA, 2)) {
      check(end - i >= 11, "calibration block cut short" + where);
      check(i == next || !last_block_ok, "calibration read again after it succeeded" + where);
      std::uint16_t w[11];
      bool ok = true;
      for (int k = 0; k < 11; ++k, ++i) {
        check(is_read(transfers[i], static_cast<std::uint8_t>(0xAA + 2 * k), 2),
              "calibration read out of order" + where);
        ok = ok && transfers[i].ok;
        w[k] = word_of(transfers[i]);
      }
      last_block_ok = ok;
      failed = !ok;
      if (ok) calibration = words_from(w);
    }
    if (i < end) {
      check(last_block_ok && end - i == 4, "transfers of the wrong shape" + where);
      check(is_write(transfers[i], 0xF4, 0x2E) && is_read(transfers[i + 1], 0xF6, 2) &&
                is_write(transfers[i + 2], 0xF4, 0xF4) && is_read(transfers[i + 3], 0xF6, 3),
            "conversion transfers of the wrong shape" + where);
      for (std::size_t k = i; k < end; ++k) failed = failed || !transfers[k].ok;
    } else {
      check(!last_block_ok, "cycle without a reading after a complete calibration" + where);
    }
    check(o.result != failed, (failed ? "a reading after a failed transfer"
                                      : "\"Sensor error\" when every transfer succeeded") +
                                  where);
    if (o.result && o.whole) {
      check(calibration.has_value(), "a reading without a calibration" + where);
      const Transfer& ut = transfers[end - 3];
      const Transfer& up = transfers[end - 1];
      const std::int64_t raw_up = (up.bytes[0] << 16) | (up.bytes[1] << 8) | up.bytes[2];
      const auto [t, p] = reference(*calibration, word_of(ut), raw_up >> 5);
      check(o.temperature == t && o.pressure == p,
            "result " + std::to_string(o.temperature) + ", " + std::to_string(o.pressure) +
                " where the traced words give " + std::to_string(t) + ", " + std::to_string(p) +
                where);
    }
    next = end;
  }

  // The reader sees the same outcomes, and nothing damaged.
  baro_log::Parser parser;
  parser.feed(run->console);
  parser.finish();
  for (const baro_log::Problem& problem : parser.take_problems()) {
    check(!problem.corrupt, "baro-log: " + problem.what + " at " + std::to_string(problem.offset));
  }
  const std::vector<baro_log::Row> rows = parser.take_rows();
  std::size_t whole = 0;
  while (whole < found.size() && found[whole].whole) ++whole;
  check(rows.size() == whole || (rows.size() == whole + 1 && whole + 1 == found.size()),
        "baro-log read " + std::to_string(rows.size()) + " cycles of " +
            std::to_string(found.size()));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const baro_log::Row& row = rows[k];
    const Outcome& o = found[k];
    const std::string where = " at console offset " + std::to_string(o.at);
    if (!o.result) {
      check(row.status == baro_log::Status::sensor_error,
            "baro-log misread a sensor error" + where);
    } else {
      check(row.status == baro_log::Status::ok,
            "baro-log: status " + std::string(baro_log::status_name(row.status)) + where);
      if (o.whole) {
        check(row.temperature == o.temperature && row.pressure == o.pressure,
              "baro-log read another reading" + where);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  sim::World world;
  FuzzSensor sensor(input);
  world.bus().detach(world.sensor());
  world.bus().attach(sensor);

  Run r;
  r.input = &input;
  r.world = &world;
  r.sensor = &sensor;
  run = &r;

  const sim::Nanos seconds = std::min<sim::Nanos>(3 + size / 16, 20);
  host::RunConfig config;
  config.world = &world;
  config.stop_at = seconds * sim::ns_per_s;
  config.console = [&r](std::uint8_t byte) { r.console.push_back(static_cast<char>(byte)); };
  host::run_application(config);
  check_run();
  run = nullptr;
  return 0;
}
