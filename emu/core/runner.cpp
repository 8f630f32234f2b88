/*
 * Drives the board in slices of device time and lets the participants act between them. Each pass
 * polls the participants, then either stays held, waits for input or runs the board up to the next
 * slice end, and reports the resulting status back through ran(). In real-time mode it sleeps
 * after a slice until the wall clock has caught up with the device. When the loop ends the
 * participants are told, and those that linger are polled until they let go or an interrupt or a
 * participant asks to stop.
 */
#include "emu/runner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace emu {
namespace {

volatile std::sig_atomic_t interrupt_seen = 0;

// The handler does no more than set a flag of the type a signal handler may write. stop_asked()
// sees it between slices, and nothing clears it, so a later run would end at once.
extern "C" void on_interrupt(int) { interrupt_seen = 1; }

using wall_clock = std::chrono::steady_clock;

}  // namespace

void Runner::catch_interrupts() {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
}

bool Runner::held() const {
  return std::any_of(participants_.begin(), participants_.end(),
                     [](const Participant* p) { return p->holds(); });
}

bool Runner::feeding() const {
  return std::any_of(participants_.begin(), participants_.end(),
                     [](const Participant* p) { return p->feeds_input(); });
}

bool Runner::stop_asked() const {
  return interrupt_seen != 0 || std::any_of(participants_.begin(), participants_.end(),
                                            [](const Participant* p) { return p->ends_run(); });
}

bool Runner::lingering() const {
  return std::any_of(participants_.begin(), participants_.end(),
                     [](const Participant* p) { return p->lingers(); });
}

// Listeners are polled one after another and their waits add up, so with two or more each gets
// shared_wait_ms.
int Runner::hold_wait() const {
  const auto listening = std::count_if(participants_.begin(), participants_.end(),
                                       [](const Participant* p) { return p->listens(); });
  return listening > 1 ? shared_wait_ms : hold_wait_ms;
}

sim::Nanos Runner::slice_end() const {
  const sim::Nanos now = board_.now();
  sim::Nanos end = no_later(now, limits_.realtime ? paced_slice_ns : slice_ns, limits_.end);
  // A participant that wants to be polled sooner shortens the slice for the whole board.
  for (const Participant* p : participants_) end = std::min(end, p->next_poll(now));
  return end;
}

// Nothing for the boot loader to do: waits for input, and lets device time pass as the wall
// clock did meanwhile.
Status Runner::wait_for_input() {
  const auto before = wall_clock::now();
  for (Participant* p : participants_) {
    if (p->feeds_input()) p->wait_input(input_wait_ms);
  }
  const sim::Nanos waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock::now() - before).count();
  return board_.run_until(no_later(board_.now(), waited, limits_.end));
}

Status Runner::run() {
  Status status = Status::running;
  // The wall time of device time 0, moved on by every hold so that a held board does not run
  // to catch up afterwards.
  wall_clock::time_point origin;
  // Starts true so that the first pass that is not held sets origin.
  bool was_held = true;
  while (status == Status::running && board_.now() < limits_.end && !stop_asked()) {
    bool input = false;
    const int wait_ms = hold_wait();
    for (Participant* p : participants_) {
      if (p->poll(p->holds() ? wait_ms : 0)) input = true;
    }
    if (held()) {
      state_ = RunState::held;
      was_held = true;
      continue;
    }
    if (was_held) {
      // With the board at 2 s, origin lies 2 s in the past, so a slice ending at 2.01 s is due 10
      // ms from now.
      origin = wall_clock::now() - std::chrono::nanoseconds(board_.now());
      was_held = false;
    }
    const bool fed = feeding();
    // Input that came in this pass skips the wait, so that the board runs and can take it.
    if (fed && !limits_.realtime && !input && board_.waiting_for_input()) {
      state_ = RunState::waiting_for_input;
      status = wait_for_input();
      for (Participant* p : participants_) p->ran(status);
      continue;
    }
    state_ = RunState::running;
    const sim::Nanos end = slice_end();
    status = fed && !limits_.realtime ? board_.run_until_waiting(end) : board_.run_until(end);
    for (Participant* p : participants_) p->ran(status);
    // ran() may have begun a hold, and then the next poll should not be delayed by a sleep.
    if (limits_.realtime && !held()) {
      std::this_thread::sleep_until(origin + std::chrono::nanoseconds(board_.now()));
    }
  }
  state_ = RunState::over;
  const bool reached_end = board_.now() >= limits_.end;
  for (Participant* p : participants_) p->ended(status, reached_end);
  while (lingering() && !stop_asked()) {
    const int wait_ms = hold_wait();
    for (Participant* p : participants_) {
      if (p->lingers()) p->poll(wait_ms);
    }
  }
  return status;
}

void Runner::finish() {
  board_.finish();
  for (Participant* p : participants_) p->finish();
}

}  // namespace emu
