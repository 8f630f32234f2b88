// baro-log: reads a baro board's console into checked readings.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "baro_log/options.h"
#include "baro_log/output.h"
#include "baro_log/parser.h"
#include "baro_log/plot.h"
#include "baro_log/serial.h"

namespace {

using namespace baro_log;

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// After this long without a byte the link is taken as quiet: the board writes its result
// line and then waits a second, so the line has ended.
constexpr int quiet_ms = 250;
constexpr int poll_ms = 100;

int usage_error(const std::string& message) {
  std::cerr << "baro-log: " << message << "\n";
  return 2;
}

// Where the bytes come from: a file, a pipe or a serial port, all read through one loop.
class Source {
 public:
  Source(int fd, bool timed) : fd_(fd), timed_(timed) {}
  ~Source() {
    if (fd_ > STDERR_FILENO) close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Up to `size` bytes; 0 when nothing came within a poll period; -1 at the end.
  long read(std::uint8_t* buffer, std::size_t size) {
    if (timed_) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, poll_ms);
      if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    }
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n < 0) {
      // An unplugged adapter, say: the run ends with what it has read.
      std::cerr << "baro-log: reading stopped: " << std::generic_category().message(errno) << "\n";
    }
    return n > 0 ? n : -1;
  }
  // Whether bytes get receive times: a regular file has none.
  bool timed() const { return timed_; }

 private:
  int fd_;
  bool timed_;
};

std::string open_input(const Options& o, std::unique_ptr<Source>& source) {
  if (o.port) {
    std::string error;
    const int fd = open_serial_port(*o.port, o.baud, error);
    if (fd >= 0) source = std::make_unique<Source>(fd, true);
    return error;
  }
  int fd = STDIN_FILENO;
  if (o.input != "-") {
    fd = open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot read " + o.input + ": " + std::generic_category().message(errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd != STDIN_FILENO) close(fd);
    return "cannot read " + o.input + ": not a file, pipe or device";
  }
  // A regular file has no receive times; a pipe or a device has.
  source = std::make_unique<Source>(fd, !S_ISREG(st.st_mode));
  return {};
}

class Writer {
 public:
  explicit Writer(const Options& o) : options_(o) {}

  std::string open() {
    const auto target = options_.csv_target();
    if (!target) return {};
    if (*target == "-") {
      csv_ = &std::cout;
    } else {
      file_.open(*target, std::ios::out | std::ios::trunc);
      if (!file_) return "cannot write " + *target + ": " + std::generic_category().message(errno);
      csv_ = &file_;
    }
    *csv_ << csv_header() << std::flush;
    return {};
  }

  void drain(Parser& parser) {
    for (const Problem& p : parser.take_problems()) {
      summary_.add(p);
      std::cerr << "baro-log: " << (p.corrupt ? "corrupt at byte " : "at byte ") << p.offset << ": "
                << p.what << "\n";
    }
    for (const Row& row : parser.take_rows()) {
      summary_.add(row);
      if (options_.plot) rows_.push_back(row);
      if (csv_ != nullptr) *csv_ << csv_row(row, options_.sea_level_pa) << std::flush;
      if (options_.live) std::cout << live_line(row, options_.sea_level_pa) << std::flush;
    }
  }

  int finish() {
    int status = 0;
    if (csv_ != nullptr && !*csv_) {
      std::cerr << "baro-log: writing the CSV failed\n";
      status = 1;
    }
    if (options_.live && !std::cout) {
      std::cerr << "baro-log: writing the live view failed\n";
      status = 1;
    }
    if (options_.plot) {
      const std::string error = plot(rows_, *options_.plot);
      if (!error.empty()) {
        std::cerr << "baro-log: " << error << "\n";
        status = 1;
      }
    }
    std::cerr << summary_.text();
    return status;
  }

 private:
  const Options& options_;
  std::ofstream file_;
  std::ostream* csv_ = nullptr;
  Summary summary_;
  std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parse_options(args);
  if (!parsed.error.empty()) return usage_error(parsed.error);
  const Options& o = parsed.options;
  if (o.help) {
    std::cout << help_text();
    return 0;
  }

  std::unique_ptr<Source> source;
  if (std::string error = open_input(o, source); !error.empty()) return usage_error(error);
  if (o.plot) {
    // Found out now, not at the end of a week's run.
    std::filesystem::path dir = std::filesystem::path(*o.plot).parent_path();
    if (dir.empty()) dir = ".";
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      return usage_error("cannot write the plot " + *o.plot + ": " +
                         std::generic_category().message(errno));
    }
  }
  Writer writer(o);
  if (std::string error = writer.open(); !error.empty()) return usage_error(error);

  // No SA_RESTART: a pending read returns so that Ctrl-C ends the run with its summary.
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  Parser parser;
  const auto start = std::chrono::steady_clock::now();
  auto last_byte = start;
  bool quiet = true;
  std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
  while (stop_requested == 0) {
    const long n = source->read(buffer.data(), buffer.size());
    if (n < 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (n == 0) {
      if (!quiet && now - last_byte >= std::chrono::milliseconds(quiet_ms)) {
        parser.idle();
        quiet = true;
        writer.drain(parser);
      }
      continue;
    }
    std::optional<double> time;
    if (source->timed()) time = std::chrono::duration<double>(now - start).count();
    parser.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), time);
    last_byte = now;
    quiet = false;
    writer.drain(parser);
  }
  parser.finish();
  writer.drain(parser);
  return writer.finish();
}
