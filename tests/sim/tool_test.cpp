// What the tools share: the console stream written in whole lines, the version.
#include "sim/tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A console stream as the board writes it: lines ended by LF CR and by CR LF, and lines that
// run on into the next.
std::string stream(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += "nbyte:2\r\n108.250.\r\nretvalue readreg int ival:27898 retval:27898\n\r";
    s += "retvalue:6103808 6103808Temperatura " + std::to_string(i) + ", Pressure 69963";
  }
  return s;
}

TEST(ConsoleOut, UnpacedWritesWholeLinesInLargeBatches) {
  const std::string text = stream(50000);
  std::vector<std::string> batches;
  {
    sim::ConsoleOut out(false, [&](std::string_view b) { batches.emplace_back(b); });
    for (char c : text) out.put(static_cast<std::uint8_t>(c));
    out.flush();
  }
  std::string joined;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const std::string& b = batches[i];
    joined += b;
    if (i + 1 == batches.size()) break;  // the end of the run writes what is left
    ASSERT_GE(b.size(), sim::ConsoleOut::batch_bytes) << "batch " << i;
    ASSERT_LE(b.size(), sim::ConsoleOut::max_batch_bytes) << "batch " << i;
    // A batch ends with the whole line end, and the next one starts a line.
    ASSERT_TRUE(b.back() == '\r' || b.back() == '\n') << "batch " << i;
    const char next = batches[i + 1].front();
    ASSERT_FALSE(next == '\r' || next == '\n') << "batch " << i + 1;
  }
  EXPECT_EQ(joined, text);
  EXPECT_GE(batches.size(), 50000 / sim::ConsoleOut::max_batch_bytes);
  EXPECT_LE(batches.size(), 50000 / sim::ConsoleOut::batch_bytes + 1);
}

TEST(ConsoleOut, AStreamWithoutLineEndsIsCutAtTheLargestBatch) {
  std::vector<std::string> batches;
  sim::ConsoleOut out(false, [&](std::string_view b) { batches.emplace_back(b); });
  for (int i = 0; i < 10000; ++i) out.put('7');
  out.flush();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), sim::ConsoleOut::max_batch_bytes);
  EXPECT_EQ(batches[1].size(), sim::ConsoleOut::max_batch_bytes);
  EXPECT_EQ(batches[2].size(), 10000 - 2 * sim::ConsoleOut::max_batch_bytes);
}

TEST(ConsoleOut, PacedWritesEveryByteAsItComes) {
  std::vector<std::string> batches;
  sim::ConsoleOut out(true, [&](std::string_view b) { batches.emplace_back(b); });
  for (char c : std::string("ab\r\nc")) out.put(static_cast<std::uint8_t>(c));
  EXPECT_EQ(batches, (std::vector<std::string>{"a", "b", "\r", "\n", "c"}));
}

TEST(ToolVersion, NamesTheProgramAndTheProjectVersion) {
  const std::string line = sim::version_line("baro-sim");
  ASSERT_EQ(line.rfind("baro-sim ", 0), 0u) << line;
  const std::string version = line.substr(9);
  // major.minor.patch
  int dots = 0;
  for (char c : version) {
    if (c == '.') {
      ++dots;
    } else {
      EXPECT_TRUE(c >= '0' && c <= '9') << line;
    }
  }
  EXPECT_EQ(dots, 2) << line;
}

}  // namespace
