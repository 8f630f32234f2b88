// The one run loop of the emulated board: slices of device time, paced to the wall clock or
// not, SIGINT and SIGTERM, and the end of a run. What else a run serves (the console, the
// terminal of USART1, a debugger) takes part as a Participant, polled between slices, so that
// any of them combine in one run.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/board.h"
#include "sim/bus.h"

namespace emu {

// One of the things a run serves between slices. Every call has a default that does nothing,
// so that each participant says only what it takes part in.
class Participant {
 public:
  Participant() = default;
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  virtual ~Participant() = default;

  // Between slices: takes what came in (bytes for USART1's RX line, a debugger's packets),
  // waiting up to wait_ms for it (more than 0 only while it holds the board). True when it
  // gave the board input.
  virtual bool poll(int /*wait_ms*/) { return false; }
  // Takes something from outside at its polls (a terminal, a debugger): while another does
  // too, a holder's waits are kept short, so that each is served promptly.
  virtual bool listens() const { return false; }
  // The board ran (a slice, or a wait for input): what it sent goes out, a stop is told.
  virtual void ran(Status /*status*/) {}
  // The latest device time the next slice may end at, from now.
  virtual sim::Nanos next_poll(sim::Nanos /*now*/) const { return sim::forever; }
  // Holds the board stopped (a debugger's halt, a terminal whose reader has not taken what
  // the board sent): device time stands still, the participants are served meanwhile.
  virtual bool holds() const { return false; }
  // Feeds USART1's RX line. Unpaced, a slice then ends as soon as the ROM boot loader waits
  // for a byte, and the wait is spent in wait_input.
  virtual bool feeds_input() const { return false; }
  // Waits up to ms milliseconds of wall time for input, taking none.
  virtual void wait_input(int /*ms*/) {}
  // Asks for the run to end (a debugger's kill).
  virtual bool ends_run() const { return false; }
  // The run is over: the board's status, and whether the device time asked for was reached.
  virtual void ended(Status /*status*/, bool /*reached_end*/) {}
  // Still wants serving once the run is over (a debugger looking at a board that stopped for
  // good, a terminal whose reader has not taken the last bytes).
  virtual bool lingers() const { return false; }
  // The run's last step, after the board recorded its end: the last bytes out.
  virtual void finish() {}
};

// now + span, or limit when that comes first (without going past the largest device time).
inline sim::Nanos no_later(sim::Nanos now, sim::Nanos span, sim::Nanos limit) {
  return limit - now > span ? now + span : limit;
}

// Where a run is.
enum class RunState : std::uint8_t {
  running,            // slices of device time
  held,               // a participant holds the board stopped: device time stands still
  waiting_for_input,  // the ROM boot loader waits for a byte: device time passes as wall time
  over,               // the run ended; participants that linger are still served
};

struct RunLimits {
  sim::Nanos end = sim::forever;  // the device time the run ends at
  bool realtime = false;          // paced to the wall clock
};

class Runner {
 public:
  // Slices when paced to the wall clock: short, so that output and interrupts are timely.
  // Unpaced, long enough for the idle stretches between readings to be jumped over whole (a
  // few milliseconds of wall time); participants ask for shorter ones.
  static constexpr sim::Nanos paced_slice_ns = 10 * sim::ns_per_ms;
  static constexpr sim::Nanos slice_ns = 10 * sim::ns_per_s;
  // How long a participant that holds the board waits for its input at a time: how soon a
  // held board sees SIGINT; shorter while another participant listens too.
  static constexpr int hold_wait_ms = 100;
  static constexpr int shared_wait_ms = 10;
  // The longest wait for a byte the ROM boot loader waits for, unpaced.
  static constexpr int input_wait_ms = 10;

  Runner(Board& board, RunLimits limits) : board_(board), limits_(limits) {}

  // Served between slices in the order added; each must outlive the runner's run and finish.
  void add(Participant& participant) { participants_.push_back(&participant); }

  // SIGINT and SIGTERM from now on end a run as its own end does (once running, a run is
  // left at a slice's end, never in the middle of one).
  static void catch_interrupts();

  // Runs the board to the end: the device time asked for, a fault or a finding, an interrupt,
  // or a participant's asking; then serves the participants that linger. The board's status.
  Status run();
  // Records the end of the run in the board, then gives each participant its finish, in the
  // order they were added.
  void finish();

  RunState state() const { return state_; }

 private:
  bool held() const;
  bool feeding() const;
  bool stop_asked() const;
  bool lingering() const;
  int hold_wait() const;
  sim::Nanos slice_end() const;
  Status wait_for_input();

  Board& board_;
  RunLimits limits_;
  std::vector<Participant*> participants_;
  RunState state_ = RunState::running;
};

}  // namespace emu
