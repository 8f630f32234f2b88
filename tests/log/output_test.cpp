// Altitude, CSV rows, the live line, the summary, and the plot file.
#include "baro_log/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "baro_log/plot.h"
#include "log_fixture.h"
#include "process.h"

namespace {

using baro_log::Row;
using baro_log::Status;
using proc::slurp;

// Temperatures are in tenths of a degree and pressures in whole pascals, so 215 prints as 21.5 and
// 101325 as itself. A missing time_s stands for a row without a receive time. Fields not set here,
// such as oversampling_fit, keep Row's own defaults.
Row reading(std::uint64_t cycle, std::int32_t t, std::int32_t p, Status s = Status::ok,
            std::optional<double> time = {}) {
  Row row;
  row.cycle = cycle;
  row.time_s = time;
  row.status = s;
  row.temperature = t;
  row.pressure = p;
  return row;
}

// The zeros are placeholders. The writers must go by the status: cycle 7 with sensor_error leaves
// its columns empty, while cycle 6, a reading of 0 tenths, prints 0.0.
Row outcome(std::uint64_t cycle, Status s) { return reading(cycle, 0, 0, s); }

TEST(LogAltitude, KnownPoints) {
  struct Case {
    double pressure, sea_level, metres;
  };
  const Case cases[] = {
      {89874.6, 101325, 1000},  // the standard atmosphere at 1000 m
      {79495.2, 101325, 2000}, {101325, 101325, 0}, {100000, 100000, 0},
      {101325, 102000, 55.9},  // a high sea-level pressure puts the same reading higher
      {107478, 101325, -500},
  };
  for (const Case& c : cases) {
    // The ASSERT comes before the dereference because reading an empty optional is undefined; it
    // leaves the test at once.
    const auto h = baro_log::altitude_m(c.pressure, c.sea_level);
    ASSERT_TRUE(h.has_value());
    EXPECT_NEAR(*h, c.metres, 0.5) << c.pressure << " Pa at sea level " << c.sea_level;
  }
  // Zero and negative pressures give no altitude at all, rather than a NaN or an infinity that
  // would reach the output.
  EXPECT_FALSE(baro_log::altitude_m(0, 101325).has_value());
  EXPECT_FALSE(baro_log::altitude_m(-3, 101325).has_value());
}

TEST(LogRecords, CsvAndJsonLinesCarryTheSameFields) {
  EXPECT_EQ(baro_log::csv_header(), "cycle,time_s,temperature_c,pressure_pa,altitude_m,status\n");
  EXPECT_EQ(baro_log::header(baro_log::Format::jsonl), "");
  struct Case {
    Row row;
    const char* csv;
    const char* jsonl;
  };
  // Cycle 5 guards the sign: -5 / 10 is 0 in integers, so -0.5 loses its minus unless the sign is
  // handled apart from the whole part. Cycle 4 has no time, which is an empty CSV field and a JSON
  // null. Cycle 6 has a negative pressure, so the pressure is still printed but the altitude is
  // left out.
  const Case cases[] = {
      {reading(3, 215, 101325, Status::ok, 2.5), "3,2.500,21.5,101325,0.00,ok\n",
       R"({"cycle":3,"time_s":2.500,"temperature_c":21.5,"pressure_pa":101325,)"
       R"("altitude_m":0.00,"status":"ok"})"},
      {reading(4, -52, 89875), "4,,-5.2,89875,1000.11,ok\n",
       R"({"cycle":4,"time_s":null,"temperature_c":-5.2,"pressure_pa":89875,)"
       R"("altitude_m":1000.11,"status":"ok"})"},
      {reading(5, -5, 101325, Status::unverified), "5,,-0.5,101325,0.00,unverified\n",
       R"({"cycle":5,"time_s":null,"temperature_c":-0.5,"pressure_pa":101325,)"
       R"("altitude_m":0.00,"status":"unverified"})"},
      {reading(6, 0, -7, Status::unverified), "6,,0.0,-7,,unverified\n",
       R"({"cycle":6,"time_s":null,"temperature_c":0.0,"pressure_pa":-7,)"
       R"("altitude_m":null,"status":"unverified"})"},
      {outcome(7, Status::sensor_error), "7,,,,,sensor-error\n",
       R"({"cycle":7,"time_s":null,"temperature_c":null,"pressure_pa":null,)"
       R"("altitude_m":null,"status":"sensor-error"})"},
      {outcome(8, Status::corrupt), "8,,,,,corrupt\n",
       R"({"cycle":8,"time_s":null,"temperature_c":null,"pressure_pa":null,)"
       R"("altitude_m":null,"status":"corrupt"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baro_log::csv_row(c.row, 101325), c.csv);
    EXPECT_EQ(baro_log::record(c.row, baro_log::Format::jsonl, {101325}),
              std::string(c.jsonl) + "\n");
  }
  // INT32_MIN has no positive counterpart in 32 bits, so a formatter that negates the value first
  // would overflow. The expected text is -2147483648 with the point before its last digit.
  EXPECT_EQ(baro_log::tenths(INT32_MIN), "-214748364.8");
}

// Which rows keep their receive time, by input and by the gaps between results.
TEST(LogTimeAxis, ReceiveTimesOnlyWhereTheyFollowTheBoard) {
  using baro_log::InputKind;
  struct Case {
    const char* name;
    InputKind kind;
    std::vector<std::optional<double>> times;  // receive time of each row
    std::vector<bool> kept;                    // which rows keep it
    const char* axis;                          // in the summary's time line
  };
  const std::nullopt_t none = std::nullopt;
  // In the pipe that speeds up, the gaps are 1.0, 1.0, 0.1 and 1.9 s. Row 4 loses its time for
  // coming 0.1 s after row 3, and row 5 loses its own although its gap is long: once lost, the
  // time axis does not come back. Rows 1 to 3 keep theirs. A single piped result has no gap to
  // judge by, so it gets no time, while the serial port keeps its times even at gaps of 0.1 s.
  const Case cases[] = {
      {"a serial port", InputKind::port, {0.1, 0.2, 0.3}, {true, true, true}, "receive time"},
      {"a file", InputKind::file, {none, none}, {false, false}, "none (a file)"},
      {"a paced pipe", InputKind::pipe, {1.0, 2.04, 3.08}, {true, true, true}, "receive time"},
      {"a pipe in one burst",
       InputKind::pipe,
       {0.01, 0.01, 0.01},
       {false, false, false},
       "faster than the board"},
      {"a pipe that speeds up",
       InputKind::pipe,
       {1.0, 2.0, 3.0, 3.1, 5.0},
       {true, true, true, false, false},
       "until the results came faster"},
      {"a pipe with one result", InputKind::pipe, {1.0}, {false}, "faster than the board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The axis remembers earlier rows, so each case needs a new one.
    baro_log::TimeAxis axis(c.kind);
    std::vector<Row> out;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      for (Row& r : axis.settle({reading(i + 1, 200, 100000, Status::ok, c.times[i])})) {
        out.push_back(r);
      }
    }
    // Rows that settle has not handed out yet come from finish. Both go into the same list, so the
    // checks below cover order and completeness however the rows are split between the two calls.
    for (Row& r : axis.finish()) out.push_back(r);
    // The loop below indexes the case's vectors by output row, so a wrong count has to stop the
    // test here.
    ASSERT_EQ(out.size(), c.times.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].cycle, i + 1);
      EXPECT_EQ(out[i].time_s.has_value(), c.kept[i]) << "row " << i;
      if (c.kept[i]) {
        // A kept time must come through unchanged, neither shifted to a new origin nor rounded,
        // hence the exact comparison.
        EXPECT_EQ(out[i].time_s, c.times[i]);
      }
    }
    EXPECT_NE(axis.describe().find(c.axis), std::string::npos) << axis.describe();
  }
}

