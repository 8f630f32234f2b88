#include "baro_log/plot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "baro_log/output.h"

namespace baro_log {

std::optional<PlotFormat> plot_format(std::string_view path) {
  if (path.size() > 4 && path.ends_with(".png")) return PlotFormat::png;
  if (path.size() > 4 && path.ends_with(".svg")) return PlotFormat::svg;
  return std::nullopt;
}

namespace {

// The values of one panel, for a y range with a margin (and some height when all are equal).
struct Span {
  double lo = 0, hi = 0;
  bool any = false;
  void add(double v) {
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
  std::string yrange(double least) const {
    const double margin = std::max((hi - lo) * 0.08, least);
    char text[96];
    std::snprintf(text, sizeof text, "set yrange [%.3f:%.3f]\n", lo - margin, hi + margin);
    return text;
  }
};

}  // namespace

std::string plot_script(const std::vector<Row>& rows, PlotFormat format,
                        const std::vector<TrueAir>* truth) {
  if (truth != nullptr && truth->size() != rows.size()) truth = nullptr;
  bool by_time = true;
  std::size_t readings = 0;
  for (const Row& row : rows) {
    if (!row.has_reading()) continue;
    ++readings;
    by_time = by_time && row.time_s.has_value();
  }
  if (readings == 0) return {};

  // One data line per reading; a blank line where a cycle gave none breaks the curve there.
  std::string data, true_data;
  double first = 0, last = 0;
  Span temperature, pressure;
  bool gap = false, have_first = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (truth != nullptr) {
      // The air is known for every cycle, whatever the board made of it.
      const TrueAir& air = (*truth)[i];
      char line[96];
      std::snprintf(line, sizeof line, "%.3f %.3f %.2f\n", air.conversion_s, air.temperature_c,
                    air.pressure_pa);
      true_data += line;
      temperature.add(air.temperature_c);
      pressure.add(air.pressure_pa);
    }
    if (!row.has_reading()) {
      if (!gap) data += "\n";
      gap = true;
      continue;
    }
    const double x = truth != nullptr ? (*truth)[i].conversion_s
                     : by_time        ? *row.time_s
                                      : static_cast<double>(row.cycle);
    if (!have_first) first = x, have_first = true;
    last = x;
    temperature.add(row.temperature / 10.0);
    pressure.add(row.pressure);
    char line[96];
    std::snprintf(line, sizeof line, "%.3f %s %ld\n", x, tenths(row.temperature).c_str(),
                  static_cast<long>(row.pressure));
    data += line;
    gap = false;
  }
  if (last <= first) last = first + 1;

