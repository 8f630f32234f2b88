// gdb-multiarch against baro-emu --gdb-wait on the debug build of the firmware image: what a
// developer does at the prompt, in batch mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;

const std::string emu = BARO_EMU;
const std::string image = BARO_FIRMWARE_DEBUG_ELF;

struct Session {
  std::string gdb;   // what gdb printed
  proc::Result emu;  // the emulator's exit status, console bytes and messages
};

// The port baro-emu says it listens on, once it has said so (bounded wait).
int port_of(const fs::path& err) {
  for (int i = 0; i < 200; ++i) {
    std::smatch m;
    const std::string text = proc::slurp(err);
    static const std::regex said("debugger port 127\\.0\\.0\\.1:([0-9]+)");
    if (std::regex_search(text, m, said)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// The emulator's end: the run ends with the session's kill; a session cut short leaves it
// running, and it is killed after 10 s.
proc::Result end_of_session(const proc::Child& child, const fs::path& out) {
  for (int i = 0; i < 100; ++i) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(child.pid, SIGKILL);
  proc::Result r = proc::finish(child);
  r.out = proc::slurp(out);
  return r;
}

// gdb-multiarch in batch mode on the program, attached to the board at port, running script
// after the settings every session takes; what it says goes to files named after tag.
struct GdbRun {
  proc::Child child;
  fs::path out, err;
  std::string said() const { return proc::slurp(out) + proc::slurp(err); }
};

GdbRun start_gdb(const std::string& tag, const std::string& program, int port,
                 const std::string& script) {
  const fs::path script_path = proc::scratch(tag + ".gdb");
  proc::spit(script_path, "set pagination off\nset confirm off\nset remotetimeout 20\n" + script);
  const fs::path out = proc::scratch(tag + ".gdb.out");
  const fs::path err = proc::scratch(tag + ".gdb.err");
  proc::Child child =
      proc::start("/usr/bin/timeout",
                  {"120", "gdb-multiarch", "-nx", "-batch", "-ex", "file " + program, "-ex",
                   "target remote 127.0.0.1:" + std::to_string(port), "-x", script_path.string()},
                  nullptr, &out, &err);
  return {std::move(child), out, err};
}

// Runs the image under baro-emu --gdb 0 --gdb-wait with the given options, and gdb with the
// given commands on it; then waits for the emulator's end.
Session debug(const std::string& tag, std::vector<std::string> emu_args,
              const std::vector<std::string>& commands, const std::string& program = image) {
  const fs::path out = proc::scratch(tag + ".emu.out");
  const fs::path err = proc::scratch(tag + ".emu.err");
  std::vector<std::string> args{"--gdb", "0", "--gdb-wait"};
  args.insert(args.end(), emu_args.begin(), emu_args.end());
  args.push_back(program);
  const proc::Child child = proc::start(emu, args, nullptr, &out, &err);
  const int port = port_of(err);
  EXPECT_GT(port, 0) << proc::slurp(err);
  std::string script;
  for (const std::string& c : commands) script += c + "\n";
  const GdbRun run = start_gdb(tag, program, port, script);
  const proc::Result gdb = proc::finish(run.child);
  Session s{run.said(), proc::finish(child)};
  s.emu.out = proc::slurp(out);
  EXPECT_NE(gdb.status, 124) << "gdb timed out:\n" << s.gdb;
  return s;
}

// The value printf "NAME=%..." put on a line of its own: "NAME=VALUE".
std::string said(const std::string& text, const std::string& name) {
  const std::regex line("(^|\n)" + name + "=([^\n]*)");
  std::smatch m;
  return std::regex_search(text, m, line) ? m[2].str() : "<" + name + " not printed>";
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    if (line.find(part) != std::string::npos) out.push_back(line);
    begin = end + 1;
  }
  return out;
}

TEST(Gdb, BreakAtTheCompensationSeesTheRawWordsTheSensorWasSetTo) {
  const Session s =
      debug("raw", {"--seconds", "1", "--raw-ut", "27898", "--raw-up", "5000000"},
            {"break compensate", "continue", "printf \"ut=%u\\n\", $r0", "printf \"up=%u\\n\", $r1",
             "printf \"ut_var=%u\\n\", ut", "printf \"ipsr=%u\\n\", $xpsr & 0x1ff", "monitor time",
             "shell sleep 0.3", "monitor time", "monitor regs i2c2", "monitor bus",
             "monitor frobnicate", "detach"});
  EXPECT_EQ(said(s.gdb, "ut"), "27898") << s.gdb;
  // The pressure word is read as 24 bits and taken down to the 19 bits of oversampling 3.
  EXPECT_EQ(said(s.gdb, "up"), std::to_string(5000000 >> 5)) << s.gdb;
  EXPECT_EQ(said(s.gdb, "ut_var"), "27898");
  EXPECT_EQ(said(s.gdb, "ipsr"), "0");  // thread mode
  // Device time stands still while the board is halted.
  const auto times = lines_with(s.gdb, "device time ");
  ASSERT_EQ(times.size(), 2u) << s.gdb;
  EXPECT_EQ(times[0], times[1]);
  // The I2C2 registers by name, and the transactions that read the raw words.
  EXPECT_NE(s.gdb.find("SR1        0x40005814"), std::string::npos) << s.gdb;
  EXPECT_NE(s.gdb.find("\"0x77 R ACK\",\"0x6C ACK\",\"0xFA NACK\""), std::string::npos) << s.gdb;
  EXPECT_NE(s.gdb.find("unknown monitor command 'frobnicate'; accepted: reset, time"),
            std::string::npos);
  EXPECT_EQ(s.emu.status, 0) << s.emu.err;
}

TEST(Gdb, StepsThroughOneI2c2EventInterruptAndOutToWhereItCameIn) {
  const Session s =
      debug("irq", {"--seconds", "1"},
            {"break I2C2_EV_IRQHandler", "continue", "delete", "bt",
             "printf \"ipsr=%u\\n\", $xpsr & 0x1ff", "printf \"lr=0x%x\\n\", $lr",
             "set $ret = *(unsigned int*)($sp + 24)", "set $n = 0",
             "while (($xpsr & 0x1ff) != 0 && $n < 5000)", "stepi", "set $n = $n + 1", "end",
             "printf \"steps=%u\\n\", $n", "printf \"back=%d\\n\", $pc == $ret",
             "printf \"ipsr_after=%u\\n\", $xpsr & 0x1ff", "detach"});
  EXPECT_EQ(said(s.gdb, "ipsr"), "49") << s.gdb;  // 16 + I2C2_EV (33)
  EXPECT_EQ(said(s.gdb, "lr"), "0xfffffff9");     // from thread mode, main stack
  EXPECT_NE(s.gdb.find("<signal handler called>"), std::string::npos) << s.gdb;
  const int steps = std::atoi(said(s.gdb, "steps").c_str());
  EXPECT_GT(steps, 5);
  EXPECT_LT(steps, 5000);
  EXPECT_EQ(said(s.gdb, "back"), "1");
  EXPECT_EQ(said(s.gdb, "ipsr_after"), "0");
  EXPECT_EQ(s.emu.status, 0) << s.emu.err;
}

TEST(Gdb, AWriteWatchpointOnTheResultFiresOnceACycle) {
  const fs::path events = proc::scratch("watch.jsonl");
  std::vector<std::string> commands{"break compensate", "continue", "delete",
                                    "set var pressure = -1", "watch pressure"};
  for (int i = 0; i < 3; ++i) {
    commands.insert(commands.end(), {"continue", "monitor time", "set var pressure = -1"});
  }
  commands.insert(commands.end(), {"delete", "detach"});
  const Session s = debug("watch", {"--seconds", "4.5", "--events", events.string()}, commands);
  // Stopped at the compensation's entry, the first hit is its write in that same cycle. Each
  // hit: the -1 written by the debugger replaced by the compensated pressure, and the cycle
  // then prints the -1 written after the hit; the fourth cycle prints its own result.
  const auto readings = lines_with(s.emu.out, "Pressure ");
  ASSERT_GE(readings.size(), 4u) << s.emu.out;
  const std::regex pressure("Pressure (-?[0-9]+)");
  std::vector<std::string> printed_values;
  for (const std::string& line : readings) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, pressure)) << line;
    printed_values.push_back(m[1]);
  }
  EXPECT_EQ(printed_values[0], "-1");
  EXPECT_EQ(printed_values[1], "-1");
  EXPECT_EQ(printed_values[2], "-1");
  EXPECT_NE(printed_values[3], "-1");
  EXPECT_EQ(lines_with(s.gdb, "Old value = -1").size(), 3u) << s.gdb;
  EXPECT_EQ(lines_with(s.gdb, "New value = " + printed_values[3]).size(), 3u) << s.gdb;
  // Between two hits the console prints exactly one reading.
  std::vector<double> hits;
  const std::regex time("device time ([0-9.]+) s");
  for (const std::string& line : lines_with(s.gdb, "device time ")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, time));
    hits.push_back(std::stod(m[1]));
  }
  ASSERT_EQ(hits.size(), 3u);
  std::vector<double> printed;
  const std::regex event("\"t\":([0-9.]+),\"type\":\"console\",\"text\":\"[^\"]*Pressure ");
  for (const std::string& line : lines_with(proc::slurp(events), "\"console\"")) {
    std::smatch m;
    if (std::regex_search(line, m, event)) printed.push_back(std::stod(m[1]));
  }
  for (std::size_t i = 0; i + 1 < hits.size(); ++i) {
    const auto between = std::count_if(printed.begin(), printed.end(),
                                       [&](double t) { return t > hits[i] && t < hits[i + 1]; });
    EXPECT_EQ(between, 1) << "between hits " << i << " and " << i + 1;
  }
  EXPECT_EQ(s.emu.status, 0) << s.emu.err;
}