TEST(LogProblemLog, ARunOfDamageIsOneMessageAndACount) {
  baro_log::ProblemLog log;
  std::vector<std::string> said;
  // Gathers what every call returns in call order, so the expected list also fixes the order in
  // which messages come out.
  auto say = [&](std::vector<std::string> lines) {
    for (auto& l : lines) said.push_back(l);
  };
  say(log.add(baro_log::Problem{100, "damaged result line", true}));
  say(log.add(reading(1, 0, 0, Status::corrupt)));  // its row: the run goes on
  // The loop runs 10000 times, from byte 200 to 200 + 41 * 9999 = 410159, the two numbers in the
  // expected count message. None of these lines may print a message of its own.
  for (std::uint64_t at = 200; at < 200 + 41 * 10000; at += 41) {
    say(log.add(baro_log::Problem{at, "unreadable line", true}));
  }
  // A problem whose last field is false is reported at once and neither joins nor ends the run:
  // its message comes before the count, and the count stays at 10000.
  say(log.add(baro_log::Problem{500000, "input ends inside a cycle", false}));  // a note
  say(log.add(reading(2, 215, 101325)));  // a reading ends the run
  say(log.add(baro_log::Problem{600000, "damaged sensor error line", true}));
  // This run holds a single damaged line, already reported when it was added, so ending it must
  // not add a count message.
  say(log.end_run());
  EXPECT_EQ(said, (std::vector<std::string>{
                      "corrupt at byte 100: damaged result line",
                      "at byte 500000: input ends inside a cycle",
                      "corrupt up to byte 410159: 10000 more damaged lines",
                      "corrupt at byte 600000: damaged sensor error line",
                  }));
}

