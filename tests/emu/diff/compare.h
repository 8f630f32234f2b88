// Runs one image on the emulated board in several ways that must come out the same, and
// names the first place where two of them part: the whole board state at checkpoints (core
// registers, SRAM, every peripheral word, counts), the console bytes, the event log (console
// lines, bus transactions and exceptions with their device times), the exceptions seen by
// the board's callback, and the debugger's stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/board.h"
#include "emu/debug_access.h"
#include "emu/elf_image.h"
#include "emu/snapshot.h"
#include "sim/bus.h"

namespace emu_diff {

// What every way of running shares: the image and the board's surroundings.
struct Setup {
  emu::Image image;
  double rx_flood = 0;
  std::vector<sim::FaultWindow> faults;
  emu::Boot boot = emu::Boot::flash;
  std::vector<sim::Nanos> checkpoints;  // increasing; the last is the end of the run
};

struct Watch {
  emu::WatchKind kind = emu::WatchKind::write;
  std::uint32_t address = 0;
  std::uint32_t size = 4;
};

// One way of running it.
struct Way {
  bool skip = true;                    // BoardConfig::skip_busy_waits
  std::vector<sim::Nanos> slice_ends;  // run_until also ends here (between the checkpoints)
  std::vector<std::uint32_t> breakpoints;
  std::vector<Watch> watchpoints;
  // Past this many stops every point is removed (in every way at the same stop, if they
  // agree so far), so that a point in a long wait costs a bounded time.
  std::size_t max_stops = 400;
  bool every_snapshot = true;       // false: the state at the last checkpoint only
  bool end_at_max_stops = false;    // true: the run ends there instead
  bool read_at_slice_ends = false;  // the whole board read (and dropped) at each slice end
};

struct Stop {
  emu::DebugEvent event;
  sim::Nanos t = 0;
  std::uint64_t instructions = 0;
  std::uint32_t pc = 0;
};

struct Trace {
  std::vector<emu::Snapshot> states;  // at each checkpoint reached (or only the last)
  std::vector<emu::ExceptionEvent> exceptions;
  std::string console;
  std::vector<std::string> events;  // the event log's lines
  std::vector<Stop> stops;
  emu::Status status = emu::Status::running;
  std::string report;  // why the board stopped, when it did
  std::uint64_t run_calls = 0;
  std::uint64_t instructions = 0, skipped = 0;  // at the end
};

Trace run(const Setup& setup, const Way& way);

// Empty when the two traces agree; otherwise the earliest difference in device time, in
// words ("r3 0x00000004 against 0x00000005 at 12.500 us"). Stops are compared only when
// with_stops is set.
std::string compare(const Trace& a, const Trace& b, bool with_stops);

// Device times at which a run with every instruction executed is inside an IT block: for each
// IT instruction found in the image's code (at most max_points of them, from seed), the
// times one and two instructions after its first few executions. Also the times of the first
// arrivals at each address of heads (loop heads), a few cycles on.
std::vector<sim::Nanos> it_block_times(const Setup& setup, const std::vector<std::uint32_t>& heads,
                                       std::uint64_t seed, std::size_t max_points);

// Halfword-aligned addresses of IT instructions in the image's flash segments.
std::vector<std::uint32_t> it_instructions(const emu::Image& image);

// Slice ends: every period from period on, up to end.
std::vector<sim::Nanos> fixed_slices(sim::Nanos period, sim::Nanos end);
// count ends spread at random (from seed) over (0, end).
std::vector<sim::Nanos> random_slices(std::uint64_t seed, std::size_t count, sim::Nanos end);

// The comparisons of one image: each has a name and the first difference (empty: none).
struct Result {
  std::string name;
  std::string difference;
};

struct Plan {
  sim::Nanos fixed_slice = 0;     // 0: no run in fixed slices
  std::size_t random_slices = 0;  // 0: no run with random slice ends
  bool it_slices = true;          // slices that end inside IT blocks and after loop heads
  bool unskipped_slices = true;   // the same slicing with every instruction executed
  std::vector<std::uint32_t> breakpoints;
  std::vector<Watch> watchpoints;
  std::vector<std::uint32_t> heads;  // loop heads (slice ends just after their arrivals)
  std::uint64_t seed = 1;
  sim::Nanos skip_off_end = 0;  // 0: the runs with every instruction go to the last checkpoint
};

// Figures of a comparison, for the benchmark.
struct Figures {
  std::size_t runs = 0;
  std::size_t checkpoints = 0;
  double device_seconds = 0;                    // summed over runs
  std::uint64_t instructions = 0, skipped = 0;  // of the runs that skip, summed
};

std::vector<Result> compare_all(const Setup& setup, const Plan& plan, Figures* figures = nullptr);

}  // namespace emu_diff
