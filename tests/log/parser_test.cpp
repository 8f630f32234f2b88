// The console parser on clean captures, on captures with the faults of a serial link, and
// on noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "log_fixture.h"
#include "process.h"

namespace {

using baro_log::Row;
using baro_log::Status;
using logtest::Capture;
using logtest::make_capture;
using logtest::parse;

// Six cycles leave whole ones on both sides of the damaged pair (indexes 2 and 3), so the tests
// also see whether the parser recovers after a fault.
constexpr int kCycles = 6;

// Serves as failure text and as the value compared between two parses: cycle, status, both numbers
// and offset count, while the receive time is left out and may differ unnoticed.
std::string describe(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) {
    s += std::to_string(r.cycle) + ":" + std::string(baro_log::status_name(r.status)) + ":" +
         std::to_string(r.temperature) + "/" + std::to_string(r.pressure) + "@" +
         std::to_string(r.offset) + " ";
  }
  return s;
}

// Every cycle of the capture is one row, in order; the cycles in `damaged` are corrupt, the
// others carry their true reading with `status`.
void expect_rows(const std::vector<Row>& rows, const Capture& c, std::vector<int> damaged = {},
                 Status status = Status::ok) {
  // ASSERT returns from this helper only, so the calling test goes on. It has to come first,
  // because the loop indexes c.readings by row.
  ASSERT_EQ(rows.size(), c.readings.size()) << describe(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("cycle index " + std::to_string(i) + ": " + describe(rows));
    // Row cycles count from 1, but the indexes in damaged and in the Capture vectors count from 0:
    // damaged index 2 is the row with cycle 3.
    EXPECT_EQ(rows[i].cycle, i + 1);
    if (std::find(damaged.begin(), damaged.end(), static_cast<int>(i)) != damaged.end()) {
      // Only the status of a damaged row is checked; its numbers may be anything.
      EXPECT_EQ(rows[i].status, Status::corrupt);
      continue;
    }
    EXPECT_EQ(rows[i].status, status);
    EXPECT_EQ(rows[i].temperature, c.readings[i].temperature);
    EXPECT_EQ(rows[i].pressure, c.readings[i].pressure);
  }
}

TEST(LogParser, CleanCaptureGivesOneCheckedRowPerCycle) {
  const Capture c = make_capture(kCycles);
  const auto parsed = parse(c.text);
  expect_rows(parsed.rows, c);
  EXPECT_TRUE(parsed.problems.empty());
  // A row's offset is the byte where its result line starts, counted from the start of the input,
  // not from the start of its cycle.
  for (int i = 0; i < kCycles; ++i) EXPECT_EQ(parsed.rows[i].offset, c.result_at[i]);
  for (const Row& r : parsed.rows) EXPECT_FALSE(r.time_s.has_value());
}

TEST(LogParser, ResultLinesMustMatchTheTracedCalibration) {
  // Result lines computed under another calibration than the one the block reports.
  sim::Calibration other = sim::datasheet_calibration;
  other.ac1 = 7000;
  Capture c = make_capture(3, other, false);
  // Prepending the block shifts the text, so the offsets held in c no longer fit it; only the text
  // and the row count are used from here on.
  c.text = expected::calibration_block(sim::datasheet_calibration) + c.text;
  const auto parsed = parse(c.text);
  ASSERT_EQ(parsed.rows.size(), 3u);
  for (const Row& r : parsed.rows) EXPECT_EQ(r.status, Status::corrupt);
  // One problem for each refused line: three cycles, three corrupt rows, three problems.
  EXPECT_EQ(parsed.problems.size(), 3u);
}

TEST(LogParser, EverySplitOfACycleGivesTheSameRows) {
  const Capture c = make_capture(4);
  const auto whole = parse(c.text);
  // The cuts run from one byte before cycle 1 to one byte into cycle 2, so both cycle borders and
  // each byte position between them are split once.
  for (std::size_t cut = c.cycle_at[1] - 1; cut <= c.cycle_at[2] + 1; ++cut) {
    const auto parsed = logtest::parse_cut(c.text, {cut});
    ASSERT_EQ(describe(parsed.rows), describe(whole.rows)) << "cut at " << cut;
    ASSERT_TRUE(parsed.problems.empty()) << "cut at " << cut;
  }
  // Cuts lie between bytes, so there is one fewer than there are bytes: a text of 4 bytes is cut
  // at 1, 2 and 3 and arrives as four chunks of one byte.
  std::vector<std::size_t> every_byte(c.text.size() - 1);
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i + 1;
  EXPECT_EQ(describe(logtest::parse_cut(c.text, every_byte).rows), describe(whole.rows));
}

