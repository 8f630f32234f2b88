// What the tools share: the console stream written in whole lines, the version, and the check
// that no output overwrites another file of the run.
#include "cli/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    cli::ConsoleOut out(false, [&](std::string_view b) { batches.emplace_back(b); });
    for (char c : text) out.put(static_cast<std::uint8_t>(c));
    out.flush();
  }
  std::string joined;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const std::string& b = batches[i];
    joined += b;
    if (i + 1 == batches.size()) break;  // the end of the run writes what is left
    ASSERT_GE(b.size(), cli::ConsoleOut::batch_bytes) << "batch " << i;
    ASSERT_LE(b.size(), cli::ConsoleOut::max_batch_bytes) << "batch " << i;
    // A batch ends with the whole line end, and the next one starts a line.
    ASSERT_TRUE(b.back() == '\r' || b.back() == '\n') << "batch " << i;
    const char next = batches[i + 1].front();
    ASSERT_FALSE(next == '\r' || next == '\n') << "batch " << i + 1;
  }
  EXPECT_EQ(joined, text);
  EXPECT_GE(batches.size(), 50000 / cli::ConsoleOut::max_batch_bytes);
  EXPECT_LE(batches.size(), 50000 / cli::ConsoleOut::batch_bytes + 1);
}

TEST(ConsoleOut, AStreamWithoutLineEndsIsCutAtTheLargestBatch) {
  std::vector<std::string> batches;
  cli::ConsoleOut out(false, [&](std::string_view b) { batches.emplace_back(b); });
  for (int i = 0; i < 10000; ++i) out.put('7');
  out.flush();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), cli::ConsoleOut::max_batch_bytes);
  EXPECT_EQ(batches[1].size(), cli::ConsoleOut::max_batch_bytes);
  EXPECT_EQ(batches[2].size(), 10000 - 2 * cli::ConsoleOut::max_batch_bytes);
}

TEST(ConsoleOut, PacedWritesEveryByteAsItComes) {
  std::vector<std::string> batches;
  cli::ConsoleOut out(true, [&](std::string_view b) { batches.emplace_back(b); });
  for (char c : std::string("ab\r\nc")) out.put(static_cast<std::uint8_t>(c));
  EXPECT_EQ(batches, (std::vector<std::string>{"a", "b", "\r", "\n", "c"}));
}

TEST(ToolVersion, NamesTheProgramAndTheProjectVersion) {
  const std::string line = cli::version_line("baro-sim");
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

// Two names are one file when device and inode both agree: the same inode number on another
// file system is another file.
TEST(SameFile, DeviceAndInodeBoth) {
  const auto on = [](dev_t device, ino_t inode) {
    cli::FileId id;
    id.device = device;
    id.inode = inode;
    id.exists = true;
    return id;
  };
  const auto fresh = [](const char* path) {
    cli::FileId id;
    id.new_path = path;
    return id;
  };
  struct Case {
    const char* label;
    cli::FileId a, b;
    bool same;
  };
  const Case cases[] = {
      {"one file", on(2049, 131), on(2049, 131), true},
      {"the same inode number on another device", on(2049, 131), on(45, 131), false},
      {"another inode on the same device", on(2049, 131), on(2049, 132), false},
      {"two new files of one name", fresh("/tmp/a.csv"), fresh("/tmp/a.csv"), true},
      {"two new files", fresh("/tmp/a.csv"), fresh("/tmp/b.csv"), false},
      {"a new file and one that exists", fresh("/tmp/a.csv"), on(2049, 131), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cli::same_file(c.a, c.b), c.same);
    EXPECT_EQ(cli::same_file(c.b, c.a), c.same);
  }
}

// Files of a run, by name: the same file reached through a hard link, a symbolic link, a
// path with other steps, or the same new name given twice, is refused; devices where writers
// lose nothing (/dev/null) are not.
TEST(OutputClash, NamesTheOutputAndTheFileItWouldDestroy) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::TempDir()) / ("clash-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path input = dir / "air.csv", hard = dir / "hard.csv", soft = dir / "soft.csv";
  std::ofstream(input) << "time_s,temperature_c,pressure_pa\n0,20,100000\n";
  fs::create_hard_link(input, hard);
  fs::create_symlink(input, soft);
  const std::string other = (dir / "other.jsonl").string();
  const std::string roundabout = (dir / "sub" / ".." / "new.jsonl").string();
  fs::create_directories(dir / "sub");
  const cli::RunFile air{"", "the --world file", input.string(), -1, false};
  const auto out = [](const std::string& path) {
    return cli::RunFile{"--events: the event log", "the event log", path, -1, true};
  };
  const auto plot = [](const std::string& path) {
    return cli::RunFile{"--plot: the plot", "the plot", path, -1, true};
  };
  struct Case {
    const char* label;
    std::vector<cli::RunFile> files;
    std::string error;  // empty: no clash
  };
  const std::string accepted = "; accepted: an output that is no other file of the run";
  const std::vector<Case> cases = {
      {"another file", {air, out(other)}, ""},
      {"the input itself",
       {air, out(input.string())},
       "--events: the event log '" + input.string() + "' is the --world file" + accepted},
      {"a hard link", {air, out(hard.string())}, "is the --world file"},
      {"a symbolic link", {out(soft.string()), air}, "is the --world file"},
      {"two outputs, one new name",
       {air, out(roundabout), plot((dir / "new.jsonl").string())},
       "--events: the event log '" + roundabout + "' is the plot" + accepted},
      {"two inputs of one file", {air, {"", "the image", hard.string(), -1, false}}, ""},
      {"the null device twice", {out("/dev/null"), plot("/dev/null")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = cli::output_clash(c.files);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // An inherited descriptor: standard output appended to the input.
  const int fd = open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(cli::output_clash({{"the console stream on", "standard output", "-", fd, true}, air}),
            "the console stream on standard output is the --world file" + accepted);
  close(fd);
  fs::remove_all(dir);
}

}  // namespace
