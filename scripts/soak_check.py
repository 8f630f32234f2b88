#!/usr/bin/env python3
"""Checks a long run of baro-emu as it goes, from its event log and baro-log's CSV.

Reads the event log (console lines and bus transactions, in device time) and baro-log's CSV
rows from two named pipes while the run goes on, and samples the emulator's memory. Checks:
- no corrupt row in baro-log's CSV;
- no reading after a failed transfer: a cycle with a result line made exactly its four
  transfers (after the eleven of the calibration at start), each acknowledged throughout; a cycle that wrote "Sensor error" had one that failed;
- recovery within one cycle: the first cycle that begins after each fault window ends has a
  reading;
- the console's rate is steady: every whole day has the same number of cycles, to one;
- the emulator's memory is flat: its resident size on the last day is within 2 MiB of day 1's;
- the run reached its end: the event log goes on to within 2.5 s of it.
Prints a line to standard error at the end of each device day, and a summary at the end;
exits 1 when a check failed, 2 for a usage error.
"""

import argparse
import json
import os
import re
import sys
import threading
import time

DAY = 86400.0
MIB = 1024 * 1024
MEMORY_GROWTH_LIMIT = 2 * MIB
# A result line is followed by the cycle's wait (1 s): a transaction more than this before the
# end of the console line that carries the result belongs to the cycle it reports.
NEXT_CYCLE_GAP = 0.5
# The longest the event log may stay silent before the run's end: two cycles and a little.
END_GAP = 2.5
# A whole result line at the end of a console line: the run's last one, which no next trace
# follows, is flushed by the end of the run; baro-log takes it when it is whole. (A cut inside
# the pressure's digits looks whole here, where baro-log, which checks the line against its
# traced words, drops it: the digits take half a millisecond of a one-second cycle.)
WHOLE_RESULT = re.compile(r"Temperatura -?\d+, Pressure -?\d+$")


def transaction_ok(ops):
    """Every step acknowledged (the master's NACK of the last byte read aside), ended by STOP."""
    if not ops or ops[-1] != "STOP":
        return False
    reading = False
    last_read = max((i for i, op in enumerate(ops) if reading_byte(ops, i)), default=-1)
    for i, op in enumerate(ops):
        if op.startswith("FAULT") or op.startswith("ABORT"):
            return False
        if op.startswith("0x77 "):
            reading = " R " in op
            if not op.endswith(" ACK"):
                return False
        elif op.startswith("0x"):
            want = "NACK" if reading and i == last_read else "ACK"
            if op.split(" ")[-1] != want:
                return False
    return True


def reading_byte(ops, index):
    """Whether ops[index] is a byte the master read."""
    if not ops[index].startswith("0x") or ops[index].startswith("0x77 "):
        return False
    for op in reversed(ops[:index]):
        if op.startswith("0x77 "):
            return " R " in op
    return False


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