TEST(Gdb, MonitorFaultMakesTheNextCycleWriteItsErrorLine) {
  const std::vector<std::string> options{"--seconds", "4.5"};
  std::vector<std::string> plain_args = options;
  plain_args.push_back(image);
  const proc::Result plain = proc::run(emu, plain_args);
  const auto plain_readings = lines_with(plain.out, "Pressure ");
  ASSERT_GE(plain_readings.size(), 4u);
  EXPECT_TRUE(lines_with(plain.out, "Sensor error").empty());

  const Session s =
      debug("fault", options,
            {"break compensate", "continue", "delete", "monitor fault absent", "detach"});
  EXPECT_NE(s.gdb.find("fault absent from "), std::string::npos) << s.gdb;
  // The cycle stopped in still prints its reading; every later one fails.
  EXPECT_EQ(lines_with(s.emu.out, "Pressure ").size(), 1u) << s.emu.out;
  EXPECT_EQ(lines_with(s.emu.out, "Sensor error").size(), plain_readings.size() - 1) << s.emu.out;
  // Up to the first reading the console is the undebugged one.
  const std::size_t first = plain.out.find("Pressure ");
  EXPECT_EQ(s.emu.out.substr(0, first), plain.out.substr(0, first));
}

TEST(Gdb, AfterDetachTheRunWritesTheSameConsoleBytesAsWithoutADebugger) {
  const std::vector<std::string> options{"--seconds", "3.5"};
  std::vector<std::string> plain_args = options;
  plain_args.push_back(image);
  const proc::Result plain = proc::run(emu, plain_args);
  ASSERT_EQ(plain.status, 0);
  // Halted at the I2C2 event handler's entry with ADDR up, the debugger reads SR1 then SR2
  // (the sequence that clears ADDR when the CPU does it), the data register, the USART1 and
  // SysTick status registers; then every I2C2 register, and steps a little.
  const Session s = debug("detach", options,
                          {"break I2C2_EV_IRQHandler",
                           "continue",
                           "continue",
                           "printf \"sr1=0x%x\\n\", *(unsigned*)0x40005814",
                           "printf \"sr2=0x%x\\n\", *(unsigned*)0x40005818",
                           "x/xw 0x40005810",
                           "x/2xw 0x40013800",
                           "x/xw 0xE000E010",
                           "printf \"sr1_again=0x%x\\n\", *(unsigned*)0x40005814",
                           "x/9xw 0x40005800",
                           "monitor regs i2c2",
                           "monitor regs usart1",
                           "info registers",
                           "stepi",
                           "stepi",
                           "delete",
                           "break compensate",
                           "continue",
                           "p pressure",
                           "delete",
                           "detach"});
  EXPECT_EQ(said(s.gdb, "sr1"), "0x2") << s.gdb;  // ADDR
  EXPECT_EQ(said(s.gdb, "sr2"), "0x7");           // MSL, BUSY, TRA
  EXPECT_EQ(said(s.gdb, "sr1_again"), "0x2");     // ADDR still up
  EXPECT_NE(s.gdb.find("Breakpoint 2, compensate"), std::string::npos) << s.gdb;
  EXPECT_EQ(s.emu.status, 0) << s.emu.err;
  EXPECT_EQ(s.emu.out, plain.out);
}

}  // namespace

