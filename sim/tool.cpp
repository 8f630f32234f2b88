#include "sim/tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace sim {

std::string version_line(std::string_view program) {
  return std::string(program) + " " + BARO_VERSION;
}

void guard_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null != fd && null >= 0) close(null);
  }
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

void ConsoleOut::write_out() {
  sink_(std::string_view(buffer_.data(), buffer_.size()));
  buffer_.clear();
}

}  // namespace sim
