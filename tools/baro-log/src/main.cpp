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
#include "baro_log/truth.h"
#include "cli/tool.h"

namespace {

using namespace baro_log;

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// Exit statuses beyond 0 (done), 1 (output not written) and 2 (usage).
constexpr int exit_no_reading = 3;
constexpr int exit_input_lost = 4;

// After this long without a byte a serial link is taken as quiet: the board writes its result
// line and then waits a second, so the line has ended. A pipe or a file has no such pause.
constexpr int quiet_ms = 250;
constexpr int poll_ms = 100;

int usage_error(const std::string& message) {
  std::cerr << "baro-log: " << message << "\n";
  return 2;
}

// Where the bytes come from: a file, a pipe or a serial port, all read through one loop.
class Source {
 public:
  Source(int fd, InputKind kind, std::string name) : fd_(fd), kind_(kind), name_(std::move(name)) {}
  ~Source() {
    if (fd_ > STDERR_FILENO) close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Up to `size` bytes; 0 when nothing came within a poll period; -1 at the end.
  long read(std::uint8_t* buffer, std::size_t size) {
    {
      // A port, or a pipe left non-blocking by whoever made it, may have nothing yet.
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, poll_ms);
      if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    }
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    if (n < 0 || (n == 0 && kind_ == InputKind::port)) {
      // An unplugged adapter, say: the run ends with what it has read.
      lost_ = n < 0 ? std::generic_category().message(errno) : "the port hung up";
      std::cerr << "baro-log: reading " << name_ << " stopped: " << lost_ << "\n";
    }
    return n > 0 ? n : -1;
  }
  int fd() const { return fd_; }
  InputKind kind() const { return kind_; }
  // Why the input ended before its end, if it did.
  const std::string& lost() const { return lost_; }