class Rows(threading.Thread):
    """baro-log's CSV, counted as it comes."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.counts = {}
        self.corrupt_cycles = []

    def run(self):
        with open(self.path) as f:
            for line in f:
                fields = line.rstrip("\n").split(",")
                if len(fields) < 6 or fields[0] == "cycle":
                    continue
                status = fields[5]
                self.counts[status] = self.counts.get(status, 0) + 1
                if status == "corrupt" and len(self.corrupt_cycles) < 10:
                    self.corrupt_cycles.append(fields[0])


def parse_windows(specs):
    windows = []
    for spec in specs:
        kind, _, span = spec.partition("@")
        start, _, end = span.partition("-")
        windows.append((kind, float(start), float(end)))
    return sorted(windows, key=lambda w: w[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", required=True, help="the event log (a named pipe)")
    parser.add_argument("--rows", required=True, help="baro-log's CSV (a named pipe)")
    parser.add_argument("--pid", type=int, required=True, help="the emulator's process")
    parser.add_argument("--days", type=float, required=True, help="device days of the run")
    parser.add_argument("--day-seconds", type=float, default=86400, help="a day's seconds")
    parser.add_argument("--fault", action="append", default=[], help="KIND@FROM-TO, seconds")
    parser.add_argument("--rx-flood", type=float, default=1, help="the run's --rx-flood")
    args = parser.parse_args()
    global DAY
    DAY = args.day_seconds

    windows = parse_windows(args.fault)
    rows = Rows(args.rows)
    rows.start()

    problems = []

    def problem(text):
        if len(problems) < 20:
            print(f"soak: {text}", file=sys.stderr)
        problems.append(text)

    pending = []          # transactions (t, ok) of the cycle in progress
    cycles_per_day = {}
    results = errors = 0
    failed_cycles = 0     # cycles with a failed transfer
    next_window = 0       # first window whose recovery is not yet checked
    lock_cycle = None     # a busy-lock window whose lock the last cycle cleared
    first_line = None     # time of the first console line of the cycle in progress
    recovered = 0
    counted = 0           # cycles ended
    second_begin = last_begin = 0.0  # when the second and the latest cycle began
    memory = {}           # day -> resident bytes
    wall_start = time.monotonic()
    end_s = args.days * DAY
    last_day = -1
    last_t = 0.0          # the latest event's device time

    def progress(days_done):
        """A line a device day, so that a run of hours shows it goes on."""
        wall = time.monotonic() - wall_start
        rate = days_done * DAY / wall if wall > 0 else 0
        print(f"soak: day {days_done} of {args.days:g} after {wall:.0f} s "
              f"({rate:.0f} device s per wall s): {results + errors} cycles, "
              f"{errors} sensor errors, {recovered} windows recovered from, "
              f"{len(problems)} problems", file=sys.stderr, flush=True)

    def end_cycle(t, result, transactions, first_line):
        nonlocal results, errors, failed_cycles, next_window, recovered, lock_cycle
        nonlocal counted, second_begin, last_begin
        day = int(t // DAY)
        cycles_per_day[day] = cycles_per_day.get(day, 0) + 1
        # Four transfers a cycle, after the eleven of a calibration read at the start.
        failed = len(transactions) not in (4, 15) or not all(ok for _, ok in transactions)
        failed_cycles += failed
        if result:
            results += 1
            if failed:
                problem(f"a reading at device time {t:.3f} s after a failed transfer "
                        f"({len(transactions)} transfers logged)")
        else:
            errors += 1
            if not failed:
                problem(f"\"Sensor error\" at device time {t:.3f} s with every transfer ok")
        # When the cycle began: its first transfer or its first console line, whichever came
        # first (a busy-lock keeps transfers off the bus: a cycle can begin in the window with
        # none, and log its first transfer only after the window).
        times = [x[0] for x in transactions[:1]] + ([first_line] if first_line is not None else [])
        begin = min(times) if times else t
        # The period from the second cycle's beginning (the first also reads the calibration).
        counted += 1
        if counted == 2:
            second_begin = begin
        last_begin = begin
        if lock_cycle is not None:
            # The cycle after the one that cleared a busy-lock.
            kind, start, end = lock_cycle
            if not result:
                problem(f"no reading in the second cycle after {kind}@{start:g}-{end:g} "
                        f"(it began at {begin:.3f} s)")
            else:
                recovered += 1
            lock_cycle = None
        while next_window < len(windows) and windows[next_window][2] <= begin:
            kind, start, end = windows[next_window]
            # The first cycle that begins after the window. A busy-lock outlasts its window
            # until the first transfer after it, which never reaches the bus, meets its time
            # bound and the recovery clears the lock: that cycle fails with the other three
            # transfers on the bus and acknowledged, and the next one must read.
            if kind == "busy-lock" and not result:
                if len(transactions) != 3 or not all(ok for _, ok in transactions):
                    problem(f"the first cycle after {kind}@{start:g}-{end:g} failed other than "
                            f"in its locked transfer ({len(transactions)} transfers logged)")
                lock_cycle = windows[next_window]
            elif not result:
                problem(f"no reading in the first cycle after {kind}@{start:g}-{end:g} "
                        f"(it began at {begin:.3f} s)")
            else:
                recovered += 1
            next_window += 1

    with open(args.events) as events:
        for line in events:
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                problem(f"an event line that is not JSON: {line[:60]!r}")
                continue
            t = float(event.get("t", 0))
            last_t = max(last_t, t)
            if t >= end_s:
                # The end of the run flushes its last console line: a result line there that
                # is whole ends its cycle, as baro-log takes it; anything else is cut.
                text = event.get("text", "") if event.get("type") == "console" else ""
                if WHOLE_RESULT.search(text):
                    # Its cycle's transfers come together; a next cycle's would begin a wait
                    # later.
                    k = 1
                    while k < len(pending) and pending[k][0] - pending[k - 1][0] <= NEXT_CYCLE_GAP:
                        k += 1
                    mine, pending = pending[:k], pending[k:]
                    end_cycle(t, True, mine, first_line)
                    first_line = None
                continue
            day = int(t // DAY)
            if day != last_day:
                # The sample comes before the day's progress line, so that whoever reads that
                # line knows the sample has been taken.
                rss = resident_bytes(args.pid)
                if rss is not None:
                    memory[day] = rss
                if last_day >= 0:
                    progress(last_day + 1)
                last_day = day
            kind = event.get("type")
            if kind == "i2c":
                pending.append((t, transaction_ok(event.get("ops", []))))
            elif kind == "console":
                text = event.get("text", "")
                if first_line is None:
                    first_line = t
                if "Temperatura " in text:
                    mine = [x for x in pending if x[0] <= t - NEXT_CYCLE_GAP]
                    pending = [x for x in pending if x[0] > t - NEXT_CYCLE_GAP]
                    end_cycle(t, True, mine, first_line)
                    # The line goes on with the next cycle's first trace.
                    first_line = t
                elif "Sensor error" in text:
                    end_cycle(t, False, pending, first_line)
                    pending = []
                    first_line = None
    rows.join(timeout=60)
    wall = time.monotonic() - wall_start

    # Something happens at least every cycle (a transfer or a console line): a log that stops
    # short of the end is a run that stopped short.
    if last_t < end_s - END_GAP:
        problem(f"the event log ends at device time {last_t:.3f} s, before the run's end at "
                f"{end_s:g} s")
    for status_count in rows.corrupt_cycles:
        problem(f"baro-log: cycle {status_count} is corrupt")
    whole_days = [cycles_per_day[d] for d in sorted(cycles_per_day) if d + 1 <= int(args.days)]
    if whole_days and max(whole_days) - min(whole_days) > 1:
        problem(f"cycles per day range from {min(whole_days)} to {max(whole_days)}")
    days_seen = sorted(memory)
    if len(days_seen) >= 2:
        growth = memory[days_seen[-1]] - memory[days_seen[1 if len(days_seen) > 2 else 0]]
        if growth > MEMORY_GROWTH_LIMIT:
            problem(f"the emulator's memory grew by {growth / MIB:.1f} MiB")
    missed = len(windows) - next_window
    if missed > 0 and windows[next_window][2] < args.days * DAY - 2:
        problem(f"{missed} fault windows ended without a cycle after them")

    device_s = args.days * DAY
    print(f"soak: {args.days:g} days of device time in {wall:.0f} s of wall time "
          f"({device_s / wall:.0f} device s per wall s), --rx-flood {args.rx_flood:g}")
    print(f"  cycles: {results + errors} ({results} with a reading, {errors} sensor errors, "
          f"{failed_cycles} with a failed transfer)")
    print("  baro-log rows: " + ", ".join(f"{k} {v}" for k, v in sorted(rows.counts.items())))
    print(f"  fault windows: {len(windows)}, recovered within one cycle: {recovered} "
          "(a busy-lock: the cycle after the one whose first transfer clears the lock)")
    if whole_days:
        print(f"  cycles per whole day: {min(whole_days)} to {max(whole_days)}")
    if counted >= 3:
        # The mean period, whatever the day's length.
        period = (last_begin - second_begin) / (counted - 2)
        print(f"  period: {period * 1000:.3f} ms (mean, from the second cycle's first "
              "transfer to the last one's)")
    if memory:
        first, last = memory[days_seen[0]], memory[days_seen[-1]]
        print(f"  emulator memory (VmRSS): {first / MIB:.1f} MiB on day 1, "
              f"{last / MIB:.1f} MiB on day {days_seen[-1] + 1}, "
              f"max {max(memory.values()) / MIB:.1f} MiB")
    print(f"  problems: {len(problems)}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