TEST(LogLive, OneLinePerCycleWithItsUnits) {
  // The whole line is compared, which pins the column widths and the rounding: altitude has one
  // decimal here against two in the CSV. The status checks below look for a fragment, so their
  // layout is free to change.
  EXPECT_EQ(baro_log::live_line(reading(12, 215, 89875, Status::ok, 12.4), 101325),
            "cycle     12       12.4 s    21.5 \u00b0C    89875 Pa    1000.1 m\n");
  EXPECT_NE(
      baro_log::live_line(reading(1, 215, 101325, Status::unverified), 101325).find("(unverified)"),
      std::string::npos);
  EXPECT_NE(baro_log::live_line(outcome(2, Status::sensor_error), 101325).find("sensor error"),
            std::string::npos);
}

TEST(LogSummary, CountsAndRangesOfTheReadings) {
  baro_log::Summary s;
  Row first = reading(1, 215, 101325);
  // Each bit stands for one oversampling setting the reading fits. The summary keeps the settings
  // common to the readings: 0b1110 & 0b1100 = 0b1100, bits 2 and 3, hence "one of 2, 3".
  first.oversampling_fit = 0b1110;
  s.add(first);
  s.add(outcome(2, Status::sensor_error));
  s.add(reading(3, -15, 101300, Status::unverified));
  s.add(outcome(4, Status::corrupt));
  Row checked = reading(5, 230, 101330);
  checked.oversampling_fit = 0b1100;
  s.add(checked);
  s.add(baro_log::Problem{10, "damaged result line", true});
  s.add(baro_log::Problem{20, "unreadable line", true});
  s.add(baro_log::Problem{30, "input ends inside a cycle", false});
  // Unverified readings count in the ranges, which is where the minimum of -1.5 comes from; the
  // zeros of cycles 2 and 4 must not. The means are (215 - 15 + 230) / 3 = 143.33 tenths and
  // 303955 / 3 = 101318.3 Pa. Damaged lines are 2 because the third problem is a note.
  EXPECT_EQ(s.text(),
            "readings: 3 (2 ok, 1 unverified), sensor errors: 1, corrupt: 1 (damaged lines: 2)\n"
            "oversampling setting: one of 2, 3 (every reading fits each)\n"
            "temperature: min -1.5, max 23.0, mean 14.33 \u00b0C\n"
            "pressure: min 101300, max 101330, mean 101318.3 Pa\n");
  // With no readings there is nothing to take a minimum or a mean of, so the summary must stop
  // after the counts line.
  baro_log::Summary empty;
  empty.add(outcome(1, Status::corrupt));
  EXPECT_EQ(empty.text(),
            "readings: 0 (0 ok, 0 unverified), sensor errors: 0, corrupt: 1 (damaged lines: 0)\n");
}

// ---- plot ---------------------------------------------------------------------------------

std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // PNG stores its numbers with the high byte first. The cast matters where char is signed: a byte
  // of 0x80 or more would sign-extend and set all higher bits. Bytes 00 00 03 E8 give 3 * 256 +
  // 232 = 1000. The caller makes sure that four bytes exist at the offset.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A PNG: signature, IHDR first with the image size, chunks that follow each other to IEND.
