// baro-log as a user runs it: on a capture file, on a pipe, on the real baro-sim stream, and
// with bad options or input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using proc::Child;
using proc::finish;
using proc::Result;
using proc::run;
using proc::scratch;
using proc::slurp;
using proc::spit;
using proc::start;

Result baro_log_run(std::vector<std::string> args, const std::string* input = nullptr) {
  return run(BARO_LOG, std::move(args), input);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

const std::string kHeader = "cycle,time_s,temperature_c,pressure_pa,altitude_m,status";

TEST(LogCli, BadUsageIsOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* named;  // what the message must name
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"--baud", "fast"}, "--baud"},
      {{"--baud", "0"}, "--baud"},
      {{"--sea-level", "5"}, "--sea-level"},
      {{"--sea-level=nan"}, "--sea-level"},
      {{"--plot", "out.jpg"}, "--plot"},
      {{"--port"}, "--port"},
      {{"--live=yes"}, "--live"},
      {{"--live", "--csv", "-", "capture.txt"}, "--live"},
      {{"a.txt", "b.txt"}, "a.txt"},
      {{"--port", "/dev/null", "a.txt"}, "--port"},
      {{"no-such-capture.txt"}, "no-such-capture.txt"},
      {{"/"}, "/"},
      {{"--port", "/dev/baro-no-such-tty"}, "/dev/baro-no-such-tty"},
      {{"--csv", "/no-such-dir/x.csv", "/dev/null"}, "/no-such-dir/x.csv"},
      {{"--plot", "/no-such-dir/x.png", "/dev/null"}, "/no-such-dir/x.png"},
      {{"--baud", "9600", "--baud=115200"}, "--baud: given twice"},
      {{"--live", "--live"}, "--live: given twice"},
      {{"--truth", "/dev/zero"}, "'/dev/zero': is a character device"},
      {{"--truth", "/"}, "'/': is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = baro_log_run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("baro-log: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

TEST(LogCli, HelpNamesTheOptions) {
  const Result r = baro_log_run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(baro_log_run({"-h"}).out, r.out);
  for (const char* option : {"--port", "--baud", "--csv", "--live", "--plot", "--sea-level"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

TEST(LogCli, FileGivesCsvWithoutTimesAndASummary) {
  const auto c = logtest::make_capture(4);
  const fs::path capture = scratch("capture.txt");
  spit(capture, c.text);
  const Result r = baro_log_run({capture.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rows = lines(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows[0], kHeader);
  for (int i = 0; i < 4; ++i) {
    const auto f = fields(rows[i + 1]);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], std::to_string(i + 1));
    EXPECT_EQ(f[1], "");
    EXPECT_EQ(f[3], std::to_string(c.readings[i].pressure));
    EXPECT_EQ(f[5], "ok");
  }
  EXPECT_NE(
      r.err.find(
          "readings: 4 (4 ok, 0 unverified), sensor errors: 0, corrupt: 0 (damaged lines: 0)"),
      std::string::npos)
      << r.err;
}

// A pipe that brings the results faster than the board writes them (a capture, a run faster
// than real time) has no receive times that mean anything: the rows go by cycle.
TEST(LogCli, FastPipeGivesRowsWithoutTimesAndDamageOnStderr) {
  const auto c = logtest::make_capture(4);
  std::string text = c.text;
  text[c.result_at[1] + 13] = 'x';  // damage the second result line
  const fs::path csv = scratch("piped.csv");
  const Result r = baro_log_run({"--live", "--csv", csv.string()}, &text);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rows = lines(slurp(csv));
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(fields(rows[i])[1], "") << rows[i];
  EXPECT_EQ(fields(rows[2])[5], "corrupt");
  EXPECT_NE(r.err.find("corrupt at byte " + std::to_string(c.result_at[1]) + ": "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("time: none (the results came faster than the board writes them)"),
            std::string::npos)
      << r.err;
  // --live: a line a cycle on stdout.
  const auto live = lines(r.out);
  ASSERT_EQ(live.size(), 4u) << r.out;
  EXPECT_NE(live[0].find(" Pa "), std::string::npos);
  EXPECT_NE(live[1].find("corrupt"), std::string::npos);
}

TEST(LogCli, JsonLinesCarryTheCsvFields) {
  const auto c = logtest::make_capture(3);
  const Result r = baro_log_run({"--format", "jsonl"}, &c.text);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto rows = lines(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  for (int i = 0; i < 3; ++i) {
    const double p = c.readings[i].pressure;
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "{\"cycle\":%d,\"time_s\":null,\"temperature_c\":%.1f,\"pressure_pa\":%.0f,"
                  "\"altitude_m\":%.2f,\"status\":\"ok\"}",
                  i + 1, c.readings[i].temperature / 10.0, p,
                  44330.0 * (1.0 - std::pow(p / 101325.0, 1.0 / 5.255)));
    EXPECT_EQ(rows[i], expected);
  }
  EXPECT_EQ(baro_log_run({"--csv", "x.csv", "--format", "jsonl"}).status, 2);
}

// Writing the readings over the capture being read would lose it.
TEST(LogCli, RefusesAnOutputThatIsTheInput) {
  const std::string text = logtest::make_capture(2).text;
  const fs::path capture = scratch("keep.txt");
  const fs::path alias = scratch("keep-link.txt");
  spit(capture, text);
  fs::remove(alias);
  fs::create_hard_link(capture, alias);
  struct Case {
    std::vector<std::string> args;
    const fs::path* output;  // standard output goes here (appended), if given
    const char* named;
  };
  const Case cases[] = {
      {{capture.string(), "--csv", capture.string()}, nullptr, "--output"},
      {{capture.string(), "--output", alias.string(), "--format", "jsonl"}, nullptr, "--output"},
      {{capture.string()}, &capture, "standard output"},
      {{"--live", "--csv", scratch("other.csv").string(), capture.string()}, &capture, "--live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    Result r;
    if (c.output) {
      const int fd = open(c.output->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      r = proc::run_with_fds(BARO_LOG, c.args, {-1, fd, -2});
      close(fd);
    } else {
      r = baro_log_run(c.args);
    }
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(capture), text);
  }
}

// 0 only when the run gave a reading; 3 when none was valid.
TEST(LogCli, StatusThreeWithoutAValidReading) {
  sim::Calibration other = sim::datasheet_calibration;
  other.ac1 = 7000;
  const std::string wrong = expected::calibration_block(sim::datasheet_calibration) +
                            logtest::make_capture(3, other, false).text;
  const std::string good = logtest::make_capture(3).text;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"empty input", "", {}, 3},
      {"every reading corrupt", wrong, {}, 3},
      {"readings under another oversampling setting", good, {"--oversampling", "0"}, 3},
      {"readings", good, {}, 0},
      {"readings under the pinned setting", good, {"--oversampling", "3"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = baro_log_run(c.args, &c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("exit status 3: no valid reading") != std::string::npos, c.status == 3)
        << r.err;
  }
}

// Bytes with nothing of the console in them (what a wrong baud rate gives) say so; a stream
// the reader recognised, however damaged, does not.
TEST(LogCli, BytesWithoutConsoleTextSaySo) {
  std::string noise;
  std::uint32_t x = 99;
  while (noise.size() < 200000) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  sim::Calibration other = sim::datasheet_calibration;
  other.ac1 = 7000;
  const std::string wrong = expected::calibration_block(sim::datasheet_calibration) +
                            logtest::make_capture(3, other, false).text;
  const std::string calibration_only = expected::calibration_block(sim::datasheet_calibration);
  struct Case {
    const char* label;
    const std::string* input;
    bool hint;
  };
  const Case cases[] = {
      {"random bytes", &noise, true},
      {"every reading damaged", &wrong, false},
      {"a calibration block alone", &calibration_only, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r = baro_log_run({}, c.input);
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string hint =
        "no console text recognised in the " + std::to_string(c.input->size()) + " bytes read";
    EXPECT_EQ(r.err.find(hint) != std::string::npos, c.hint) << r.err;
  }
}

// Noise after the reader has synced: a message for the run and one with its count.
TEST(LogCli, NoiseAfterSyncIsOneMessageWithACount) {
  const auto c = logtest::make_capture(4);
  std::string noise;
  std::uint32_t x = 12345;
  while (noise.size() < 400000) {
    x = x * 1103515245u + 12345u;
    const char ch = static_cast<char>(' ' + (x >> 16) % 90);
    noise += (x >> 8) % 41 == 0 ? '\n' : ch;
  }
  // The noise runs on from the second cycle's result line, which it damages.
  const std::string text = c.text.substr(0, c.cycle_at[2]) + noise + c.text.substr(c.cycle_at[2]);
  const Result r = baro_log_run({}, &text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LE(lines(r.err).size(), 12u) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("more damaged lines"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("readings: 3 (3 ok"), std::string::npos) << r.err.substr(0, 2000);
}

// Output that cannot be written ends the run with status 1 and a line naming it.
TEST(LogCli, WriteFailuresAreReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string text = logtest::make_capture(2).text;
  const fs::path full = "/dev/full";
  struct Case {
    std::vector<std::string> args;
    const fs::path* output;
    const char* named;
  };
  const Case cases[] = {
      {{"--csv", "/dev/full"}, nullptr, "CSV"},
      {{"--live", "--csv", scratch("full.csv").string()}, &full, "live view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const Result r = run(BARO_LOG, c.args, &text, c.output);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("writing the ") + c.named + " failed"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("readings: 2 (2 ok"), std::string::npos) << r.err;
  }
}

// A pseudo-terminal stands in for the board's serial port.
TEST(LogCli, ReadsASerialPortUntilInterrupted) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  const fs::path csv = scratch("port.csv");
  const Child child = start(BARO_LOG, {"--port", name, "--live", "--csv", csv.string()});
  // Wait (bounded) until the reader has put the port in raw mode.
  bool raw = false;
  for (int i = 0; i < 500 && !raw; ++i) {
    termios tio{};
    raw = tcgetattr(slave, &tio) == 0 && (tio.c_lflag & (ECHO | ICANON)) == 0;
    if (!raw) usleep(10000);
  }
  EXPECT_TRUE(raw);

  // The capture in three bursts: a pause inside a trace line, and one after a result line.
  const auto c = logtest::make_capture(4);
  const std::size_t cuts[] = {0, c.cycle_at[1] + 20, c.cycle_at[2], c.text.size()};
  for (int part = 0; part < 3; ++part) {
    const std::string bytes = c.text.substr(cuts[part], cuts[part + 1] - cuts[part]);
    EXPECT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    usleep(400000);
  }
  kill(child.pid, SIGINT);
  const Result r = finish(child);
  close(slave);
  close(master);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("readings: 4 (4 ok, 0 unverified)"), std::string::npos) << r.err;
  EXPECT_EQ(lines(r.out).size(), 4u) << r.out;
  const auto rows = lines(slurp(csv));
  ASSERT_EQ(rows.size(), 5u);
  std::vector<double> times;
  for (int i = 1; i <= 4; ++i) {
    const auto f = fields(rows[i]);
    EXPECT_EQ(f[5], "ok") << rows[i];
    ASSERT_NE(f[1], "") << rows[i];
    times.push_back(std::stod(f[1]));
  }
  // Cycle 2's result came in the second burst, cycle 3's in the third.
  EXPECT_GE(times[2] - times[1], 0.3);
  EXPECT_LT(times[1] - times[0], 0.5);
}

// A port that goes away (an adapter unplugged; here the far side of a pseudo-terminal closed)
// ends the run with status 4, said in the summary.
TEST(LogCli, StatusFourWhenThePortGoesAway) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  const Child child = start(BARO_LOG, {"--port", name});
  // Wait (bounded) until the reader has the port open in raw mode.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  bool raw = false;
  for (int i = 0; i < 500 && !raw; ++i) {
    termios tio{};
    raw = tcgetattr(slave, &tio) == 0 && (tio.c_lflag & (ECHO | ICANON)) == 0;
    if (!raw) usleep(10000);
  }
  close(slave);
  EXPECT_TRUE(raw);
  const std::string text = logtest::make_capture(2).text;
  EXPECT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  usleep(400000);
  close(master);
  const Result r = finish(child);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("readings: 2 (2 ok"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exit status 4: input lost"), std::string::npos) << r.err;
}

// A pseudo-terminal stands in for the board's serial port: baro-log reads `text` from it
// with `args`, then the far side closes (an adapter unplugged).
Result read_port_until_it_goes_away(const std::string& text, std::vector<std::string> args) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  char name[128] = "";
  EXPECT_EQ(ptsname_r(master, name, sizeof name), 0);
  args.insert(args.begin(), {"--port", name});
  const Child child = start(BARO_LOG, args);
  // Wait (bounded) until the reader has the port open in raw mode.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool raw = false;
  for (int i = 0; i < 500 && !raw && slave >= 0; ++i) {
    termios tio{};
    raw = tcgetattr(slave, &tio) == 0 && (tio.c_lflag & (ECHO | ICANON)) == 0;
    if (!raw) usleep(10000);
  }
  if (slave >= 0) close(slave);
  EXPECT_TRUE(raw);
  if (!text.empty()) {
    EXPECT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  usleep(400000);
  close(master);
  return finish(child);
}

// When several statuses apply, 1 (output not written) comes first, then 4 (the input lost),
// then 3 (no valid reading).
TEST(LogCli, StatusesComeInTheOrderOneFourThree) {
  const std::string good = logtest::make_capture(2).text;
  std::string damaged = good;
  for (const std::size_t at : logtest::make_capture(2).result_at) damaged[at + 13] = 'x';
  const bool full = fs::exists("/dev/full");
  struct Case {
    const char* label;
    bool port;  // else the text on standard input
    const std::string* text;
    std::vector<std::string> args;
    int status;
  };
  const std::string none;
  std::vector<Case> cases = {
      {"a port lost before any byte", true, &none, {}, 4},
      {"a port lost before any valid reading", true, &damaged, {}, 4},
      {"a port lost after readings", true, &good, {}, 4},
      {"no valid reading from a pipe", false, &damaged, {}, 3},
      {"readings from a pipe", false, &good, {}, 0},
  };
  if (full) {
    cases.push_back(
        {"a port lost, the readings not written", true, &good, {"--csv", "/dev/full"}, 1});
    cases.push_back({"a port lost with no reading, the header not written",
                     true,
                     &none,
                     {"--csv", "/dev/full"},
                     1});
    cases.push_back(
        {"no valid reading, the header not written", false, &damaged, {"--csv", "/dev/full"}, 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r =
        c.port ? read_port_until_it_goes_away(*c.text, c.args) : baro_log_run(c.args, c.text);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("exit status " + std::to_string(c.status) + ": "), std::string::npos)
          << r.err;
    }
  }
}

// Reads a board's console through a pipe and counts its rows: each is `ok` with the air the
// board was given (-5.2 degC, 89874.6 Pa: 1000 m at the default sea-level pressure) or a
// sensor error; nothing is damaged.
struct BoardRun {
  int ok = 0, sensor_errors = 0;
};

BoardRun read_board(const Result& board, std::vector<std::string> args = {}) {
  BoardRun counts;
  EXPECT_EQ(board.status, 0) << board.err;
  const Result r = baro_log_run(std::move(args), &board.out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("at byte"), std::string::npos) << r.err;
  const auto rows = lines(r.out);
  EXPECT_FALSE(rows.empty());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto f = fields(rows[i]);
    EXPECT_EQ(f.size(), 6u) << rows[i];
    if (f.size() != 6) continue;
    EXPECT_EQ(f[0], std::to_string(i));
    if (f[5] == "sensor-error") {
      ++counts.sensor_errors;
      continue;
    }
    EXPECT_EQ(f[5], "ok") << rows[i];
    ++counts.ok;
    EXPECT_EQ(f[2], "-5.2");
    EXPECT_NEAR(std::stod(f[3]), 89874.6, 1.0);
    EXPECT_NEAR(std::stod(f[4]), 1000, 0.5);
  }
  return counts;
}

const std::vector<std::string> kAir = {"--temperature", "-5.2", "--pressure", "89874.6"};

#ifdef BARO_SIM
// The host board's stream with a bus fault in the middle, and its plot.
TEST(LogCli, ReadsTheHostBoardStream) {
  std::vector<std::string> args = {"--seconds", "7", "--fault", "absent@3-4"};
  args.insert(args.end(), kAir.begin(), kAir.end());
  const fs::path plot = scratch("host board.png");
  fs::remove(plot);
  const BoardRun counts = read_board(run(BARO_SIM, args), {"--plot", plot.string()});
  EXPECT_GE(counts.sensor_errors, 1);
  EXPECT_GE(counts.ok, 4);
  EXPECT_TRUE(fs::exists(plot));
  EXPECT_GT(fs::file_size(plot), 1000u);
}
#endif

#ifdef BARO_EMU
// The firmware image on the emulated board, as the README reads it.
TEST(LogCli, ReadsTheEmulatedBoardStream) {
  if (!fs::exists(BARO_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " << BARO_FIRMWARE_ELF;
  std::vector<std::string> args = {BARO_FIRMWARE_ELF, "--seconds", "3.5"};
  args.insert(args.end(), kAir.begin(), kAir.end());
  const BoardRun counts = read_board(run(BARO_EMU, args));
  EXPECT_EQ(counts.sensor_errors, 0);
  EXPECT_GE(counts.ok, 3);
}
#endif

}  // namespace

namespace {

// ---- what the three tools share --------------------------------------------------------

std::vector<std::pair<std::string, std::string>> tools() {
  std::vector<std::pair<std::string, std::string>> t = {{"baro-log", BARO_LOG}};
#ifdef BARO_SIM
  t.emplace_back("baro-sim", BARO_SIM);
#endif
#ifdef BARO_EMU
  t.emplace_back("baro-emu", BARO_EMU);
#endif
  return t;
}

TEST(ToolsCli, OneVersionAndOneHelpStyle) {
  std::string version;
  for (const auto& [name, path] : tools()) {
    SCOPED_TRACE(name);
    const Result v = run(path, {"--version"});
    EXPECT_EQ(v.status, 0);
    ASSERT_EQ(v.out.rfind(name + " ", 0), 0u) << v.out;
    const std::string number = v.out.substr(name.size() + 1);
    if (version.empty()) version = number;
    EXPECT_EQ(number, version);
    const Result h = run(path, {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("usage: " + name + " ", 0), 0u) << h.out;
    EXPECT_NE(h.out.find("--version"), std::string::npos);
    const Result bad = run(path, {"--no-such-option"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              name + ": unknown option '--no-such-option'; accepted: the options of --help\n");
  }
}

// Started with standard streams closed (>&-, 2>&-), no file a tool opens takes their place.
TEST(ToolsCli, ClosedStandardStreamsAreNotTakenOverByOutputFiles) {
  const auto c = logtest::make_capture(3);
  std::string damaged = c.text;
  damaged[c.result_at[1] + 13] = 'x';
  const fs::path capture = scratch("streams.txt");
  spit(capture, damaged);
  const fs::path out = scratch("streams.out");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int closed;              // the descriptor closed at start
    const char* first_line;  // what the output file starts with
    const char* never;       // text that must not be in it (none: every line is JSON)
  };
  std::vector<Case> cases = {
      {"baro-log, stdout closed",
       BARO_LOG,
       {"--live", "--csv", out.string(), capture.string()},
       1,
       "cycle,time_s",
       "\u00b0C"},
      {"baro-log, stderr closed",
       BARO_LOG,
       {"--csv", out.string(), capture.string()},
       2,
       "cycle,time_s",
       "baro-log:"},
  };
#ifdef BARO_SIM
  cases.push_back({"baro-sim, stdout closed",
                   BARO_SIM,
                   {"--seconds", "2", "--events", out.string()},
                   1,
                   "{",
                   nullptr});
#endif
#ifdef BARO_EMU
  if (fs::exists(BARO_FIRMWARE_ELF)) {
    cases.push_back({"baro-emu, stdout closed",
                     BARO_EMU,
                     {"--seconds", "2", "--events", out.string(), BARO_FIRMWARE_ELF},
                     1,
                     "{",
                     nullptr});
  }
#endif
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(out);
    std::array<int, 3> fds = {-1, -2, -2};
    fds[static_cast<std::size_t>(k.closed)] = -3;
    proc::run_with_fds(k.program, k.args, fds);
    const std::string text = slurp(out);
    EXPECT_EQ(text.rfind(k.first_line, 0), 0u) << text.substr(0, 200);
    if (k.never != nullptr) {
      EXPECT_EQ(text.find(k.never), std::string::npos) << text.substr(0, 400);
      continue;
    }
    for (const std::string& line : lines(text)) {
      ASSERT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
    }
  }
}

// No output of a run may be written over another file of the run: the input, the air, the
// image, or another output (by name, hard link or an inherited standard output). Refused with
// status 2 before anything is written.
TEST(ToolsCli, NoOutputOverwritesAnotherFileOfTheRun) {
  const std::string capture_text = logtest::make_capture(2).text;
  const std::string air_text = "time_s,temperature_c,pressure_pa\n0,20,100000\n";
  const fs::path capture = scratch("clash-capture.txt"), air = scratch("clash-air.csv");
  const fs::path readings = scratch("clash-readings.csv"), linked = scratch("clash-linked.png");
  const fs::path kept = scratch("clash-kept.txt"), image = scratch("clash-image.elf");
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    const fs::path* stdout_appends;  // standard output appended to this file, if given
    const fs::path* intact;          // the file that must come through unchanged
    std::vector<std::string> named;  // what the one line must say
  };
  std::vector<Case> cases = {
      {"baro-log --output onto --truth",
       BARO_LOG,
       {capture.string(), "--truth", air.string(), "--output", air.string()},
       nullptr,
       &air,
       {"--output", "is the --truth file"}},
      {"baro-log --plot onto --output by a hard link",
       BARO_LOG,
       {capture.string(), "--csv", readings.string(), "--plot", linked.string()},
       nullptr,
       &readings,
       {"--output", "is the plot"}},
      {"baro-log --output and --plot of one new name",
       BARO_LOG,
       {capture.string(), "--output", scratch("new.png").string(), "--plot",
        scratch("new.png").string()},
       nullptr,
       &capture,
       {"--output", "is the plot"}},
      {"baro-log standard output appended to --truth",
       BARO_LOG,
       {capture.string(), "--truth", air.string()},
       &air,
       &air,
       {"standard output", "is the --truth file"}},
  };
#ifdef BARO_SIM
  cases.push_back({"baro-sim --events onto --world",
                   BARO_SIM,
                   {"--seconds", "1", "--world", air.string(), "--events", air.string()},
                   nullptr,
                   &air,
                   {"--events", "is the --world file"}});
  cases.push_back({"baro-sim standard output appended to --world",
                   BARO_SIM,
                   {"--seconds", "1", "--world", air.string()},
                   &air,
                   &air,
                   {"standard output", "is the --world file"}});
  cases.push_back({"baro-sim standard output appended to --events",
                   BARO_SIM,
                   {"--seconds", "1", "--events", kept.string()},
                   &kept,
                   &kept,
                   {"standard output", "is the event log"}});
#endif
#ifdef BARO_EMU
  const bool have_image = fs::exists(BARO_FIRMWARE_ELF);
  if (have_image) {
    cases.push_back({"baro-emu --events onto the image",
                     BARO_EMU,
                     {"--seconds", "1", "--events", image.string(), image.string()},
                     nullptr,
                     &image,
                     {"--events", "is the image"}});
    cases.push_back(
        {"baro-emu --events onto --world",
         BARO_EMU,
         {"--seconds", "1", "--world", air.string(), "--events", air.string(), image.string()},
         nullptr,
         &air,
         {"--events", "is the --world file"}});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    spit(capture, capture_text);
    spit(air, air_text);
    spit(readings, "cycle\n");
    spit(kept, "keep me\n");
    fs::remove(linked);
    fs::create_hard_link(readings, linked);
    fs::remove(scratch("new.png"));
#ifdef BARO_EMU
    if (have_image) fs::copy_file(BARO_FIRMWARE_ELF, image, fs::copy_options::overwrite_existing);
#endif
    const std::string before = slurp(*c.intact);
    Result r;
    if (c.stdout_appends != nullptr) {
      const int fd = open(c.stdout_appends->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      r = proc::run_with_fds(c.program, c.args, {-1, fd, -2});
      close(fd);
    } else {
      r = run(c.program, c.args);
    }
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    for (const std::string& n : c.named) EXPECT_NE(r.err.find(n), std::string::npos) << r.err;
    EXPECT_EQ(slurp(*c.intact), before);
  }
}

#ifdef BARO_SIM
// The seed reaches the sensor: two seeds give other noise in the pressure words, the default
// is seed 1, and the emulated board given a seed writes what the host board writes with it.
TEST(ToolsCli, TheSeedReachesTheSensorOfBothBoards) {
  const auto console = [](const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {"--seconds", "3.2"});
    const Result r = run(program, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Temperatura"), std::string::npos);
    return r.out;
  };
  const std::string one = console(BARO_SIM, {"--seed", "1"});
  const std::string two = console(BARO_SIM, {"--seed", "2"});
  EXPECT_NE(one, two);
  EXPECT_EQ(console(BARO_SIM, {}), one);
#ifdef BARO_EMU
  if (!fs::exists(BARO_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " << BARO_FIRMWARE_ELF;
  EXPECT_EQ(console(BARO_EMU, {"--seed", "2", BARO_FIRMWARE_ELF}), two);
#endif
}
#endif

#ifdef BARO_EMU
// A share of the line rate so small that no byte comes within the run is no flood: before, its
// byte interval overflowed its cast and every cycle of the emulator was an interrupt.
TEST(ToolsCli, ATinyFloodIsNoFlood) {
  if (!fs::exists(BARO_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image " << BARO_FIRMWARE_ELF;
  // The calibration block comes within the first 0.3 s.
  const Result quiet = run(BARO_EMU, {"--seconds", "0.3", BARO_FIRMWARE_ELF});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  ASSERT_NE(quiet.out.find("AC1: "), std::string::npos);
  for (const char* share : {"1e-17", "5e-324"}) {
    SCOPED_TRACE(share);
    const Result r = run(BARO_EMU, {"--seconds", "0.3", "--rx-flood", share, BARO_FIRMWARE_ELF});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, quiet.out);
  }
}
#endif

// A closed standard output (>&-) is output that cannot be written: status 1 once the run is
// over, as for a full disk; a tool that writes nothing there is not bothered by it.
TEST(ToolsCli, AClosedStandardOutputIsOutputNotWritten) {
  const std::string capture_text = logtest::make_capture(2).text;
  const fs::path capture = scratch("closed.txt");
  spit(capture, capture_text);
  const fs::path events = scratch("closed.jsonl");
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    int status;
    const char* said;  // on standard error; none for status 0
  };
  std::vector<Case> cases = {
      {"baro-log, readings to standard output",
       BARO_LOG,
       {capture.string()},
       1,
       "writing the CSV failed (standard output is closed)"},
      {"baro-log, the live view",
       BARO_LOG,
       {"--live", "--csv", scratch("closed.csv").string(), capture.string()},
       1,
       "writing the live view failed (standard output is closed)"},
      {"baro-log, readings to a file",
       BARO_LOG,
       {"--csv", scratch("closed.csv").string(), capture.string()},
       0,
       nullptr},
  };
#ifdef BARO_SIM
  cases.push_back({"baro-sim",
                   BARO_SIM,
                   {"--seconds", "1.5", "--events", events.string()},
                   1,
                   "baro-sim: the console stream was not written: standard output is closed"});
#endif
#ifdef BARO_EMU
  if (fs::exists(BARO_FIRMWARE_ELF)) {
    cases.push_back({"baro-emu",
                     BARO_EMU,
                     {"--seconds", "0.3", BARO_FIRMWARE_ELF},
                     1,
                     "baro-emu: the console stream was not written: standard output is closed"});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result r = proc::run_with_fds(c.program, c.args, {-1, -3, -2});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.said != nullptr) {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
  }
  // The event log is written in full all the same.
  EXPECT_NE(slurp(events).find("\"type\":\"console\""), std::string::npos);
}

#ifdef BARO_EMU
// An image that is no regular file is named for what it is (a FIFO would be read for ever).
TEST(ToolsCli, AnImageThatIsNoFileSaysWhatItIs) {
  const fs::path fifo = scratch("image.fifo");
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* said;
  };
  const Case cases[] = {
      {fifo.string(), "not a readable file: a pipe (FIFO), not a regular file"},
      {fs::path(testing::TempDir()).string(),
       "not a readable file: a directory, not a regular file"},
      {"/dev/zero", "not a readable file: a character device, not a regular file"},
      {scratch("no-such.elf").string(), "not a readable file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Result r = run(BARO_EMU, {"--seconds", "1", c.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "baro-emu: " + c.path + ": " + c.said + "; accepted: the firmware's ELF file\n");
  }
}
#endif

#ifdef BARO_SIM_OSS1
// The application built with oversampling 1: the reader finds the setting by itself, and a
// reader pinned to another setting takes none of its lines.
TEST(ToolsCli, AnotherOversamplingSettingStillDecodes) {
  const Result board = run(BARO_SIM_OSS1, {"--seconds", "4.5"});
  ASSERT_EQ(board.status, 0) << board.err;
  const Result r = baro_log_run({}, &board.out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("readings: 5 (5 ok, 0 unverified)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("corrupt at"), std::string::npos) << r.err;
  const Result pinned = baro_log_run({"--oversampling", "1"}, &board.out);
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_NE(pinned.err.find("readings: 5 (5 ok"), std::string::npos) << pinned.err;
  EXPECT_NE(pinned.err.find("oversampling setting: 1\n"), std::string::npos) << pinned.err;
  const Result other = baro_log_run({"--oversampling", "3"}, &board.out);
  EXPECT_EQ(other.status, 3) << other.err;
  EXPECT_NE(other.err.find("corrupt: 5"), std::string::npos) << other.err;
  // Oversampling 0 drops the one low bit that 1 keeps, and the model's pressure word at 1 is
  // the nearest to the air pressure: these lines fit both.
  EXPECT_NE(r.err.find("oversampling setting: one of 0, 1 (every reading fits each)"),
            std::string::npos)
      << r.err;
}
#endif

}  // namespace
