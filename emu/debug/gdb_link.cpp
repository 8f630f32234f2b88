/*
 * Carries a gdb server's requests to the emulated board and the board's stops back to the server.
 * GdbLink turns register writes, watchpoints, resumes and monitor commands into calls on debug_,
 * and converts the event it takes from there into a gdb stop. DebugPort works beside the run: it
 * lets the server handle requests, passes on a stop after a stretch has run, and reports the end.
 * A taken stop sets the halted state and a resume clears it, which poll uses to answer a resume of
 * a board that can no longer run.
 */
#include "emu/gdb_link.h"

#include <cstdio>

#include "sim/faults.h"

namespace emu {
namespace {

// The bus fault kinds, as --fault and monitor fault take them.
std::string fault_kinds() {
  std::string out;
  // Counts on the kinds being numbered from 0 without gaps and on busy_lock being the last; a kind
  // added after it would be missing from the help.
  for (int k = 0; k <= static_cast<int>(sim::FaultKind::busy_lock); ++k) {
    out += (out.empty() ? "" : ", ") +
           std::string(sim::fault_kind_name(static_cast<sim::FaultKind>(k)));
  }
  return out;
}

std::string monitor_help() {
  return "monitor commands of the emulated board:\n"
         "  reset                  reset the board: the core starts again from its reset vector,\n"
         "                         every peripheral is reset; SRAM and device time stay\n"
         "  time                   device time, CPU cycles and instructions run\n"
         "  fault KIND[@FROM[-TO]] inject an I2C bus fault FROM to TO seconds from now (default:\n"
         "                         from now on); KIND: " +
         fault_kinds() +
         "\n"
         "  bus                    the last I2C transactions\n"
         "  regs PERIPHERAL        a peripheral's registers by name (e.g. i2c2, usart1, rcc)\n"
         "  help                   this text\n";
}

WatchKind kind_of(gdb::WatchKind kind) {
  switch (kind) {
    case gdb::WatchKind::read:
      return WatchKind::read;
    case gdb::WatchKind::access:
      return WatchKind::access;
    case gdb::WatchKind::write:
      break;
  }
  return WatchKind::write;
}

gdb::WatchKind kind_of(WatchKind kind) {
  switch (kind) {
    case WatchKind::read:
      return gdb::WatchKind::read;
    case WatchKind::access:
      return gdb::WatchKind::access;
    case WatchKind::write:
      break;
  }
  return gdb::WatchKind::write;
}

// The result is a view into the caller's text, valid only as long as that text is; text of blanks
// alone comes out empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::string seconds(sim::Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9f s", static_cast<double>(t) / sim::ns_per_s);
  return text;
}

}  // namespace

std::optional<gdb::Stop> GdbLink::take_stop() {
  const DebugEvent e = debug_.take_event();
  gdb::Stop stop;
  switch (e.kind) {
    case DebugEvent::Kind::none:
      return std::nullopt;
    case DebugEvent::Kind::breakpoint:
      stop.why = gdb::Stop::Why::breakpoint;
      break;
    case DebugEvent::Kind::step:
      stop.why = gdb::Stop::Why::step;
      break;
    case DebugEvent::Kind::watchpoint:
      stop.why = gdb::Stop::Why::watchpoint;
      stop.kind = kind_of(e.watch);
      stop.data_address = e.address;
      break;
  }
  // Reached only with a real event: the none case has returned above and left the halted state
  // alone.
  halted_ = true;
  return stop;
}

// An empty refusal means the write was done; otherwise the text is the reason. The number is
// checked here, so set_reg gets only 0 to register_count - 1.
gdb::Refusal GdbLink::write_register(int n, std::uint32_t value) {
  if (n < 0 || n >= DebugAccess::register_count) return "no register " + std::to_string(n);
  debug_.set_reg(n, value);
  return "";
}

gdb::Refusal GdbLink::insert_watchpoint(gdb::WatchKind kind, std::uint32_t address,
                                        std::uint32_t size) {
  return debug_.add_watchpoint(kind_of(kind), address, size);
}

gdb::Refusal GdbLink::remove_watchpoint(gdb::WatchKind kind, std::uint32_t address,
                                        std::uint32_t size) {
  return debug_.remove_watchpoint(kind_of(kind), address, size);
}

void GdbLink::resume(bool step) {
  if (step) {
    debug_.step();
  } else {
    debug_.resume();
  }
  halted_ = false;
}

