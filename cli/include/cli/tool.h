// What every command-line tool of the project shares: its version, safe standard streams, the
// check that no output overwrites another file of the run, and a console stream written in
// whole lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// "baro-emu 0.1.0": the program and the project's version, for --version.
std::string version_line(std::string_view program);

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so that no file the
// tool opens later takes the place of a standard stream. Call first thing in main.
void guard_standard_streams();
// Whether standard output was closed when the tool started (and so is /dev/null now): output
// meant for it was not written, which ends the run with status 1 like any failed write.
bool standard_output_closed();

// A file that a run reads or writes, for the check below.
struct RunFile {
  std::string option;  // how a message names it as an output: "--events: the event log"
  std::string noun;    // and as the other file: "the input", "the --world file"
  std::string path;    // by name; "-" for the open descriptor fd (a standard stream)
  int fd = -1;
  bool output = false;
};

// What makes a file the same file: its device and its inode. A name that does not exist yet
// is known by its full path instead (two outputs given the same new name).
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool exists = false;
  bool character_device = false;  // a terminal or /dev/null: several writers lose nothing
  std::string new_path;           // when it does not exist
};
FileId file_id(const RunFile& file);
bool same_file(const FileId& a, const FileId& b);

// One line for the first output that is the same file as another file of the run (an input
// or another output, through a hard link, a symbolic link or an inherited descriptor), which
// writing it would destroy; empty when there is none. Call before any output is opened.
std::string output_clash(const std::vector<RunFile>& files);

// The console stream on standard output. Paced, every byte goes out as it comes; otherwise
// bytes are gathered and written in batches that end at the end of a line, so that a reader
// on a pipe never sees a line split by a write (only a stream without line ends for 4 KiB
// is cut elsewhere).
class ConsoleOut {
 public:
  // Where a batch goes; by default standard output, flushed.
  using Sink = std::function<void(std::string_view batch)>;
  explicit ConsoleOut(bool paced, Sink sink = {});
  ConsoleOut(const ConsoleOut&) = delete;
  ConsoleOut& operator=(const ConsoleOut&) = delete;

  void put(std::uint8_t byte);
  // Writes what is gathered, at the end of the run.
  void flush();

  // A batch is written once it holds this much and a line has ended, and before it would hold
  // more than a pipe takes in one piece (POSIX's smallest PIPE_BUF is 512; Linux's is 4096),
  // so that a reader never sees part of a batch.
  static constexpr std::size_t batch_bytes = 2048;
  static constexpr std::size_t max_batch_bytes = 4096;

 private:
  void write_out();

  bool paced_;
  Sink sink_;
  bool line_ended_ = false;  // the last byte was a CR or LF
  std::vector<char> buffer_;
};

}  // namespace cli