namespace {

// One gdb process on a board, its commands given with -ex (an error in one does not end the
// rest), each step's output cut out between markers. "@PORT@" in a command is the port.
struct Table {
  std::vector<std::string> steps;  // what each step printed, in order
  std::string all;
  proc::Result emu;
};
Table run_steps(const std::string& tag, const std::vector<std::string>& emu_args,
                const std::vector<std::vector<std::string>>& steps) {
  const fs::path out = proc::scratch(tag + ".emu.out");
  const fs::path err = proc::scratch(tag + ".emu.err");
  std::vector<std::string> args{"--gdb", "0", "--gdb-wait"};
  args.insert(args.end(), emu_args.begin(), emu_args.end());
  args.push_back(image);
  const proc::Child child = proc::start(emu, args, nullptr, &out, &err);
  const int port = port_of(err);
  EXPECT_GT(port, 0) << proc::slurp(err);
  std::vector<std::string> gdb{"120", "gdb-multiarch",
                               "-nx", "-batch",
                               "-ex", "set pagination off",
                               "-ex", "set confirm off",
                               "-ex", "set remotetimeout 20",
                               "-ex", "file " + image,
                               "-ex", "target remote 127.0.0.1:" + std::to_string(port)};
  // Each step a file of its own: an error ends the rest of its step only, and loops work.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    gdb.insert(gdb.end(), {"-ex", "echo \\n@@step " + std::to_string(i) + "\\n"});
    std::string script;
    for (std::string command : steps[i]) {
      for (std::size_t at; (at = command.find("@PORT@")) != std::string::npos;) {
        command.replace(at, 6, std::to_string(port));
      }
      script += command + "\n";
    }
    const fs::path file = proc::scratch(tag + "." + std::to_string(i) + ".gdb");
    proc::spit(file, script);
    gdb.insert(gdb.end(), {"-ex", "source " + file.string()});
  }
  gdb.insert(gdb.end(), {"-ex", "echo \\n@@step end\\n"});
  // Standard output and error in one stream, in the order gdb wrote them.
  const fs::path gdb_out = proc::scratch(tag + ".gdb.out");
  std::string line = "exec /usr/bin/timeout";
  for (const std::string& a : gdb) {
    std::string quoted = "'";
    for (const char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += " " + quoted + "'";
  }
  line += " >" + gdb_out.string() + " 2>&1";
  const proc::Result shell = proc::finish(proc::start("/bin/sh", {"-c", line}));
  Table t;
  t.all = proc::slurp(gdb_out);
  EXPECT_NE(shell.status, 124) << "gdb timed out:\n" << t.all;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string mark = "@@step " + std::to_string(i) + "\n";
    const std::string next = i + 1 < steps.size() ? "@@step " + std::to_string(i + 1) + "\n"
                                                  : std::string("@@step end\n");
    const std::size_t from = t.all.find(mark);
    const std::size_t to = t.all.find(next);
    t.steps.push_back(from == std::string::npos || to == std::string::npos
                          ? "<step not reached>"
                          : t.all.substr(from + mark.size(), to - from - mark.size()));
  }
  t.emu = end_of_session(child, out);
  return t;
}