std::string GdbLink::monitor(std::string_view command) {
  command = trim(command);
  const std::size_t space = command.find(' ');
  const std::string_view verb = command.substr(0, space);
  // Without the test for npos, space + 1 would wrap to 0 and the argument would be the whole
  // command, so a plain reset would fail its check for an empty argument.
  const std::string_view arg =
      space == std::string_view::npos ? std::string_view() : trim(command.substr(space + 1));
  if (verb == "help" || verb.empty()) return monitor_help();
  if (verb == "reset" && arg.empty()) {
    debug_.reset();
    // gdb keeps the registers it read before: the one command that drops them.
    return "board reset: the core starts again at its reset vector; device time goes on at " +
           seconds(debug_.now_ns()) +
           "\n(gdb shows the registers of before until `maint flush register-cache`)\n";
  }
  if (verb == "time" && arg.empty()) return time();
  if (verb == "fault") return fault(arg);
  if (verb == "bus" && arg.empty()) return bus();
  if (verb == "regs") return regs(arg);
  return "unknown monitor command '" + std::string(command) +
         "'; accepted: reset, time, fault KIND[@FROM[-TO]], bus, regs PERIPHERAL, help\n";
}

std::string GdbLink::time() const {
  char text[160];
  std::snprintf(text, sizeof text,
                "device time %s, %llu CPU cycles, %llu instructions, SYSCLK %u Hz\n",
                seconds(debug_.now_ns()).c_str(), static_cast<unsigned long long>(debug_.cycles()),
                static_cast<unsigned long long>(debug_.instructions()), debug_.sysclk());
  return text;
}

std::string GdbLink::fault(std::string_view spec) {
  std::string error;
  auto window = sim::parse_fault_window(spec, error);
  if (!window) return "fault: " + error + " (seconds from now)\n";
  const sim::Nanos now = debug_.now_ns();
  // The window is parsed relative to now and handed on in device time: at 2 s, a window of 1 to 3
  // becomes 3 s to 5 s, which is also what the reply shows.
  window->from += now;
  // forever is a marker, not a time: with now added it would no longer compare equal, and the
  // reply would print an end instead of "on".
  if (window->to != sim::forever) window->to += now;
  debug_.add_fault(*window);
  return std::string("fault ") + sim::fault_kind_name(window->kind) + " from " +
         seconds(window->from) +
         (window->to == sim::forever ? " on" : " to " + seconds(window->to)) + "\n";
}

std::string GdbLink::bus() const {
  const auto lines = debug_.recent_bus();
  if (lines.empty()) return "no I2C transactions since the debugger first attached\n";
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string GdbLink::regs(std::string_view name) {
  const auto regs = debug_.peripheral(name);
  if (!regs) {
    std::string names;
    for (const std::string& n : debug_.peripheral_names()) names += (names.empty() ? "" : ", ") + n;
    return "regs: no peripheral '" + std::string(name) + "'; accepted: " + names + "\n";
  }
  std::string out;
  for (const PeripheralRegister& r : *regs) {
    char line[80];
    std::snprintf(line, sizeof line, "  %-10s 0x%08X  0x%08X\n", r.name.c_str(), r.address,
                  r.value);
    out += line;
  }
  return out;
}

// ---- the debugger beside a run ------------------------------------------------------------

bool DebugPort::poll(int wait_ms) {
  // Requests are served before the check below, so a resume taken in this call gets its answer in
  // the same call.
  server_.poll(wait_ms);
  if (stopped_for_good_ && !link_.halted()) {
    // Nothing runs a board that stopped for good: a resume is answered with the stop again.
    link_.stopped_for_good();
    server_.report_stop({gdb::Stop::Why::fault});
  }
  return false;
}

// The status is not needed: the stop comes from the event GdbLink takes, and a stretch without one
// reports nothing. A board that stopped for good is handled in ended.
void DebugPort::ran(Status /*status*/) {
  if (const auto stop = link_.take_stop()) server_.report_stop(*stop);
}

// A status other than running wins over reached_end and is reported as a fault. A board still
// running that has not reached the end reports nothing.
void DebugPort::ended(Status status, bool reached_end) {
  if (status != Status::running) {
    // The board stopped for good: a debugger may still look at it until it leaves.
    stopped_for_good_ = true;
    link_.stopped_for_good();
    server_.report_stop({gdb::Stop::Why::fault});
  } else if (reached_end) {
    gdb::Stop ended;
    ended.why = gdb::Stop::Why::exited;
    server_.report_stop(ended);
  }
}

}  // namespace emu