void expect_png(const std::string& png, std::uint32_t width, std::uint32_t height) {
  // The smallest layout is the 8-byte signature, a 25-byte IHDR chunk (length 4, type 4, data 13,
  // CRC 4) and an empty IEND of 12. Passing this makes the fixed offsets up to 24 readable. A
  // failed ASSERT leaves this helper, not the test that called it.
  ASSERT_GT(png.size(), 8u + 25u + 12u);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), width);
  EXPECT_EQ(be32(png, 20), height);
  std::size_t at = 8;
  std::string type;
  while (at + 12 <= png.size()) {
    type = png.substr(at + 4, 4);
    // A chunk takes 12 bytes besides its data: length, type and CRC. IHDR with 13 data bytes
    // therefore moves the position from 8 to 33.
    at += 12 + be32(png, at);
    if (type == "IEND") break;
  }
  EXPECT_EQ(type, "IEND");
  // Equality catches both a last chunk that claims more bytes than the file has and stray bytes
  // after IEND.
  EXPECT_EQ(at, png.size());
}

std::vector<Row> some_readings(bool timed) {
  std::vector<Row> rows;
  for (int i = 0; i < 20; ++i) {
    // Index 7 is cycle 8, a gap in the middle of the data with readings on both sides, which the
    // curve-break check relies on.
    if (i == 7) {
      rows.push_back(outcome(i + 1, Status::corrupt));
      continue;
    }
    rows.push_back(reading(i + 1, 210 + i % 5, 101300 + 3 * i, Status::ok,
                           timed ? std::optional<double>(1.03 * i) : std::nullopt));
  }
  return rows;
}

TEST(LogPlot, ScriptTakesTheFileNameAsAnArgumentAndTheReadingsInline) {
  const std::string script = baro_log::plot_script(some_readings(false), baro_log::PlotFormat::svg);
  // The file name reaches gnuplot as an argument and never becomes part of the script text, so it
  // needs no gnuplot quoting.
  EXPECT_NE(script.find("set output ARG1\n"), std::string::npos);
  EXPECT_NE(script.find("set terminal svg"), std::string::npos);
  EXPECT_NE(script.find("set multiplot layout 2,1"), std::string::npos);
  EXPECT_NE(script.find("set xlabel \"cycle\""), std::string::npos);
  // The corrupt cycle 8 breaks the curve: a blank line between cycles 7 and 9.
  EXPECT_NE(script.find("7.000 21.1 101318\n\n9.000 21.3 101324\n"), std::string::npos);
  EXPECT_NE(baro_log::plot_script(some_readings(true), baro_log::PlotFormat::png)
                .find("set xlabel \"time (s)\""),
            std::string::npos);
  // Rows without a single reading give an empty script.
  EXPECT_TRUE(
      baro_log::plot_script({outcome(1, Status::corrupt)}, baro_log::PlotFormat::png).empty());
}