// The commands a developer types in a day, each once, in one gdb on one board, with what
// each must print.
TEST(Gdb, TheDailyCommandsEachDoWhatTheySay) {
  struct Step {
    std::vector<std::string> commands;
    std::string expect;  // a regular expression the step's output holds
  };
  const std::vector<Step> table = {
      {{"tbreak main", "continue"}, "Temporary breakpoint 1, main \\(\\)"},
      {{"break compensate", "continue"}, "Breakpoint 2, compensate \\(ut="},
      {{"until"}, "18[0-9]\t  const auto s[a-z0-9]+ = static_cast"},
      {{"finish"}, "in readSensor \\(\\) at [^\n]*main\\.cpp"},
      {{"delete", "hbreak I2C2_EV_IRQHandler", "continue"},
       "Hardware assisted breakpoint 3 at(.|\n)*I2C2_EV_IRQHandler \\(\\) at"},
      {{"bt"}, "#0 +I2C2_EV_IRQHandler(.|\n)*<signal handler called>(.|\n)*main \\(\\)"},
      {{"delete", "set $n = 0", "while (($xpsr & 0x1ff) != 0 && $n < 5000)", "stepi",
        "set $n = $n + 1", "end",
        "printf \"thread mode after %d steps: %d\\n\", $n, "
        "($xpsr & 0x1ff) == 0"},
       "thread mode after [1-9][0-9]* steps: 1"},
      // The simulated sensor gives the same reading each cycle: a write watchpoint reports a
      // change only.
      {{"set var pressure = -1", "watch pressure", "continue"},
       "Hardware watchpoint 4: pressure\n(.|\n)*Old value = -?[0-9]+\nNew value = [0-9]+"},
      {{"delete", "rwatch pressure", "continue"},
       "Hardware read watchpoint 5: pressure\n(.|\n)*Value = [0-9]+"},
      {{"delete", "awatch temperature", "continue"},
       "Hardware access \\(read/write\\) watchpoint 6: temperature\n(.|\n)*Value = [0-9]+"},
      {{"delete", "x/2xw 0", "x/2xw 0x08000000"},
       "0x0:\t(0x[0-9a-f]{8})\t(0x[0-9a-f]{8})\n"
       "0x8000000 <[^>]*>:\t\\1\t\\2"},
      {{"x/xw 0x20000000", "x/xw 0x40005814", "x/xw 0xE000E010", "x/xw 0xE0001004",
        "x/xw 0x1FFFF000"},
       "0x20000000[^\n]*:\t0x[0-9a-f]{8}\n0x40005814:\t0x[0-9a-f]{8}\n0xe000e010:\t0x0001000[57]"
       "\n0xe0001004:\t0x[0-9a-f]{8}\n0x1ffff000:\t0x[0-9a-f]{8}"},
      {{"set var pressure = 12345", "print pressure"}, "\\$[0-9]+ = 12345"},
      {{"watch *(int*)0x40005814", "continue"}, "Could not insert hardware watchpoint 7"},
      {{"monitor why"},
       "refused: Z2: no watchpoint on 4 bytes at 0x40005814: 0x40005814 is a register of I2C2, "
       "and the board watches SRAM only"},
      {{"delete", "load"}, "Loading section \\.text(.|\n)*Transfer rate"},
      {{"compare-sections"}, "Section \\.text, range [^\n]*: matched\\."},
      {{"monitor reset", "maint flush register-cache",
        "printf \"at the reset vector: %d\\n\", $pc == (*(unsigned*)0x08000004 & ~1)"},
       "board reset(.|\n)*at the reset vector: 1"},
      {{"shell (sleep 0.5; kill -INT $PPID) &", "continue"}, "Program received signal SIGINT"},
      {{"disconnect", "target remote 127.0.0.1:@PORT@", "print 1 + 1"},
       "Program received signal SIGTRAP(.|\n)*= 2"},
      {{"detach", "target remote 127.0.0.1:@PORT@", "print 2 + 2"},
       "\\[Inferior 1 \\(Remote target\\) detached\\](.|\n)*Program received signal SIGTRAP"
       "(.|\n)*= 4"},
      {{"monitor help"}, "busy-lock(.|\n)*  why "},
      // A second gdb while this one is attached is told why it is turned away.
      {{"shell timeout 20 gdb-multiarch -nx -batch -ex 'target remote 127.0.0.1:@PORT@'",
        "print 3 + 3"},
       "Remote failure reply: E\\.a debugger is attached to this board already(.|\n)*= 6"},
      {{"kill"}, "\\[Inferior 1 \\(Remote target\\) killed\\]"},
  };
  std::vector<std::vector<std::string>> commands;
  for (const Step& s : table) commands.push_back(s.commands);
  const Table t = run_steps("daily", {"--seconds", "100000"}, commands);
  ASSERT_EQ(t.steps.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(std::regex_search(t.steps[i], std::regex(table[i].expect)))
        << "step " << i << " (" << table[i].commands.front() << ") printed:\n"
        << t.steps[i];
  }
  EXPECT_EQ(t.emu.status, 0) << t.emu.err;
  if (HasFailure()) std::cerr << "gdb printed:\n" << t.all;
}

}  // namespace