// ---- faults of a serial link ------------------------------------------------------------

std::size_t find_in_cycle(const Capture& c, int cycle, std::string_view what) {
  const std::size_t at = c.text.find(what, c.cycle_at[cycle]);
  EXPECT_NE(at, std::string::npos) << what;
  return at;
}

// Keeps the length of the text, so offsets taken from the clean capture still fit the result. A 4
// becomes 5 and a 9 becomes 8, so the byte is still a digit and the line keeps its form: only the
// value is wrong.
std::string change_digit(std::string text, std::size_t at) {
  // The faults reach their digit by adding a fixed count to a keyword's position. This check shows
  // when such a count no longer lands on a digit.
  EXPECT_TRUE(text[at] >= '0' && text[at] <= '9') << "not a digit at " << at;
  text[at] = text[at] == '9' ? '8' : static_cast<char>(text[at] + 1);
  return text;
}

std::string drop(std::string text, std::size_t at, std::size_t n) { return text.erase(at, n); }

// The copy goes in front of the original, so everything from at onward moves by n bytes.
std::string duplicate(std::string text, std::size_t at, std::size_t n) {
  return text.insert(at, text.substr(at, n));
}

// One way to damage a capture and what the parser must make of it. The cycles not listed in
// corrupt must still come out ok with their true readings, so an entry with an empty list claims
// that the fault harms no reading.
struct LinkFault {
  const char* name;
  // Gets the clean capture and returns a damaged copy of its text. The offsets in the capture are
  // those before the damage, so a position has to be worked out on c.text, not on the changed
  // copy.
  std::function<std::string(const Capture&)> damage;
  std::vector<int> corrupt;  // the cycles whose rows must be corrupt
  bool named = true;         // a problem is reported (not before the reader has synced)
};

// Counted from 0. Some faults also use the start of cycle k + 1 or damage that cycle, so a capture
// given to the fault table needs at least four cycles.
const int k = 2;  // the damaged cycle