TEST(LogPlot, WritesAWellFormedPngAndSvgUnderAnyFileName) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::path(testing::TempDir()) / ("baro-log plots " + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The quotes, $(x), backslash, semicolon and spaces would each break a name that was pasted into
  // a shell command or a gnuplot string.
  const auto png = dir / "it's \"a\" plot $(x) \\ ;.png";
  // An older file is removed first, so the image checked below must come from this call.
  std::filesystem::remove(png);
  ASSERT_EQ(baro_log::plot(some_readings(true), png.string()), "");
  expect_png(slurp(png), 1000, 700);

  const auto svg = dir / "plot.svg";
  std::filesystem::remove(svg);
  ASSERT_EQ(baro_log::plot(some_readings(false), svg.string()), "");
  const std::string text = slurp(svg);
  // Searching backwards from position 0 can match nowhere but at the start, so this is a
  // starts-with test.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("<svg"), std::string::npos);
  EXPECT_NE(text.find("</svg>"), std::string::npos);
  EXPECT_NE(text.find("pressure (Pa)"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(LogPlot, RefusesWhatItCannotDraw) {
  const auto dir = std::filesystem::path(testing::TempDir());
  EXPECT_EQ(baro_log::plot({outcome(1, Status::corrupt)}, (dir / "none.png").string()),
            "no readings to plot");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.png"));
  EXPECT_NE(baro_log::plot(some_readings(true), (dir / "plot.jpg").string()), "");
  // A missing directory is an error for the caller to see, not something plot creates.
  EXPECT_NE(baro_log::plot(some_readings(true), (dir / "no such dir" / "p.png").string()), "");
}

// gnuplot exits with status 0 after a write that failed: the plot is taken only when the file
// holds a whole one. A full disk stands in as /dev/full (through a link named as a plot), and
// a stand-in gnuplot on the PATH writes what a full disk leaves.
class PlotOnAFullDisk : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::path(testing::TempDir()) / ("baro-log full " + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    // The value is copied because the pointer from getenv may not survive the setenv calls the
    // tests make.
    path_ = path != nullptr ? path : "";
  }
  void TearDown() override {
    // PATH belongs to the whole process, so without this later tests would look for gnuplot in the
    // removed directory.
    setenv("PATH", path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // A gnuplot that takes the script, writes `bytes` (printf's escapes) into its output file
  // (the argument after the script) and exits with `status`.
  void fake_gnuplot(const std::string& bytes, int status) {
    const auto program = dir_ / "bin" / "gnuplot";
    // Only the shell's own commands: the PATH holds nothing else.
    proc::spit(program, "#!/bin/sh\nwhile IFS= read -r line; do :; done\nprintf '" + bytes +
                            "' >\"$3\"\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The PATH is replaced, not extended, so an installed gnuplot cannot be picked up instead.
    setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(PlotOnAFullDisk, TheRealGnuplotWritingToAFullDeviceIsAFailure) {
  for (const char* name : {"full.png", "full.svg"}) {
    SCOPED_TRACE(name);
    const auto link = dir_ / name;
    // Writes to /dev/full fail with "no space left on device". The link supplies the .png or .svg
    // ending that selects the format. This test leaves PATH as it was, so it needs a real gnuplot.
    std::filesystem::create_symlink("/dev/full", link);
    const std::string error = baro_log::plot(some_readings(true), link.string());
    EXPECT_NE(error.find(link.string()), std::string::npos) << error;
  }
  // On the command line: the readings come out, the run says the plot was not written.
  const auto c = logtest::make_capture(3);
  // The link made in the loop is still in place, so the program meets the same full device.
  const proc::Result r = proc::run(BARO_LOG, {"--plot", (dir_ / "full.png").string()}, &c.text);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("readings: 3 (3 ok"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exit status 1: output not written"), std::string::npos) << r.err;
}

TEST_F(PlotOnAFullDisk, WhatAFullDiskLeavesIsNoPlot) {
  const std::string png_start = "\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR";
  const std::string png_end = "\\0\\0\\0\\0IEND\\256B`\\202";
  struct Case {
    const char* label;
    const char* file;
    std::string bytes;
    int status;
    const char* error;  // part of the message; empty: a plot
  };
  // The accepted PNG is just the start and end pieces joined, so signature and closing chunk are
  // what this check rests on. The accepted SVG has no XML declaration and ends in blank lines, so
  // neither may count against it. The last case has whole contents but status 1: a good file does
  // not excuse a failed gnuplot.
  const Case cases[] = {
      {"nothing written", "p.png", "", 0, "wrote nothing into"},
      {"a PNG cut short", "p.png", png_start + "\\0\\0\\3\\350", 0, "incompletely"},
      {"a PNG without its signature", "p.png", "PNG" + png_end, 0, "incompletely"},
      {"an SVG cut short", "p.svg", "<?xml version=\"1.0\"?>\\n<svg width=\"10\">\\n<g>", 0,
       "incompletely"},
      {"a whole PNG", "p.png", png_start + png_end, 0, ""},
      {"a whole SVG", "p.svg", "<svg width=\"10\">\\n</svg>\\n\\n", 0, ""},
      {"a whole PNG and a failure", "p.png", png_start + png_end, 1, "gnuplot failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_gnuplot(c.bytes, c.status);
    const auto out = dir_ / c.file;
    // An old file already stands at the output path, so its presence alone must not pass for a new
    // plot.
    proc::spit(out, "an earlier plot");
    const std::string error = baro_log::plot(some_readings(false), out.string());
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Without gnuplot the run is refused before it reads a byte, not at its end.
TEST_F(PlotOnAFullDisk, NoGnuplotIsSaidBeforeTheRun) {
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  const auto c = logtest::make_capture(2);
  const proc::Result r = proc::run(BARO_LOG, {"--plot", (dir_ / "p.png").string()}, &c.text);
  // Status 2 marks a refused command line, unlike the 1 for a plot that failed after the readings.
  // Output stays empty although two whole cycles wait on standard input.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "baro-log: --plot: no gnuplot on the PATH to draw " + (dir_ / "p.png").string() +
                       "; accepted: --plot with gnuplot installed (Debian: apt-get install "
                       "gnuplot)\n");
}

}  // namespace