namespace {

// The head of delay()'s busy wait in the image: the target of its first backward branch.
std::string busy_wait_head() {
  const fs::path out = proc::scratch("disassemble.out");
  proc::finish(proc::start(
      "/usr/bin/timeout",
      {"60", "gdb-multiarch", "-nx", "-batch", "-ex", "file " + image, "-ex", "disassemble delay"},
      nullptr, &out));
  const std::string text = proc::slurp(out);
  static const std::regex branch(
      "0x([0-9a-f]+) <\\+[0-9]+>:\\tb[a-z]{2}(\\.n|\\.w)?\\t0x([0-9a-f]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), branch);
       it != std::sregex_iterator(); ++it) {
    if (std::stoul((*it)[3], nullptr, 16) < std::stoul((*it)[1], nullptr, 16)) return (*it)[3];
  }
  ADD_FAILURE() << "no backward branch in delay():\n" << text;
  return "0";
}

// The emulator jumps over a busy wait's iterations when nothing watches it. A breakpoint inside
// one is hit at every iteration all the same, one loop period (in CPU cycles, from DWT
// CYCCNT) apart.
std::vector<unsigned> deltas_printed(const std::string& text) {
  std::vector<unsigned> deltas;
  const std::regex delta("(^|\n)delta=([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), delta);
       it != std::sregex_iterator(); ++it) {
    deltas.push_back(static_cast<unsigned>(std::stoul((*it)[2])));
  }
  return deltas;
}

TEST(Gdb, ABreakpointInsideABusyWaitIsHitAtEveryIteration) {
  const std::string head = busy_wait_head();
  const Session s =
      debug("busy", {"--seconds", "20"},
            {"break compensate", "continue", "delete", "break *0x" + head, "continue",
             "set $prev = *(unsigned*)0xE0001004", "set $n = 0", "while $n < 200", "continue",
             "set $now = *(unsigned*)0xE0001004", "printf \"delta=%u\\n\", $now - $prev",
             "set $prev = $now", "set $n = $n + 1", "end", "kill"});
  const std::vector<unsigned> deltas = deltas_printed(s.gdb);
  ASSERT_EQ(deltas.size(), 200u) << s.gdb;
  // One iteration: a load of the counter, a subtraction, a compare and a branch: the delta
  // seen most.
  unsigned period = 0;
  for (const unsigned d : deltas) {
    if (std::count(deltas.begin(), deltas.end(), d) >
        std::count(deltas.begin(), deltas.end(), period)) {
      period = d;
    }
  }
  EXPECT_GE(period, 4u);
  EXPECT_LE(period, 12u);
  // No iteration jumped over: 200 hits in 200 periods (a millisecond's end may fall inside,
  // and the tick's interrupt: a few hits a little further apart).
  EXPECT_GE(std::count(deltas.begin(), deltas.end(), period), 195) << s.gdb;
  EXPECT_LT(*std::max_element(deltas.begin(), deltas.end()), 400u) << s.gdb;
}

// Halted in the middle of a wait the emulator is jumping over, with a breakpoint then put at
// the loop's head, the run goes on for up to a millisecond of iterations before the first hit
// (in ten rounds here, a first hit 29962 cycles after the halt where one period, 6, was due).
// The emulator's busy-wait skipping is being made exact apart from this branch; until then
// the test stays off.
TEST(Gdb, AfterAHaltInABusyWaitTheNextIterationHitsItsBreakpoint) {
  const std::string head = busy_wait_head();
  std::vector<std::string> commands{
      "break compensate", "continue", "delete", "set $worst = 0", "set $round = 0",
      "while $round < 10",
      // Ctrl-C in a wait with more than 10 ms of it to go.
      "set $in_wait = 0", "while !$in_wait", "shell (sleep 0.1; kill -INT $PPID) &", "continue",
      "set $in_wait = $pc >= 0x" + head + " && $pc < 0x" + head + " + 12 && $r0 > 10", "end",
      "set $t0 = *(unsigned*)0xE0001004", "break *0x" + head, "continue",
      "set $first = *(unsigned*)0xE0001004 - $t0", "if $first > $worst", "set $worst = $first",
      "end", "delete", "set $round = $round + 1", "end", "printf \"worst=%u\\n\", $worst", "kill"};
  const Session s = debug("busy-halt", {"--seconds", "60", "--realtime"}, commands);
  // One period at the most (the halt may come at any instruction of the loop).
  EXPECT_LE(std::stoul(said(s.gdb, "worst")), 12u) << s.gdb;
}

}  // namespace

