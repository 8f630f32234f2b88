/*
 * Gives the command line tools their guard for the standard streams, a check that an output is no
 * other file of the run, and a batching writer for console bytes. guard_standard_streams has to
 * run before other files are opened, and it sets the flag that standard_output_closed returns.
 * output_clash identifies files through file_id and compares them with same_file. ConsoleOut
 * collects bytes in a buffer and hands them to its sink.
 */
#include "cli/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace cli {

std::string version_line(std::string_view program) {
  return std::string(program) + " " + BARO_VERSION;
}

namespace {
bool stdout_closed = false;
}  // namespace

void guard_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // EBADF marks a closed descriptor. Left closed, its number would go to the next file opened,
    // and console text could end up in that file.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_closed = true;
    // The lowest free descriptor: this one, as those below it are open.
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null != fd && null >= 0) close(null);
  }
}

bool standard_output_closed() { return stdout_closed; }

// An existing file is known by device and inode, one still to be created by its normalized path. A
// "-" whose descriptor cannot be read gets neither and so matches nothing.
FileId file_id(const RunFile& file) {
  FileId id;
  struct stat st {};
  // stat follows symbolic links: a link to a file is that file.
  const bool found =
      file.path == "-" ? fstat(file.fd, &st) == 0 : stat(file.path.c_str(), &st) == 0;
  if (found) {
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.exists = true;
    id.character_device = S_ISCHR(st.st_mode);
  } else if (file.path != "-") {
    std::error_code ignored;
    id.new_path = std::filesystem::weakly_canonical(file.path, ignored).string();
    if (id.new_path.empty()) id.new_path = file.path;
  }
  return id;
}

bool same_file(const FileId& a, const FileId& b) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return !a.new_path.empty() && a.new_path == b.new_path;
  return a.device == b.device && a.inode == b.inode;
}

std::string output_clash(const std::vector<RunFile>& files) {
  std::vector<FileId> ids;
  ids.reserve(files.size());
  for (const RunFile& f : files) ids.push_back(file_id(f));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].output) continue;
    for (std::size_t j = 0; j < files.size(); ++j) {
      // A pair of outputs is told once, at the first of them.
      if (j == i || (j < i && files[j].output) || !same_file(ids[i], ids[j])) continue;
      // A terminal or /dev/null may serve several outputs at once, as nothing is overwritten
      // there.
      if (ids[i].character_device) continue;
      const RunFile& out = files[i];
      const std::string shown = out.path == "-" ? "standard output" : "'" + out.path + "'";
      return out.option + " " + shown + " is " + files[j].noun +
             "; accepted: an output that is no other file of the run";
    }
  }
  return {};
}

ConsoleOut::ConsoleOut(bool paced, Sink sink) : paced_(paced), sink_(std::move(sink)) {
  if (!sink_) {
    // A batch goes out in one write: the stream's buffer holds a whole one.
    std::setvbuf(stdout, nullptr, _IOFBF, 2 * max_batch_bytes);
    sink_ = [](std::string_view batch) {
      if (!batch.empty()) std::fwrite(batch.data(), 1, batch.size(), stdout);
      std::fflush(stdout);
    };
  }
}

// Unpaced, a batch goes out before the new byte is added, once it has batch_bytes and ends a line.
// Waiting for a byte that is no line end keeps "\r\n" in one batch; max_batch_bytes forces out a
// line that does not end.
void ConsoleOut::put(std::uint8_t byte) {
  const bool line_end = byte == '\r' || byte == '\n';
  if (!paced_ && ((!line_end && line_ended_ && buffer_.size() >= batch_bytes) ||
                  buffer_.size() >= max_batch_bytes)) {
    write_out();
  }
  line_ended_ = line_end;
  buffer_.push_back(static_cast<char>(byte));
  if (paced_) write_out();
}

void ConsoleOut::flush() { write_out(); }

// The sink gets a view of the buffer, which is cleared right after, so it must use the bytes
// before it returns.
void ConsoleOut::write_out() {
  sink_(std::string_view(buffer_.data(), buffer_.size()));
  buffer_.clear();
}

}  // namespace cli
