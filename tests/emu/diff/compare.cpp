// Runs an image several ways and compares what each left behind.
#include "compare.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>

#include "emu/memory_map.h"
#include "sim/world.h"

namespace emu_diff {
namespace {

using emu::format_time;

// A fresh file for one run's event log, removed when the run is done.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/emu-diff-XXXXXX";
    // mkstemp replaces the X's inside path_ itself, so from here on path_ holds the name of the
    // file that was really created.
    const int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("cannot create a file for the event log in " + path_);
    // Only the name is needed: run() gives the path to sim::EventLog::open, so this descriptor
    // would just stay open unused.
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // A copy would hold the same path, and whichever object died first would delete the other's
  // file.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A last line with no newline is still returned, and a file that cannot be opened gives no lines.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Device time of an event log line ({"t":1.034123000,...}).
sim::Nanos line_time(const std::string& line) {
  constexpr std::string_view head = "{\"t\":";
  if (line.compare(0, head.size(), head) != 0) return 0;
  // strtod stops at the comma after the number. Adding 0.5 before the cast rounds to the nearest
  // nanosecond, so 1.034123000 gives 1034123000 even if the product falls a hair below it. A line
  // without the head counts as time 0.
  return static_cast<sim::Nanos>(std::strtod(line.c_str() + head.size(), nullptr) * 1e9 + 0.5);
}

// The value of the kind is the index, so the table must keep the enum's order and gain an entry
// with each new kind; otherwise the read goes past its end. stop_name depends on the same rule.
const char* kind_name(emu::ExceptionEvent::Kind k) {
  static constexpr const char* names[] = {"entry", "tail chain", "exit"};
  return names[static_cast<int>(k)];
}

std::string exception_text(const emu::ExceptionEvent& e) {
  char text[96];
  std::snprintf(text, sizeof text, "%s of exception %d at %s", kind_name(e.kind), e.number,
                format_time(e.t).c_str());
  return text;
}

const char* stop_name(emu::DebugEvent::Kind k) {
  static constexpr const char* names[] = {"none", "breakpoint", "step", "watchpoint"};
  return names[static_cast<int>(k)];
}

std::string stop_text(const Stop& s) {
  char text[160];
  std::snprintf(
      text, sizeof text,
      "%s (address 0x%08" PRIX32 ") with PC 0x%08" PRIX32 ", %" PRIu64 " instructions, at %s",
      stop_name(s.event.kind), s.event.address, s.pc, s.instructions, format_time(s.t).c_str());
  return text;
}

// Time and instruction count are part of the match, so two ways agree only if they stop at the
// same moment, not merely at the same address.
bool same_stop(const Stop& a, const Stop& b) {
  return a.event.kind == b.event.kind && a.event.watch == b.event.watch &&
         a.event.address == b.event.address && a.t == b.t && a.instructions == b.instructions &&
         a.pc == b.pc;
}

// The earliest of the differences found so far.
struct Earliest {
  // The largest value stands for "nothing found yet"; compare() tests for it before it places a
  // console difference.
  sim::Nanos t = ~sim::Nanos{0};
  std::string what;
  void offer(sim::Nanos at, std::string text) {
    // Strictly earlier wins, so on a tie the first offer stays. The order of the checks in
    // compare() therefore decides which of several differences at one time is named.
    if (at < t) {
      t = at;
      what = std::move(text);
    }
  }
};

}  // namespace

// Builds a new world and board for each call, so that runs share nothing but the setup. The
// callbacks fill the console and the exceptions while the board runs, the loop below adds stops
// and snapshots, and the event log is read back from its file at the end. A refused point or a log
// that cannot be opened throws.
Trace run(const Setup& setup, const Way& way) {
  Trace trace;
  TempFile log;
  {
    // The inner scope destroys the board, the world and the event log before the file is read, so
    // whatever they still write on the way out is in it.
    sim::WorldSettings settings;
    settings.faults = setup.faults;
    std::string error;
    auto events = sim::EventLog::open(log.path(), error);
    if (!events) throw std::runtime_error(error);
    sim::World world(settings, std::move(events));
    emu::BoardConfig config;
    config.world = &world;
    config.usart1 = [&trace](std::uint8_t byte) {
      trace.console.push_back(static_cast<char>(byte));
    };
    config.usart2_line = [](std::string_view) {};
    config.warning = [](std::string_view) {};
    config.on_exception = [&trace](const emu::ExceptionEvent& e) { trace.exceptions.push_back(e); };
    config.rx_flood = setup.rx_flood;
    config.boot = setup.boot;
    config.skip_busy_waits = way.skip;
    emu::Board board(setup.image, config);
    emu::DebugAccess& debug = board.debug();
    // A point the board refuses would make the two ways alike for the wrong reason.
    for (const std::uint32_t b : way.breakpoints) {
      if (const std::string why = debug.add_breakpoint(b); !why.empty()) {
        throw std::invalid_argument("breakpoint refused: " + why);
      }
    }
    for (const Watch& w : way.watchpoints) {
      if (const std::string why = debug.add_watchpoint(w.kind, w.address, w.size); !why.empty()) {
        throw std::invalid_argument("watchpoint refused: " + why);
      }
    }
    const bool points = !way.breakpoints.empty() || !way.watchpoints.empty();

    // Every end, in order: the checkpoints (marked) and the slice ends between them.
    std::vector<std::pair<sim::Nanos, bool>> ends;
    for (const sim::Nanos t : setup.checkpoints) ends.emplace_back(t, true);
    for (const sim::Nanos t : way.slice_ends) {
      // Slice ends at or past the last checkpoint are dropped, so slicing cannot make a run longer
      // than its unsliced partner.
      if (!setup.checkpoints.empty() && t < setup.checkpoints.back()) ends.emplace_back(t, false);
    }
    // false sorts before true, so at equal times the slice end comes before the checkpoint. The
    // second of the two finds the clock already there, runs nothing and just takes its snapshot.
    std::sort(ends.begin(), ends.end());
    const sim::Nanos last = setup.checkpoints.empty() ? 0 : setup.checkpoints.back();

    for (const auto& [end, checkpoint] : ends) {
      if (trace.status != emu::Status::running) break;
      // A debugger stop returns before the end is reached, so run_until is called again until the
      // clock gets there. Without points a single call is enough.
      while (board.now() < end) {
        trace.status = board.run_until(end);
        ++trace.run_calls;
        if (trace.status != emu::Status::running) {
          trace.report = board.report();
          break;
        }
        if (!points) break;
        const emu::DebugEvent e = debug.take_event();
        if (e.kind == emu::DebugEvent::Kind::none) break;
        // The stop is recorded before resume(), while the clock, the count and the PC still belong
        // to it.
        trace.stops.push_back(
            {e, board.now(), board.instructions(), debug.reg(emu::DebugAccess::pc)});
        // Tested after the push, so with the default of 400 the 400th stop is still recorded and
        // the points go right after it.
        if (trace.stops.size() >= way.max_stops) {
          if (way.end_at_max_stops) {
            trace.report = "the last stop";
            // The status serves as a marker here: it ends the outer loop and keeps the snapshot
            // below from being taken, though the board itself has not faulted. The report tells
            // the two cases apart.
            trace.status = emu::Status::fault;
            break;
          }
          debug.remove_all_points();
        }
        debug.resume();
      }
      // A board that stopped early leaves no state for this checkpoint, so the number of states
      // tells compare() how far the run came.
      if (checkpoint && trace.status == emu::Status::running &&
          (way.every_snapshot || end == last)) {
        trace.states.push_back(emu::take_snapshot(board));
      } else if (!checkpoint && way.read_at_slice_ends) {
        (void)emu::take_snapshot(board);
      }
    }
    trace.instructions = board.instructions();
    trace.skipped = board.skipped_instructions();
    board.finish();
  }
  trace.events = read_lines(log.path());
  return trace;
}

// Each kind of record is walked to its first mismatch, which is offered with its device time;
// Earliest keeps the smallest. Later mismatches of the same kind are passed over, as they mostly
// follow from the first. When one record is longer, its first entry without a partner is offered
// too.
std::string compare(const Trace& a, const Trace& b, bool with_stops) {
  Earliest first;
  const std::size_t states = std::min(a.states.size(), b.states.size());
  for (std::size_t i = 0; i < states; ++i) {
    const std::string d = emu::first_difference(a.states[i], b.states[i]);
    if (!d.empty()) {
      first.offer(std::min(a.states[i].t, b.states[i].t),
                  "state at checkpoint " + std::to_string(i + 1) + ": " + d);
      break;
    }
  }
  if (a.status != b.status || a.states.size() != b.states.size()) {
    // The end itself has no common time, so the last checkpoint both runs reached stands in for
    // it, or 0 if there is none.
    const sim::Nanos t = states == 0 ? 0 : a.states[states - 1].t;
    first.offer(t, "the runs end differently: " + std::to_string(a.states.size()) + " against " +
                       std::to_string(b.states.size()) + " checkpoints reached (" +
                       (a.report.empty() ? "running" : a.report) + " / " +
                       (b.report.empty() ? "running" : b.report) + ")");
  }
  const std::size_t ne = std::min(a.exceptions.size(), b.exceptions.size());
  for (std::size_t i = 0; i < ne; ++i) {
    const emu::ExceptionEvent& x = a.exceptions[i];
    const emu::ExceptionEvent& y = b.exceptions[i];
    if (x.kind != y.kind || x.number != y.number || x.t != y.t) {
      first.offer(std::min(x.t, y.t), "exception event " + std::to_string(i + 1) + ": " +
                                          exception_text(x) + " against " + exception_text(y));
      break;
    }
  }
  if (a.exceptions.size() != b.exceptions.size()) {
    // The sizes differ, so the longer list has an entry at index ne, the length of the shorter
    // one.
    const auto& longer = a.exceptions.size() > b.exceptions.size() ? a.exceptions : b.exceptions;
    first.offer(longer[ne].t,
                std::to_string(a.exceptions.size()) + " against " +
                    std::to_string(b.exceptions.size()) +
                    " exception events; the first unmatched: " + exception_text(longer[ne]));
  }
  const std::size_t nl = std::min(a.events.size(), b.events.size());
  for (std::size_t i = 0; i < nl; ++i) {
    if (a.events[i] != b.events[i]) {
      first.offer(std::min(line_time(a.events[i]), line_time(b.events[i])),
                  "event log line " + std::to_string(i + 1) + ": " + a.events[i] + " against " +
                      b.events[i]);
      break;
    }
  }
  if (a.events.size() != b.events.size()) {
    const auto& longer = a.events.size() > b.events.size() ? a.events : b.events;
    first.offer(line_time(longer[nl]), std::to_string(a.events.size()) + " against " +
                                           std::to_string(b.events.size()) +
                                           " event log lines; the first unmatched: " + longer[nl]);
  }
  if (a.console != b.console) {
    // Stops at the first differing byte, or at the shorter length if one output begins with the
    // other. If a difference is already held, the offer below carries the same time and loses the
    // tie. If none is, it goes in at time 0, and no debugger stop can then displace it.
    std::size_t i = 0;
    while (i < a.console.size() && i < b.console.size() && a.console[i] == b.console[i]) ++i;
    // The console lines in the event log carry the times; this is the last resort.
    first.offer(first.t == ~sim::Nanos{0} ? 0 : first.t,
                "console byte " + std::to_string(i + 1) + " differs (" +
                    std::to_string(a.console.size()) + " against " +
                    std::to_string(b.console.size()) + " bytes)");
  }
  if (with_stops) {
    const std::size_t ns = std::min(a.stops.size(), b.stops.size());
    for (std::size_t i = 0; i < ns; ++i) {
      if (!same_stop(a.stops[i], b.stops[i])) {
        first.offer(std::min(a.stops[i].t, b.stops[i].t), "debugger stop " + std::to_string(i + 1) +
                                                              ": " + stop_text(a.stops[i]) +
                                                              " against " + stop_text(b.stops[i]));
        break;
      }
    }
    if (a.stops.size() != b.stops.size()) {
      const auto& longer = a.stops.size() > b.stops.size() ? a.stops : b.stops;
      first.offer(longer[ns].t,
                  std::to_string(a.stops.size()) + " against " + std::to_string(b.stops.size()) +
                      " debugger stops; the first unmatched: " + stop_text(longer[ns]));
    }
  }
  return first.what;
}

// Looks at every halfword without following the code, so a constant or the second half of a 32-bit
// instruction can match as well.
std::vector<std::uint32_t> it_instructions(const emu::Image& image) {
  std::vector<std::uint32_t> out;
  for (const emu::Segment& s : image.segments) {
    // The lower bound is tested first because the subtraction is unsigned and would wrap for an
    // address below flash.
    if (s.address < emu::flash_base || s.address - emu::flash_base >= emu::flash_size) continue;
    // i + 1 keeps the pair inside the segment; an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < s.bytes.size(); i += 2) {
      // Thumb halfwords are little-endian here: the bytes 0x18 0xBF make 0xBF18, whose mask is 8,
      // so it counts.
      const unsigned h = s.bytes[i] | s.bytes[i + 1] << 8;
      // 1011 1111 cond mask, mask not zero (zero is a hint: NOP, WFI, ...).
      if ((h & 0xFF00u) == 0xBF00u && (h & 0xFu) != 0) {
        out.push_back(s.address + static_cast<std::uint32_t>(i));
      }
    }
  }
  return out;
}