namespace {

// The text a file holds once it holds part (waiting at most the seconds given); empty when it
// did not.
std::string once_it_says(const fs::path& file, const std::string& part, int seconds) {
  for (int i = 0; i < 10 * seconds; ++i) {
    const std::string text = proc::slurp(file);
    if (text.find(part) != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// The little-endian word at a byte offset.
unsigned word_at(const std::string& bytes, std::size_t at) {
  unsigned word = 0;
  for (std::size_t i = 4; i-- > 0;) word = word << 8 | static_cast<unsigned char>(bytes[at + i]);
  return word;
}

// The debug image's bytes as a flash tool writes them.
const std::string image_bin = image.substr(0, image.size() - 4) + ".bin";

// The ROM boot loader on the terminal, and gdb on the board at the same time: gdb halts the
// board in the boot loader and reads its system memory, stm32flash writes, verifies and starts
// the image through the terminal while gdb waits in `continue`, and the image the boot
// loader's Go started stops at gdb's breakpoint in the compensation, its raw words read from
// the simulated sensor. The console up to there is that of a run started as Go leaves the
// chip, and the flash file keeps the image.
TEST(Gdb, TheBootLoaderTakesAnImageFromStm32flashWhileGdbWaitsAtABreakpointInIt) {
  const fs::path flash = proc::scratch("loader.flash");
  const fs::path out = proc::scratch("loader.emu.out");
  const fs::path err = proc::scratch("loader.emu.err");
  const std::vector<std::string> sensor{"--raw-ut", "27898", "--raw-up", "5000000"};
  std::vector<std::string> args{"--gdb",        "0",         "--gdb-wait", "--boot",
                                "loader",       "--serial",  "pty",        "--flash",
                                flash.string(), "--seconds", "60"};
  args.insert(args.end(), sensor.begin(), sensor.end());
  const proc::Child child = proc::start(emu, args, nullptr, &out, &err);
  const int port = port_of(err);
  ASSERT_GT(port, 0) << proc::slurp(err);
  std::smatch m;
  const std::string said_err = proc::slurp(err);
  ASSERT_TRUE(std::regex_search(said_err, m, std::regex("USART1 on (/dev/[^\n]+)\n"))) << said_err;
  const std::string pty = m[1];

  const GdbRun gdb_run = start_gdb("loader", image, port,
                                   "printf \"at_0=0x%x 0x%x\\n\", *(unsigned*)0, *(unsigned*)4\n"
                                   "printf \"system_memory=0x%x 0x%x\\n\", *(unsigned*)0x1FFFF000, "
                                   "*(unsigned*)0x1FFFF004\n"
                                   "printf \"flash_kib=%u\\n\", *(unsigned short*)0x1FFFF7E0\n"
                                   "printf \"flash_before=0x%x\\n\", *(unsigned*)0x08000000\n"
                                   "break compensate\n"
                                   "echo @@flash now\\n\n"
                                   "continue\n"
                                   "printf \"ut=%u\\n\", $r0\n"
                                   "printf \"up=%u\\n\", $r1\n"
                                   "printf \"flash_after=0x%x 0x%x\\n\", *(unsigned*)0x08000000, "
                                   "*(unsigned*)0x08000004\n"
                                   "printf \"at_0_after=0x%x\\n\", *(unsigned*)0\n"
                                   "kill\n");
  const bool continuing = !once_it_says(gdb_run.out, "@@flash now", 30).empty();
  proc::Result flashed;
  if (continuing) {
    flashed = proc::run("/usr/bin/timeout", {"60", STM32FLASH, "-m", "8n1", "-b", "115200", "-w",
                                             image_bin, "-v", "-g", "0x08000000", pty});
  }
  const proc::Result gdb = proc::finish(gdb_run.child);
  const proc::Result board = end_of_session(child, out);
  const std::string gdb_said = gdb_run.said();
  ASSERT_TRUE(continuing) << gdb_said;
  EXPECT_NE(gdb.status, 124) << "gdb timed out:\n" << gdb_said;

  // Halted in the boot loader: system memory at 0 (BOOT0 high), its table's stack pointer and
  // reset vector, the flash size in KiB below the option bytes, flash erased.
  EXPECT_EQ(said(gdb_said, "at_0"), "0x20001000 0x1ffff405") << gdb_said;
  EXPECT_EQ(said(gdb_said, "system_memory"), "0x20001000 0x1ffff405");
  EXPECT_EQ(said(gdb_said, "flash_kib"), "512");
  EXPECT_EQ(said(gdb_said, "flash_before"), "0xffffffff");

  EXPECT_EQ(flashed.status, 0) << flashed.out << flashed.err;
  const std::string bin = proc::slurp(image_bin);
  char last[64];
  std::snprintf(last, sizeof last, "Wrote and verified address 0x%08zx (100.00%%) Done.",
                0x0800'0000 + bin.size());
  EXPECT_NE(flashed.out.find(last), std::string::npos) << flashed.out;
  EXPECT_NE(flashed.out.find("Starting execution at address 0x08000000... done."),
            std::string::npos)
      << flashed.out;

  // Stopped at the compensation of the image Go started, from its own flash.
  EXPECT_NE(gdb_said.find("Breakpoint 1, compensate (ut="), std::string::npos) << gdb_said;
  EXPECT_EQ(said(gdb_said, "ut"), "27898") << gdb_said;
  EXPECT_EQ(said(gdb_said, "up"), std::to_string(5000000 >> 5));
  ASSERT_GE(bin.size(), 8u);
  char vectors[64];
  std::snprintf(vectors, sizeof vectors, "0x%x 0x%x", word_at(bin, 0), word_at(bin, 4));
  EXPECT_EQ(said(gdb_said, "flash_after"), vectors);
  EXPECT_EQ(said(gdb_said, "at_0_after"), "0x20001000") << "Go leaves BOOT0 high";
  EXPECT_NE(gdb_said.find("[Inferior 1 (Remote target) killed]"), std::string::npos);

  EXPECT_EQ(board.status, 0) << board.err;
  // The image's console up to the breakpoint: a run started as Go leaves the chip prints the
  // same (the boot loader's answers went to the terminal only).
  std::vector<std::string> direct_args{"--seconds", "8", "--boot", "go"};
  direct_args.insert(direct_args.end(), sensor.begin(), sensor.end());
  direct_args.push_back(image);
  const proc::Result direct = proc::run(emu, direct_args);
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_NE(board.out.find("MD: 2868"), std::string::npos) << "the calibration, read before";
  EXPECT_EQ(board.out, direct.out.substr(0, board.out.size()));
  const std::string held = proc::slurp(flash);
  ASSERT_EQ(held.size(), 512u * 1024u);
  EXPECT_EQ(held.substr(0, bin.size()), bin);
}

}  // namespace

namespace {

// The device times `monitor time` printed, in order.
std::vector<double> device_times(const std::string& text) {
  std::vector<double> times;
  const std::regex time("device time ([0-9.]+) s");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), time); it != std::sregex_iterator();
       ++it) {
    times.push_back(std::stod((*it)[1]));
  }
  return times;
}

// A reader that keeps the terminal open and reads nothing holds the board once the terminal's
// buffer is full, so that it loses nothing; the debugger is served all the while. Once the
// reader is gone, the bytes are dropped and the board runs on.
TEST(Gdb, ATerminalNobodyReadsHoldsTheBoardAndTheDebuggerIsStillServed) {
  const fs::path out = proc::scratch("stalled.emu.out");
  const fs::path err = proc::scratch("stalled.emu.err");
  const proc::Child child = proc::start(
      emu, {"--gdb", "0", "--gdb-wait", "--serial", "pty", "--seconds", "100000", image}, nullptr,
      &out, &err);
  const int port = port_of(err);
  ASSERT_GT(port, 0) << proc::slurp(err);
  std::smatch m;
  const std::string said_err = proc::slurp(err);
  ASSERT_TRUE(std::regex_search(said_err, m, std::regex("USART1 on (/dev/[^\n]+)\n"))) << said_err;
  const int reader = open(m[1].str().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  // Rounds of running for a moment, until the cycle counter stood still over two of them
  // (or sixty rounds); then the reader goes and the board runs once more.
  const GdbRun gdb_run =
      start_gdb("stalled", image, port,
                "set $n = 0\nset $still = 0\nset $prev = 0\n"
                "while $n < 60 && $still < 2\n"
                "shell (sleep 0.3; kill -INT $PPID) &\n"
                "continue\n"
                "set $now = *(unsigned*)0xE0001004\n"
                "if $now == $prev\nset $still = $still + 1\nelse\nset $still = 0\nend\n"
                "set $prev = $now\nset $n = $n + 1\n"
                "end\n"
                "printf \"rounds_still=%d\\n\", $still\n"
                "monitor time\n"
                "echo @@reader goes\\n\n"
                "shell sleep 0.5\n"
                "shell (sleep 0.3; kill -INT $PPID) &\n"
                "continue\n"
                "monitor time\n"
                "kill\n");
  const bool reader_goes = !once_it_says(gdb_run.out, "@@reader goes", 100).empty();
  close(reader);
  const proc::Result gdb = proc::finish(gdb_run.child);
  const proc::Result board = end_of_session(child, out);
  const std::string gdb_said = gdb_run.said();
  ASSERT_TRUE(reader_goes) << gdb_said;
  EXPECT_NE(gdb.status, 124) << "gdb timed out:\n" << gdb_said;

  EXPECT_EQ(said(gdb_said, "rounds_still"), "2") << "held while nobody reads:\n" << gdb_said;
  const std::vector<double> times = device_times(gdb_said);
  ASSERT_EQ(times.size(), 2u) << gdb_said;
  EXPECT_GT(times[0], 0.0) << "the board ran until the terminal was full";
  EXPECT_GT(times[1], times[0]) << "the reader gone, the board runs on:\n" << gdb_said;
  EXPECT_EQ(board.status, 0) << board.err;
  EXPECT_NE(board.err.find("bytes of USART1 went to the terminal while nobody had it open"),
            std::string::npos)
      << board.err;
}

}  // namespace