// The fixed counts step over known text. "Pressure " is 9 bytes, so + 10 is the second character
// of the value; "Temperatura " is 12, so + 13 is the second character there, which is a digit even
// when the first is a minus sign; "nbyte:2" with its line ending is 9, so + 9 is the first digit
// of the trace byte.
const LinkFault kLinkFaults[] = {
    {"digit changed in the result's pressure",
     [](const Capture& c) { return change_digit(c.text, find_in_cycle(c, k, "Pressure ") + 10); },
     {k}},
    {"digit changed in the result's temperature",
     [](const Capture& c) { return change_digit(c.text, c.result_at[k] + 13); },
     {k}},
    {"digit changed in a temperature trace byte",
     [](const Capture& c) { return change_digit(c.text, c.cycle_at[k] + 9); },
     {k}},
    {"digit changed in the pressure word's value",
     [](const Capture& c) { return change_digit(c.text, find_in_cycle(c, k, "retvalue:") + 9); },
     {k}},
    {"digit changed in the register pair's second value",
     [](const Capture& c) { return change_digit(c.text, find_in_cycle(c, k, " retval:") + 8); },
     {k}},
    {"line ending dropped inside the pressure trace",
     [](const Capture& c) { return drop(c.text, find_in_cycle(c, k, "nbyte:3") + 7, 2); },
     {k}},
    {"last digit of the result dropped",
     [](const Capture& c) { return drop(c.text, c.cycle_at[k + 1] - 1, 1); },
     {k}},
    {"bytes dropped from the result into the next cycle's trace",
     [](const Capture& c) {
       const std::size_t from = find_in_cycle(c, k, "Pressure ");
       // The gap ends 12 bytes into the next cycle, so one fault damages two cycles. Both must
       // still give a row, or the later cycles would be numbered wrongly.
       return drop(c.text, from, c.cycle_at[k + 1] + 12 - from);
     },
     {k, k + 1}},
    {"result keyword garbled",
     [](const Capture& c) {
       std::string t = c.text;
       // Index 3 is the p of Temperatura. The line can no longer be known by its keyword, yet the
       // cycle must still give a row, marked corrupt.
       t[c.result_at[k] + 3] = 'x';
       return t;
     },
     {k}},
    {"byte duplicated in the result line",
     [](const Capture& c) { return duplicate(c.text, find_in_cycle(c, k, "Pressure"), 1); },
     {k}},
    {"line ending duplicated: an empty line harms no reading",
     [](const Capture& c) { return duplicate(c.text, find_in_cycle(c, k, "\r\n"), 2); },
     {},
     false},
    {"half of a line ending dropped: harms no reading",
     [](const Capture& c) { return drop(c.text, find_in_cycle(c, k, "\n\r"), 1); },
     {},
     false},
    {"CR inserted after the result line",
     [](const Capture& c) { return std::string(c.text).insert(c.cycle_at[k + 1], "\r"); },
     {k}},
    {"line ending inserted after the pressure trace's value",
     [](const Capture& c) { return std::string(c.text).insert(c.result_at[k], "\n"); },
     {k}},
    {"a whole trace line duplicated",
     [](const Capture& c) {
       const std::size_t from = find_in_cycle(c, k, "nbyte:3");
       // The length runs up to and including the LF, so the copy is a complete line of its own and
       // the trace has one line too many.
       return duplicate(c.text, from, c.text.find('\n', from) + 1 - from);
     },
     {k}},
    {"noise between two cycles",
     [](const Capture& c) { return std::string(c.text).insert(c.cycle_at[k + 1], "\x13~"); },
     {k}},
    {"noise line between the calibration and the first cycle",
     [](const Capture& c) { return std::string(c.text).insert(c.cycle_at[0], "#!\r\n"); },
     {}},
    {"digit changed in a calibration report",
     [](const Capture& c) { return change_digit(c.text, c.text.find("AC3: ") + 6); },
     {}},
    {"digit changed in a calibration trace byte",
     [](const Capture& c) { return change_digit(c.text, c.text.find("nbyte:2") + 9); },
     {}},
    {"calibration heading garbled",
     [](const Capture& c) {
       std::string t = c.text;
       // The rows must still be ok and not merely unverified, so the calibration has to be taken
       // from the block even when its heading is unreadable.
       t[2] = '#';
       return t;
     },
     {},
     false},
};

void expect_link_faults_caught(const Capture& c) {
  for (const LinkFault& fault : kLinkFaults) {
    SCOPED_TRACE(fault.name);
    // Each fault is applied to the clean capture by itself; faults do not add up.
    const auto parsed = parse(fault.damage(c));
    expect_rows(parsed.rows, c, fault.corrupt);
    // Checks both directions: a named fault must report at least one problem, the others must
    // report none. The number of problems is left open.
    EXPECT_EQ(parsed.problems.empty(), !fault.named);
  }
}

TEST(LogParser, LinkFaultsMarkOnlyTheDamagedReadings) {
  expect_link_faults_caught(make_capture(kCycles));
}

// Captures as people make them: through a terminal that turns CR into LF, with the CRs
// deleted, or rewritten by an editor. Every reading stays; a changed digit is still caught.
TEST(LogParser, AnyMixOfLineEndsIsAccepted) {
  const Capture c = make_capture(kCycles);
  // Works on a copy and returns it, so each case starts from the same clean text.
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text. Without that step, turning CR into CR CR would
    // find its own output again and never end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The stream holds both CR LF and LF CR, so the cases differ in more than length. In the last
  // one CR LF becomes CR CR LF LF, which puts empty lines between the real ones.
  const Case cases[] = {
      {"CR turned into LF", replace_all(c.text, "\r", "\n")},
      {"CR deleted", replace_all(c.text, "\r", "")},
      {"LF deleted", replace_all(c.text, "\n", "")},
      {"LF CR rewritten as CR LF", replace_all(c.text, "\n\r", "\r\n")},
      {"every line end doubled", replace_all(replace_all(c.text, "\r", "\r\r"), "\n", "\n\n")},
  };
  for (const Case& e : cases) {
    SCOPED_TRACE(e.name);
    // Makes sure the rewrite changed something; otherwise the case would only repeat the clean
    // capture.
    ASSERT_NE(e.text, c.text);
    const auto parsed = parse(e.text);
    expect_rows(parsed.rows, c);
    EXPECT_TRUE(parsed.problems.empty()) << parsed.problems[0].what;
    // The same capture with one digit of a result changed.
    const std::size_t at =
        e.text.find("Pressure ", e.text.find("Temperatura ", c.result_at[k] / 2));
    // The rewrite may have changed the length of the text, so the offsets in c do not fit it. Half
    // of a known offset is only a place to start searching, and it does not matter which cycle is
    // hit, because the corrupt rows are counted and not named.
    const auto damaged = parse(change_digit(e.text, at + 10));
    ASSERT_EQ(damaged.rows.size(), c.readings.size());
    int corrupt = 0;
    // The comparison adds 1 for a corrupt row and 0 for another.
    for (const Row& r : damaged.rows) corrupt += r.status == Status::corrupt;
    EXPECT_EQ(corrupt, 1) << describe(damaged.rows);
  }
}