  char range[96];
  std::snprintf(range, sizeof range, "set xrange [%.3f:%.3f]\n", first, last);
  std::string s;
  s += format == PlotFormat::png ? "set terminal pngcairo size 1000,700 font \",10\"\n"
                                 : "set terminal svg size 1000,700 font \",10\"\n";
  s += "set output ARG1\n";
  s += "$readings << EOD\n" + data + "EOD\n";
  if (truth != nullptr) s += "$truth << EOD\n" + true_data + "EOD\n";
  s += range;
  s += "set multiplot layout 2,1 title \"baro-log: " + std::to_string(readings) + " readings" +
       (truth != nullptr ? " and the true air" : "") + "\"\n";
  s += "set lmargin 12\nset rmargin 4\nset grid\n";
  s += truth != nullptr ? "set key top center\n" : "set key off\n";
  // The truth as a line under the readings' points.
  const auto panel = [&](int column, const char* colour) {
    std::string plot = "plot ";
    if (truth != nullptr) {
      plot += "$truth using 1:" + std::to_string(column) +
              " with lines lw 6 lc rgb \"#c8d0d4\" title \"truth\", ";
    }
    plot += "$readings using 1:" + std::to_string(column) +
            " with linespoints pt 7 ps 0.4 lc rgb \"" + colour + "\" title \"readings\"\n";
    return plot;
  };
  s += "set ylabel \"temperature (\u00b0C)\"\nset format x \"\"\nset format y \"%.1f\"\n";
  s += temperature.yrange(0.5);
  s += panel(2, "#c0392b");
  s += "set ylabel \"pressure (Pa)\"\nset format x \"%g\"\nset format y \"%.0f\"\n";
  s += pressure.yrange(5);
  s += truth != nullptr ? "set xlabel \"device time of the conversion (s)\"\n"
       : by_time        ? "set xlabel \"time (s)\"\n"
                        : "set xlabel \"cycle\"\n";
  s += panel(3, "#2471a3");
  s += "unset multiplot\n";
  return s;
}

bool gnuplot_on_path() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread, and nothing here sets the environment
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string program = dir + "/gnuplot";
    struct stat st {};
    if (stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(program.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

std::string check_plot_file(const std::string& path, PlotFormat format) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "gnuplot wrote no " + path + ": " + std::generic_category().message(errno);
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // The end of the file: a PNG ends in its IEND chunk, an SVG in its closing tag (and a line
  // end). A write cut short by a full disk leaves neither.
  std::array<char, 64> tail{};
  ssize_t got = 0;
  std::array<char, 8> head{};
  ssize_t head_got = 0;
  if (regular && st.st_size > 0) {
    head_got = pread(fd, head.data(), head.size(), 0);
    const off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(tail.size()));
    got = pread(fd, tail.data(), tail.size(), from);
  }
  close(fd);
  if (!regular) return "gnuplot wrote " + path + ", which is not a regular file to keep a plot in";
  const std::string size = std::to_string(st.st_size) + " bytes";
  if (st.st_size == 0) return "gnuplot wrote nothing into " + path + " (is the disk full?)";
  std::string_view end(tail.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::string_view start(head.data(), head_got > 0 ? static_cast<std::size_t>(head_got) : 0);
  if (format == PlotFormat::png) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    static constexpr std::string_view iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    if (start != signature || !end.ends_with(iend))
      return "gnuplot wrote " + path + " incompletely (" + size +
             ", no PNG end chunk; is the disk full?)";
    return {};
  }
  while (!end.empty() && (end.back() == '\n' || end.back() == '\r' || end.back() == ' '))
    end.remove_suffix(1);
  if (!end.ends_with("</svg>"))
    return "gnuplot wrote " + path + " incompletely (" + size +
           ", no closing </svg>; is the disk full?)";
  return {};
}

std::string plot(const std::vector<Row>& rows, const std::string& path,
                 const std::vector<TrueAir>* truth) {
  const auto format = plot_format(path);
  if (!format) return "plot file must end in .png or .svg";
  const std::string script = plot_script(rows, *format, truth);
  if (script.empty()) return "no readings to plot";
  // Emptied first, so that a gnuplot that writes nothing leaves no earlier plot looking new.
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
      return "cannot write the plot " + path + ": " + std::generic_category().message(errno);
    close(fd);
  }

  int to_gnuplot[2];
  if (pipe2(to_gnuplot, O_CLOEXEC) != 0)
    return std::string("pipe: ") + std::generic_category().message(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_gnuplot[0], STDIN_FILENO);
  // The script comes on standard input; the output file name is its argument.
  std::string program = "gnuplot", c = "-c", script_path = "/dev/stdin", out = path;
  char* argv[] = {program.data(), c.data(), script_path.data(), out.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_gnuplot[0]);
  if (spawned != 0) {
    close(to_gnuplot[1]);
    return std::string("cannot run gnuplot: ") + std::generic_category().message(spawned);
  }
  // A gnuplot that stops reading must not kill us with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  std::size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = write(to_gnuplot[1], script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(to_gnuplot[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A wait that fails (SIGCHLD ignored by whoever started us) leaves the outcome unknown: that
  // is not reported as a plot drawn.
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || done < script.size()) {
    return "gnuplot failed to draw " + path;
  }
  // gnuplot says nothing in its status about a write that failed: the file itself tells.
  return check_plot_file(path, *format);
}

}  // namespace baro_log