// Runs the image once with breakpoints on a sample of IT instructions and on the loop heads, then
// turns the time of each stop into slice ends shortly after it. The times serve runs without
// breakpoints, which works only because those follow the same device time.
std::vector<sim::Nanos> it_block_times(const Setup& setup, const std::vector<std::uint32_t>& heads,
                                       std::uint64_t seed, std::size_t max_points) {
  std::vector<std::uint32_t> its = it_instructions(setup.image);
  std::mt19937_64 random(seed);
  // Shuffling before the cut makes the sample spread over the whole image instead of taking its
  // lowest addresses; the seed makes it repeatable.
  std::shuffle(its.begin(), its.end(), random);
  if (its.size() > max_points) its.resize(max_points);
  // A stop at an address comes before its instruction runs: one and two cycles later the
  // core is inside the block (or just past a loop head).
  // The waits are skipped here too: a stop missed only means fewer times to choose from.
  Way probe;
  probe.end_at_max_stops = true;
  probe.breakpoints = its;
  probe.breakpoints.insert(probe.breakpoints.end(), heads.begin(),
                           heads.begin() + std::min(heads.size(), max_points));
  // An average of four stops for each point: 24 IT instructions and 2 heads give 4 * 27 = 108. The
  // budget is shared, so one busy loop can use up most of it.
  probe.max_stops = 4 * (probe.breakpoints.size() + 1);
  Setup quick = setup;
  // One checkpoint at the end is enough, since only the stops are used. With no checkpoints the
  // end is 0, nothing runs and the result is empty.
  quick.checkpoints = {setup.checkpoints.empty() ? 0 : setup.checkpoints.back()};
  const Trace t = run(quick, probe);
  std::vector<sim::Nanos> out;
  for (const Stop& s : t.stops) {
    // The clock may be 8 or 72 MHz; one and two cycles at the faster rounded up reach past
    // one and two instructions at either only at 72 MHz, so both rates are tried.
    for (const sim::Nanos step :
         {sim::Nanos{14}, sim::Nanos{28}, sim::Nanos{125}, sim::Nanos{250}}) {
      // A stop at 4000 ns gives 4014, 4028, 4125 and 4250. Times past the end of the run may
      // appear; run() drops them.
      out.push_back(s.t + step);
    }
  }
  // unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<sim::Nanos> fixed_slices(sim::Nanos period, sim::Nanos end) {
  std::vector<sim::Nanos> out;
  // A period of 0 would never move t forward.
  if (period == 0) return out;
  // The end is left out: a period of 10 gives 10, 20, 30 for an end of 35, but only 10, 20 for an
  // end of 30.
  for (sim::Nanos t = period; t < end; t += period) out.push_back(t);
  return out;
}