#ifdef BARO_SIM
TEST(LogParser, LinkFaultsOnTheHostBoardStream) {
  const auto sim = proc::run(BARO_SIM, {"--seconds", "5.5", "--temperature", "-5.2"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  const Capture c = logtest::capture_of(sim.out);
  // The fault table damages cycle indexes 2 and 3, so fewer than four readings would put its
  // offsets out of range. ASSERT stops the test before that.
  ASSERT_GE(c.readings.size(), 4u);
  const auto clean = parse(c.text);
  expect_rows(clean.rows, c);
  EXPECT_TRUE(clean.problems.empty());
  // Readings are in tenths of a degree: -5.2 is given as -52. The minus sign also tries the
  // temperature fault on a negative value, where byte 12 of the line is the sign and byte 13 the
  // digit 5.
  EXPECT_EQ(c.readings[0].temperature, -52);
  expect_link_faults_caught(c);
}
#endif

TEST(LogParser, ProblemNamesTheOffsetOfTheDamagedLine) {
  const Capture c = make_capture(kCycles);
  const auto parsed = parse(change_digit(c.text, find_in_cycle(c, k, "Pressure ") + 10));
  ASSERT_EQ(parsed.problems.size(), 1u);
  // The problem points at the start of the result line, not at the digit that was changed, and
  // agrees with the offset of the corrupt row.
  EXPECT_EQ(parsed.problems[0].offset, c.result_at[k]);
  EXPECT_EQ(parsed.rows[k].offset, c.result_at[k]);
}

TEST(LogParser, CalibrationWordWithTwoDamagedCopiesLeavesReadingsUnverified) {
  const Capture c = make_capture(kCycles);
  // The report comes after its trace in the block, so this offset also serves as the point to
  // search back from.
  const std::size_t report = c.text.find("AC3: ");
  // AC3's trace byte and its report both damaged: only two copies of four agree.
  std::string text = change_digit(c.text, report + 6);
  // Searching back from the report finds the nearest trace before it, which is AC3's own. Looking
  // it up in c.text is sound because change_digit keeps the length, so positions are the same in
  // both texts.
  text = change_digit(text, c.text.rfind("nbyte:2", report) + 9);
  const auto parsed = parse(text);
  // The readings are still given with their true values, only without the check. With one copy
  // damaged, as in the fault table, the rows stay ok.
  expect_rows(parsed.rows, c, {}, Status::unverified);
}

TEST(LogParser, StartInTheMiddleOfATraceSyncsAtTheNextCycle) {
  const Capture c = make_capture(kCycles);
  // The starts lie early in the traces of cycle 1, further on in that cycle, and inside the
  // keyword of its result line.
  for (std::size_t start : {c.cycle_at[1] + 12, c.cycle_at[1] + 40, c.result_at[1] + 4}) {
    SCOPED_TRACE("start at " + std::to_string(start));
    const auto parsed = parse(std::string_view(c.text).substr(start));
    // Cycle 0 is cut off and cycle 1 is incomplete, so neither gives a row: 6 - 2 = 4 rows, and
    // row i belongs to reading i + 2.
    ASSERT_EQ(parsed.rows.size(), static_cast<std::size_t>(kCycles - 2)) << describe(parsed.rows);
    for (std::size_t i = 0; i < parsed.rows.size(); ++i) {
      // The calibration block was cut off with the start, so there is nothing to check the
      // readings against.
      EXPECT_EQ(parsed.rows[i].status, Status::unverified);
      EXPECT_EQ(parsed.rows[i].pressure, c.readings[i + 2].pressure);
    }
    // The message is only evaluated when the check fails, and then the list has a first element.
    EXPECT_TRUE(parsed.problems.empty()) << parsed.problems[0].what;
  }
}

TEST(LogParser, StartInsideTheCalibrationBlockLeavesReadingsUnverified) {
  const Capture c = make_capture(3);
  // The start lies 20 bytes before the AC4 report, so the words ahead of it are lost while the
  // three cycles are whole.
  const auto parsed = parse(std::string_view(c.text).substr(c.text.find("AC4: ") - 20));
  expect_rows(parsed.rows, c, {}, Status::unverified);
}

TEST(LogParser, SensorErrorCyclesAreReportedAndTheNextCycleIsChecked) {
  const Capture c = make_capture(3);
  // The pressure read of the middle cycle failed: its bytes traced as zeros.
  std::string text = c.text.substr(0, c.cycle_at[1]) + expected::traces(logtest::ut_of(1), 0) +
                     expected::sensor_error + c.text.substr(c.cycle_at[2]);
  const auto parsed = parse(text);
  ASSERT_EQ(parsed.rows.size(), 3u);
  EXPECT_EQ(parsed.rows[0].status, Status::ok);
  // A failed read is not damage: the cycle keeps its place in the count with a status of its own.
  // The row after it is ok, so the calibration must outlive the failure.
  EXPECT_EQ(parsed.rows[1].status, Status::sensor_error);
  EXPECT_EQ(parsed.rows[2].status, Status::ok);
  EXPECT_EQ(parsed.rows[2].pressure, c.readings[2].pressure);
}

TEST(LogParser, IncompleteCalibrationIsReadAgainUntilComplete) {
  sim::Calibration partial = sim::datasheet_calibration;
  partial.ac2 = 0;  // its read failed and traced zeros
  const std::string retry = expected::calibration_block(partial) + expected::sensor_error;
  const Capture c = make_capture(2);
  // Three incomplete blocks come first, the last two each followed by an error line, and then the
  // complete block that opens c.text.
  const std::string text = expected::calibration_block(partial) + retry + retry + c.text;
  const auto parsed = parse(text);
  // The first incomplete block has no error line and gives no row: two sensor errors and two
  // readings make four.
  ASSERT_EQ(parsed.rows.size(), 4u) << describe(parsed.rows);
  EXPECT_EQ(parsed.rows[0].status, Status::sensor_error);
  EXPECT_EQ(parsed.rows[1].status, Status::sensor_error);
  // An ok row needs the complete calibration, so the last block must replace the words read before
  // it, including the zero ac2.
  EXPECT_EQ(parsed.rows[2].status, Status::ok);
  EXPECT_EQ(parsed.rows[3].status, Status::ok);
  // A word traced as zeros is consistent in itself and must not be reported as a problem.
  EXPECT_TRUE(parsed.problems.empty());
}

TEST(LogParser, EndOfInput) {
  Capture c = make_capture(3);
  c.text += "\n";  // as an editor saves a file
  struct Case {
    const char* name;
    std::size_t end;
    std::size_t rows;
    bool problem;
  };
  // With the added LF, size() - 1 is the end of the stream itself, whose last line has no line
  // ending. size() - 4 also removes the last three pressure digits: what is left still looks like
  // a number, but must give a problem and no row.
  const Case cases[] = {
      {"after a whole result line", c.text.size() - 1, 3, false},
      {"after a line end added to the whole result line", c.text.size(), 3, false},
      {"inside the result's pressure", c.text.size() - 4, 2, true},
      {"inside the last cycle's traces", c.cycle_at[2] + 30, 2, true},
      {"before the last cycle", c.cycle_at[2], 2, false},
  };
  for (const Case& e : cases) {
    SCOPED_TRACE(e.name);
    const auto parsed = parse(std::string_view(c.text).substr(0, e.end));
    ASSERT_EQ(parsed.rows.size(), e.rows) << describe(parsed.rows);
    for (const Row& r : parsed.rows) EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(parsed.problems.size(), e.problem ? 1u : 0u);
  }
}

// Wherever a capture stops, even inside a trace value or a result, it was cut: no line is
// counted as damaged, and every reading before the cut is kept.
TEST(LogParser, ACutAnywhereIsNotDamage) {
  const Capture c = make_capture(4);
  for (std::size_t end = 1; end <= c.text.size(); ++end) {
    const auto parsed = parse(std::string_view(c.text).substr(0, end));
    std::size_t whole = 0;  // the cycles whose result line is whole before the cut
    // A cycle counts as whole once the cut reaches the start of the next one, or the end of the
    // text for the last: with end equal to cycle_at[2], whole becomes 2.
    while (whole < c.result_at.size() &&
           (whole + 1 < c.cycle_at.size() ? c.cycle_at[whole + 1] : c.text.size()) <= end) {
      ++whole;
    }
    // Only a lower bound. Rows beyond it are not refused here, but the next check holds them to ok
    // as well.
    ASSERT_GE(parsed.rows.size(), whole) << "cut at " << end << ": " << describe(parsed.rows);
    for (const Row& r : parsed.rows) ASSERT_EQ(r.status, Status::ok) << "cut at " << end;
    for (const auto& p : parsed.problems) {
      // A cut may be reported as a problem, as long as the problem is not flagged as corrupt.
      ASSERT_FALSE(p.corrupt) << "cut at " << end << ": " << p.what;
    }
  }
}

TEST(LogParser, QuietLinkEndsTheResultLineAndRowsCarryTheirReceiveTime) {
  const Capture c = make_capture(3);
  baro_log::Parser parser;
  std::vector<Row> rows;
  for (int i = 0; i < 3; ++i) {
    // The first chunk starts at 0 and so brings the calibration block along; without it the rows
    // would be unverified.
    const std::size_t from = i == 0 ? 0 : c.cycle_at[i];
    const std::size_t end = i + 1 < 3 ? c.cycle_at[i + 1] : c.text.size();
    // Gives 1.5, 2.54 and 3.58 s, a different time for each chunk, so a row dated by the wrong
    // chunk would show.
    const double t = 1.5 + 1.04 * i;
    parser.feed(std::string_view(c.text).substr(from, end - from), t);
    EXPECT_TRUE(parser.take_rows().empty()) << "the result line may still go on";
    // The chunk ends on the last pressure digit, with no line ending behind it. Only the quiet
    // link tells the parser that no further digit follows, so idle() must come before the row can
    // be taken.
    parser.idle();
    auto got = parser.take_rows();
    ASSERT_EQ(got.size(), 1u) << "cycle " << i;
    EXPECT_EQ(got[0].status, Status::ok);
    EXPECT_EQ(got[0].pressure, c.readings[i].pressure);
    ASSERT_TRUE(got[0].time_s.has_value());
    EXPECT_DOUBLE_EQ(*got[0].time_s, t);
  }
  parser.finish();
  // The rows were already handed over by take_rows(), and finish() must not give the last one a
  // second time.
  EXPECT_TRUE(parser.take_rows().empty());
  EXPECT_TRUE(parser.take_problems().empty());
}

TEST(LogParser, PauseInsideALineChangesNothing) {
  const Capture c = make_capture(4);
  const auto whole = parse(c.text);
  // Anywhere in a cycle up to the result's pressure digits, and after them.
  const std::size_t digits = c.text.find("Pressure ", c.result_at[1]) + 9;
  std::vector<std::size_t> cuts;
  for (std::size_t cut = c.cycle_at[1]; cut <= digits; ++cut) cuts.push_back(cut);
  // This cut lies right behind the last pressure digit. Cuts between two pressure digits are not
  // tried, so the test says nothing about a pause there.
  cuts.push_back(c.cycle_at[2]);
  for (std::size_t cut : cuts) {
    // A new parser for each cut, since offsets, calibration and cycle count carry over from one
    // feed to the next.
    baro_log::Parser parser;
    parser.feed(std::string_view(c.text).substr(0, cut));
    parser.idle();
    parser.feed(std::string_view(c.text).substr(cut));
    parser.finish();
    ASSERT_EQ(describe(parser.take_rows()), describe(whole.rows)) << "pause at " << cut;
    ASSERT_TRUE(parser.take_problems().empty()) << "pause at " << cut;
  }
}

// ---- noise --------------------------------------------------------------------------------

// Bytes that look like the stream: its characters and pieces of its lines.
std::string noise(std::mt19937& rng, std::size_t n) {
  static const std::string_view pieces[] = {"nbyte:2\r\n",
                                            "nbyte:3\r\n",
                                            "1.152.\r\n",
                                            "retvalue readreg int ival:",
                                            " retval:",
                                            "\n\r",
                                            "retvalue:",
                                            "Temperatura ",
                                            ", Pressure ",
                                            "Sensor error\r\n",
                                            "Reading Calibration Data\r\n",
                                            "AC1: ",
                                            "MD: ",
                                            "\r\n",
                                            "-",
                                            "0",
                                            "255."};
  std::string s;
  while (s.size() < n) {
    // One round in four adds a piece of a line, one adds a byte of any value, NUL included, and
    // two add a digit, so numbers often grow next to real keywords.
    const unsigned pick = rng() % 4;
    if (pick == 0) {
      s += pieces[rng() % std::size(pieces)];
    } else if (pick == 1) {
      s += static_cast<char>(rng() % 256);
    } else {
      s += static_cast<char>('0' + rng() % 10);
    }
  }
  return s;
}

TEST(LogParserFuzz, NoiseNeverGivesAReading) {
  // The seed is fixed and the output of mt19937 is set by the standard, so a failing run can be
  // repeated.
  std::mt19937 rng(20261215);
  for (int run = 0; run < 200; ++run) {
    baro_log::Parser parser;
    for (int chunk = 0; chunk < 20; ++chunk) {
      parser.feed(noise(rng, rng() % 200));
      // After about one chunk in five the link goes quiet, so half-built lines also meet idle().
      if (rng() % 5 == 0) parser.idle();
    }
    parser.finish();
    // Rows may come, since the noise holds complete error lines, but none may carry a reading, not
    // even an unverified one.
    for (const Row& r : parser.take_rows()) EXPECT_FALSE(r.has_reading()) << describe({r});
  }
}

TEST(LogParserFuzz, RandomDamageNeverGivesAWrongCheckedReading) {
  const Capture c = make_capture(12);
  std::mt19937 rng(4242);
  for (int run = 0; run < 300; ++run) {
    std::string text = c.text;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Four edits remove at most 48 bytes, far less than twelve cycles hold, so the size is never
      // 0 here.
      const std::size_t at = rng() % text.size();
      // Near the end of the text, erase and substr stop at the last byte, so at + n may go beyond
      // it.
      const std::size_t n = 1 + rng() % 12;
      switch (rng() % 4) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          text.erase(at, n);
          break;
        case 2:
          text.insert(at, text.substr(at, n));
          break;
        default:
          text.insert(at, noise(rng, n));
          break;
      }
    }
    std::vector<std::size_t> cuts;
    // Ascending cuts: the first at 0 to 49, the others 1 to 300 bytes apart, so the damage also
    // meets chunk borders.
    for (std::size_t at = rng() % 50; at < text.size(); at += 1 + rng() % 300) cuts.push_back(at);
    const auto parsed = logtest::parse_cut(text, cuts);
    // The ok rows are true readings, in order: a subsequence of the capture's readings.
    std::size_t next = 0;
    for (const Row& r : parsed.rows) {
      // Corrupt and unverified rows make no claim to be right, so only ok rows are compared.
      if (r.status != Status::ok) continue;
      // next only moves forward. With readings A B C D and ok rows A C, it matches A, skips B and
      // matches C. A wrong value, or one out of order, runs it to the end and fails the ASSERT
      // below.
      while (next < c.readings.size() && (c.readings[next].temperature != r.temperature ||
                                          c.readings[next].pressure != r.pressure)) {
        ++next;
      }
      ASSERT_LT(next, c.readings.size()) << "run " << run << ": unchecked " << describe({r});
      // Uses up the matched reading, so an ok row given twice needs a second equal reading later
      // in the capture.
      ++next;
    }
  }
}

}  // namespace
