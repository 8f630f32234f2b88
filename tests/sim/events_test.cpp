/*
 * Checks the event log from the bottom up: string escaping, then whole records with their
 * timestamps, then the splitting of a console byte stream into records. The log tests write to a
 * temporary file through an inner scope, so the log is destroyed before the file is read back and
 * compared line by line.
 */
#include "sim/events.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim_test_util.h"

namespace sim {
namespace {

TEST(JsonString, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", R"("")"},
      {"Temperatura 215, Pressure 101325", R"("Temperatura 215, Pressure 101325")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\r\n\t", R"("\u000d\u000a\u0009")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x1f\x7f\x80\xff", R"("\u001f\u007f\u0080\u00ff")"},
      {"~ /", R"("~ /")"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json);
}

TEST(EventLog, LinesWithDeviceTime) {
  test::TempFile file("events_test.jsonl");
  std::string error;
  {
    auto log = EventLog::open(file.path(), error);
    ASSERT_TRUE(log) << error;
    log->console_line(1'034'123'000, "AC1: \"408\"");
    log->record(0, "summary", "");
    // The last argument is ready-made JSON members, spliced in after a comma; the empty one above
    // must leave no comma behind.
    log->record(12 * ns_per_s + 5, "exception", R"("number":15)");
    EXPECT_TRUE(log->flush());
  }
  EXPECT_EQ(file.lines(),
            (std::vector<std::string>{R"({"t":1.034123000,"type":"console","text":"AC1: \"408\""})",
                                      R"({"t":0.000000000,"type":"summary"})",
                                      R"({"t":12.000000005,"type":"exception","number":15})"}));
}

TEST(EventLog, OpenFailureSaysWhy) {
  std::string error;
  EXPECT_EQ(EventLog::open(testing::TempDir() + "no-such-dir/x.jsonl", error), nullptr);
  EXPECT_NE(error.find("no-such-dir/x.jsonl"), std::string::npos) << error;
}

// Console bytes fed one at a time, each at its own time: a line's event carries the time of
// the byte that ended it.
TEST(ConsoleLines, SplitsAtCrOrLfButNotInsideAPair) {
  test::TempFile file("console_test.jsonl");
  std::string error;
  {
    auto log = EventLog::open(file.path(), error);
    ASSERT_TRUE(log) << error;
    ConsoleLines lines(log.get());
    // Either order of CR and LF counts as one end, but a repeated character ends a second, empty
    // line: in "a\n\nb" the LFs at 71 and 72 give "a" and "".
    const std::string stream =
        "nbyte:2\r\n1.152.\r\nretvalue readreg int ival:408 retval:408\n\rAC1: 408\r\n"
        "a\n\nb\r\rc\n\r\n\rretvalue:258 258Temperatura -52, Pressure 1";
    Nanos t = 0;
    for (const char c : stream) lines.feed(++t, static_cast<std::uint8_t>(c));
    // The unterminated tail has no ending byte, so it takes the flush's time, 1000.
    lines.flush(1000);
    lines.flush(1001);  // nothing left
  }
  auto event = [](Nanos t, const char* text) {
    return event_line(t, "console", "\"text\":" + json_string(text));
  };
  EXPECT_EQ(file.lines(),
            (std::vector<std::string>{event(8, "nbyte:2"), event(16, "1.152."),
                                      event(58, "retvalue readreg int ival:408 retval:408"),
                                      event(68, "AC1: 408"), event(71, "a"), event(72, ""),
                                      event(74, "b"), event(75, ""), event(77, "c"), event(79, ""),
                                      event(1000, "retvalue:258 258Temperatura -52, Pressure 1")}));
}

}  // namespace
}  // namespace sim