std::vector<sim::Nanos> random_slices(std::uint64_t seed, std::size_t count, sim::Nanos end) {
  std::vector<sim::Nanos> out;
  // The range 1 to end - 1 is empty for an end of 1, and for 0 the subtraction would wrap.
  if (end < 2) return out;
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<sim::Nanos> at(1, end - 1);
  for (std::size_t i = 0; i < count; ++i) out.push_back(at(random));
  // Duplicates may remain; run() finds the clock already at the second one and does not run the
  // board again.
  std::sort(out.begin(), out.end());
  return out;
}

// Makes two base runs, one with every instruction executed and one skipping the waits, and
// compares them. Each further run changes one thing, such as snapshots, slicing or points, and is
// compared with the run that otherwise matches it, so a difference points at that one thing.
std::vector<Result> compare_all(const Setup& setup, const Plan& plan, Figures* figures) {
  std::vector<Result> results;
  const sim::Nanos end = setup.checkpoints.empty() ? 0 : setup.checkpoints.back();
  auto count = [&](const Setup& s, const Trace& t) {
    if (figures == nullptr) return;
    ++figures->runs;
    figures->checkpoints += t.states.size();
    figures->instructions += t.instructions;
    figures->skipped += t.skipped;
    // Adds the planned length, so a run that stopped early still counts in full.
    figures->device_seconds +=
        static_cast<double>(s.checkpoints.empty() ? 0 : s.checkpoints.back()) / sim::ns_per_s;
  };
  auto go = [&](const Setup& s, const Way& w) {
    Trace t = run(s, w);
    count(s, t);
    return t;
  };

  // The runs with every instruction executed may stop at an earlier checkpoint.
  Setup short_setup = setup;
  if (plan.skip_off_end != 0) {
    std::erase_if(short_setup.checkpoints, [&](sim::Nanos t) { return t > plan.skip_off_end; });
    // If even the first checkpoint lies past the limit, the limit itself becomes the only one, so
    // that there is still a state to compare.
    if (short_setup.checkpoints.empty()) short_setup.checkpoints = {plan.skip_off_end};
  }
  const bool separate = short_setup.checkpoints != setup.checkpoints;
  const sim::Nanos short_end = short_setup.checkpoints.back();

  Way skipping;
  Way every;
  every.skip = false;
  const Trace reference = go(short_setup, every);
  const Trace skipped = go(setup, skipping);
  // Both sides need the same checkpoints, or compare() would report different ends. If the short
  // setup equals the full one, the run already made is used again.
  const Trace skipped_short = separate ? go(short_setup, skipping) : skipped;
  results.push_back(
      {"skipping against every instruction", compare(reference, skipped_short, false)});

  // Snapshots read the board as a debugger does: taking them changes nothing.
  Way quiet = skipping;
  quiet.every_snapshot = false;
  {
    Trace last_only = go(setup, quiet);
    Trace all = skipped;
    // States are matched by index, so the full list is cut down to its last entry to line up with
    // the single state of the quiet run. The exceptions, log and console are still compared in
    // full.
    if (!all.states.empty()) all.states.erase(all.states.begin(), all.states.end() - 1);
    results.push_back(
        {"snapshots at every checkpoint against the last only", compare(all, last_only, false)});
  }

  std::vector<sim::Nanos> inside;
  if (plan.it_slices) inside = it_block_times(setup, plan.heads, plan.seed, 24);
  auto sliced = [&](const char* name, std::vector<sim::Nanos> ends, bool read_too) {
    // This also covers a plan without it_slices, whose list stays empty but is passed in all the
    // same.
    if (ends.empty()) return;
    Way w = skipping;
    w.slice_ends = ends;
    const Trace cut = go(setup, w);
    results.push_back({std::string("one run against ") + name, compare(skipped, cut, false)});
    if (read_too) {
      // The debugger's reads of every register and word change nothing the program sees.
      w.read_at_slice_ends = true;
      // Compared with the sliced run, not the uncut one, so that only the reading differs between
      // the two.
      results.push_back({std::string(name) + ", the board read at each end against not",
                         compare(cut, go(setup, w), false)});
    }
    if (plan.unskipped_slices) {
      Way u = every;
      std::erase_if(ends, [&](sim::Nanos t) { return t >= short_end; });
      u.slice_ends = ends;
      results.push_back({std::string("every instruction, one run against ") + name,
                         compare(reference, go(short_setup, u), false)});
    }
  };
  if (plan.fixed_slice != 0) {
    // The temporary string lives until the end of this whole call, and sliced() copies the name
    // into its results before then.
    sliced(("slices of " + format_time(plan.fixed_slice)).c_str(),
           fixed_slices(plan.fixed_slice, end), false);
  }
  if (plan.random_slices != 0) {
    sliced("slices ending at random", random_slices(plan.seed, plan.random_slices, end), true);
  }
  sliced("slices ending inside IT blocks and loops", inside, false);

  if (!plan.breakpoints.empty() || !plan.watchpoints.empty()) {
    Way b = every;
    b.breakpoints = plan.breakpoints;
    b.watchpoints = plan.watchpoints;
    const Trace points_every = go(short_setup, b);
    // Only skipping changes; the points stay the same, so the stops themselves must agree and are
    // compared too.
    b.skip = true;
    const Trace points_skipped = go(short_setup, b);
    results.push_back({"breakpoints and watchpoints, skipping against every instruction",
                       compare(points_every, points_skipped, true)});
    // The reference run has no points and so no stops, which is why they are left out here; what
    // the program did must still be the same.
    results.push_back({"breakpoints and watchpoints against none (every instruction)",
                       compare(reference, points_every, false)});
  }
  return results;
}

}  // namespace emu_diff