 private:
  int fd_;
  InputKind kind_;
  std::string name_;
  std::string lost_;
};

std::string open_input(const Options& o, std::unique_ptr<Source>& source) {
  if (o.port) {
    std::string error;
    const int fd = open_serial_port(*o.port, o.baud, error);
    if (fd >= 0) source = std::make_unique<Source>(fd, InputKind::port, "port " + *o.port);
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
  const std::string name = o.input == "-" ? "standard input" : o.input;
  source =
      std::make_unique<Source>(fd, S_ISREG(st.st_mode) ? InputKind::file : InputKind::pipe, name);
  return {};
}

// Writing an output over the input, the truth or another output would lose it.
std::string check_outputs(const Options& o, const Source& source) {
  std::vector<cli::RunFile> files;
  files.push_back({"", "the input", "-", source.fd(), false});
  if (o.truth) files.push_back({"", "the --truth file", o.truth_path, -1, false});
  if (const auto target = o.output_target()) {
    if (*target == "-") {
      files.push_back({"the readings on", "standard output", "-", STDOUT_FILENO, true});
    } else {
      files.push_back({"--output: the readings' file", "the readings' file", *target, -1, true});
    }
  }
  if (o.live)
    files.push_back({"--live: the live view on", "the live view", "-", STDOUT_FILENO, true});
  if (o.plot) files.push_back({"--plot: the plot", "the plot", *o.plot, -1, true});
  return cli::output_clash(files);
}

class Writer {
 public:
  Writer(const Options& o, InputKind kind) : options_(o), time_axis_(kind) {
    if (o.truth) {
      BoardClock clock;
      if (o.truth_start_s) clock.start_s = *o.truth_start_s;
      clock.byte_s = 10.0 / o.baud;
      truth_.emplace(*o.truth, clock, o.sea_level_pa);
    }
  }

  std::string open() {
    const auto target = options_.output_target();
    if (!target) return {};
    if (*target == "-") {
      out_ = &std::cout;
    } else {
      file_.open(*target, std::ios::out | std::ios::trunc);
      if (!file_) return "cannot write " + *target + ": " + std::generic_category().message(errno);
      out_ = &file_;
    }
    *out_ << header(options_.format, truth_.has_value()) << std::flush;
    return {};
  }

  bool problems_seen() const { return problems_seen_; }

  void drain(Parser& parser) {
    for (const Problem& p : parser.take_problems()) {
      problems_seen_ = true;
      summary_.add(p);
      say(problem_log_.add(p));
    }
    for (const Row& row : time_axis_.settle(parser.take_rows())) write(row);
  }

  // `bytes`: how many the input gave; `recognised`: whether the parser found anything of the
  // board's console in them (a cycle, a damaged one, a calibration block).
  int finish(const Source& source, std::uint64_t bytes, bool recognised) {
    for (const Row& row : time_axis_.finish()) write(row);
    say(problem_log_.end_run());
    int status = 0;
    if (out_ == &file_) file_.close();  // a failure to close is a failure to write
    // A closed standard output is /dev/null now: what went there was not written either.
    const char* closed = cli::standard_output_closed() ? " (standard output is closed)" : "";
    if (out_ != nullptr && (!*out_ || (out_ == &std::cout && *closed != '\0'))) {
      std::cerr << "baro-log: writing the "
                << (options_.format == Format::csv ? "CSV" : "JSON lines") << " failed"
                << (out_ == &std::cout ? closed : "") << "\n";
      status = 1;
    }
    if (options_.live && (!std::cout || *closed != '\0')) {
      std::cerr << "baro-log: writing the live view failed" << closed << "\n";
      status = 1;
    }
    if (options_.plot) {
      const std::string error = plot(rows_, *options_.plot, truth_ ? &true_air_ : nullptr);
      if (!error.empty()) {
        std::cerr << "baro-log: " << error << "\n";
        status = 1;
      }
    }
    std::cerr << summary_.text() << time_axis_.describe();
    if (bytes > 0 && !recognised && summary_.rows() == 0) {
      // Bytes at another rate than the board's come out as bytes with no console text at all.
      std::cerr << "no console text recognised in the " << bytes
                << " bytes read: not a baro board's console, or read at another rate than it "
                   "writes (115200 8N1; --baud sets the port's)\n";
    }
    if (truth_) std::cerr << truth_->summary();
    if (status == 0 && !source.lost().empty()) status = exit_input_lost;
    if (status == 0 && summary_.readings() == 0) status = exit_no_reading;
    switch (status) {
      case 1:
        std::cerr << "exit status 1: output not written\n";
        break;
      case exit_input_lost:
        std::cerr << "exit status 4: input lost (" << source.lost() << ")\n";
        break;
      case exit_no_reading:
        std::cerr << "exit status 3: no valid reading\n";
        break;
      default:
        break;
    }
    return status;
  }

 private:
  static void say(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::cerr << "baro-log: " << line << "\n";
  }

  void write(const Row& row) {
    summary_.add(row);
    say(problem_log_.add(row));
    RecordContext context{options_.sea_level_pa};
    TrueAir air{};
    if (truth_) {
      air = truth_->at(row);
      truth_->add(row, air);
      context.truth = &air;
      if (options_.plot) true_air_.push_back(air);
    }
    if (options_.plot) rows_.push_back(row);
    if (out_ != nullptr) *out_ << record(row, options_.format, context) << std::flush;
    if (options_.live) std::cout << live_line(row, options_.sea_level_pa) << std::flush;
  }

  const Options& options_;
  TimeAxis time_axis_;
  ProblemLog problem_log_;
  std::ofstream file_;
  std::ostream* out_ = nullptr;
  Summary summary_;
  std::vector<Row> rows_;
  std::optional<Truth> truth_;
  std::vector<TrueAir> true_air_;  // with the plot: one for each of rows_
  bool problems_seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  cli::guard_standard_streams();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parse_options(args);
  if (!parsed.error.empty()) return usage_error(parsed.error);
  const Options& o = parsed.options;
  if (o.help) {
    std::cout << help_text();
    return 0;
  }
  if (o.version) {
    std::cout << cli::version_line("baro-log") << "\n";
    return 0;
  }

  std::unique_ptr<Source> source;
  if (std::string error = open_input(o, source); !error.empty()) return usage_error(error);
  if (std::string error = check_outputs(o, *source); !error.empty()) return usage_error(error);
  if (o.plot) {
    // Found out now, not at the end of a week's run.
    std::filesystem::path dir = std::filesystem::path(*o.plot).parent_path();
    if (dir.empty()) dir = ".";
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      return usage_error("cannot write the plot " + *o.plot + ": " +
                         std::generic_category().message(errno));
    }
    if (!gnuplot_on_path()) {
      return usage_error("--plot: no gnuplot on the PATH to draw " + *o.plot +
                         "; accepted: --plot with gnuplot installed (Debian: apt-get install "
                         "gnuplot)");
    }
  }
  Writer writer(o, source->kind());
  if (std::string error = writer.open(); !error.empty()) return usage_error(error);

  // No SA_RESTART: a pending read returns so that Ctrl-C ends the run with its summary.
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  Parser parser(o.oversampling);
  const auto start = std::chrono::steady_clock::now();
  auto last_byte = start;
  bool quiet = true;
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
  while (stop_requested == 0) {
    const long n = source->read(buffer.data(), buffer.size());
    if (n < 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (n == 0) {
      if (source->kind() == InputKind::port && !quiet &&
          now - last_byte >= std::chrono::milliseconds(quiet_ms)) {
        parser.idle();
        quiet = true;
        writer.drain(parser);
      }
      continue;
    }
    std::optional<double> time;
    if (source->kind() != InputKind::file) {
      time = std::chrono::duration<double>(now - start).count();
    }
    parser.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), time);
    bytes += static_cast<std::uint64_t>(n);
    last_byte = now;
    quiet = false;
    writer.drain(parser);
  }
  parser.finish();
  writer.drain(parser);
  return writer.finish(*source, bytes, writer.problems_seen() || parser.calibration().has_value());
}
