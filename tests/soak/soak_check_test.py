#!/usr/bin/env python3
"""The long-run checker, on small hand-made streams that each break one rule, and the whole
soak script on a short run of the real image.

Environment (set by CTest): BARO_SCRIPTS, the scripts folder; BARO_RELEASE_EMU and
BARO_RELEASE_LOG, the optimised baro-emu and baro-log; BARO_FIRMWARE_ELF, the image.
"""

import array
import fcntl
import json
import os
import re
import subprocess
import sys
import tempfile
import termios
import time
import unittest

SCRIPTS = os.environ.get("BARO_SCRIPTS", os.path.join(os.path.dirname(__file__), "../../scripts"))
CHECK = os.path.join(SCRIPTS, "soak_check.py")

GOOD = ["START", "0x77 W ACK", "0xF6 ACK", "RESTART", "0x77 R ACK", "0x70 ACK", "0x22 NACK",
        "STOP"]
NO_ANSWER = ["START", "0x77 W NACK", "STOP"]
# A read whose last byte the master acknowledged: wrong, though every byte has an ACK.
LAST_ACKED = ["START", "0x77 W ACK", "0xF6 ACK", "RESTART", "0x77 R ACK", "0x70 ACK", "0x22 ACK",
              "STOP"]
NO_STOP = ["START", "0x77 W ACK", "0xF4 ACK", "0x2E ACK"]

PERIOD = 1.047  # seconds from one cycle's first transfer to the next one's
DAY = 10.0      # the streams' day, in seconds
DAYS = 3


def waiting_on(process, pipe):
    """Whether the process has read every byte written to the pipe and sleeps."""
    unread = array.array("i", [0])
    fcntl.ioctl(pipe.fileno(), termios.FIONREAD, unread)
    with open(f"/proc/{process.pid}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    return unread[0] == 0 and state == "S"


class Stream:
    """An event log and baro-log rows, written cycle by cycle the way the board orders them: a
    cycle's four transfers; its result, whose console line ends only with the next cycle's
    first read ("...Pressure 101325nbyte:2"), or, at once after a failed transfer, its "Sensor
    error" line. The very first cycle reads the calibration (eleven transfers) first."""

    def __init__(self):
        self.events = []
        self.rows = ["cycle,time_s,temperature_c,pressure_pa,altitude_m,status"]
        self.t = 0.1
        self.first = True
        self.owed = None  # the result line the next cycle's first read ends

    def i2c(self, t, ops):
        self.events.append(json.dumps({"t": round(t, 6), "type": "i2c", "ops": ops}))

    def console(self, t, text):
        self.events.append(json.dumps({"t": round(t, 6), "type": "console", "text": text}))

    def cycle(self, transfers=(GOOD,) * 4, reading=True, row=None):
        t = self.t
        if self.first:
            for _ in range(11):
                self.i2c(t, GOOD)
                t += 0.008
            self.console(t, "B1: 6190")
            self.first = False
        for i, ops in enumerate(transfers):
            self.i2c(t, ops)
            t += 0.01
            if i == min(1, len(transfers) - 1) and self.owed:
                self.console(t - 0.005, self.owed + "nbyte:2")
                self.owed = None
        if reading:
            self.owed = "retvalue:8665235 8665235Temperatura 215, Pressure 101325"
        else:
            self.console(t + 0.002, "retvalue:0 0Sensor error")
        status = row or ("ok" if reading else "sensor-error")
        self.rows.append(f"{len(self.rows)},,21.5,101325,0.00,{status}")
        self.t += PERIOD

    def skip(self, cycles):
        self.t += cycles * PERIOD

    def until(self, end):
        while self.t < end:
            self.cycle()


def run_check(stream, faults=(), days=DAYS, extra_lines=()):
    with tempfile.TemporaryDirectory() as tmp:
        events = os.path.join(tmp, "events")
        rows = os.path.join(tmp, "rows")
        with open(events, "w") as f:
            f.write("\n".join(stream.events + list(extra_lines)) + "\n")
        with open(rows, "w") as f:
            f.write("\n".join(stream.rows) + "\n")
        args = [sys.executable, CHECK, "--events", events, "--rows", rows, "--pid", "0",
                "--days", str(days), "--day-seconds", str(DAY), "--rx-flood", "1"]
        for fault in faults:
            args += ["--fault", fault]
        return subprocess.run(args, capture_output=True, text=True, timeout=60)


def clean_run():
    s = Stream()
    s.until(DAYS * DAY)
    return s


class Checker(unittest.TestCase):
    def test_a_clean_run_passes_and_is_counted(self):
        s = Stream()
        s.until(12.0)
        s.cycle((GOOD, NO_ANSWER), reading=False)  # the sensor absent from 12.664 s
        s.until(DAYS * DAY)
        r = run_check(s, ["absent@12.1-13"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # 29 cycles start before 30 s; the last one's result line comes after the end.
        self.assertIn("cycles: 28 (27 with a reading, 1 sensor errors, 1 with a failed transfer)",
                      r.stdout)
        self.assertIn("baro-log rows: ok 28, sensor-error 1", r.stdout)
        self.assertIn("fault windows: 1, recovered within one cycle: 1", r.stdout)
        self.assertIn("cycles per whole day: 9 to 10", r.stdout)
        self.assertIn("problems: 0", r.stdout)
        # A line at the end of each day but the last, which the summary covers.
        self.assertRegex(r.stderr, r"soak: day 1 of 3 after \d+ s \(\d+ device s per wall s\): "
                         r"9 cycles, 0 sensor errors, 0 windows recovered from, 0 problems")
        self.assertIn("soak: day 2 of 3", r.stderr)
        self.assertNotIn("day 3 of 3", r.stderr)

    def test_each_broken_rule_is_found(self):
        def reading_after_failure(s):
            s.cycle((GOOD, GOOD, NO_ANSWER, GOOD))

        def reading_after_unended_transfer(s):
            s.cycle((GOOD, GOOD, NO_STOP, GOOD))

        def reading_after_acked_last_byte(s):
            s.cycle((GOOD, LAST_ACKED, GOOD, GOOD))

        def reading_with_a_transfer_missing(s):
            s.cycle((GOOD, GOOD, GOOD))

        def error_without_failure(s):
            s.cycle(reading=False)

        def no_reading_after_window(s):
            s.until(12.0)
            s.cycle((GOOD, NO_ANSWER), reading=False)
            s.cycle((NO_ANSWER,), reading=False)

        def lock_cycle_fails_otherwise(s):
            s.until(12.0)
            s.cycle((GOOD, NO_ANSWER, GOOD), reading=False)

        def no_reading_two_cycles_after_lock(s):
            s.until(12.0)
            s.cycle((GOOD, GOOD, GOOD), reading=False)
            s.cycle((NO_ANSWER,), reading=False)

        def uneven_days(s):
            s.until(12.0)
            s.skip(3)

        def corrupt_row(s):
            s.cycle(row="corrupt")

        def run_ends_early(s):
            s.until(18.9)  # no window, and the days it has are even
            s.t = 1e9

        def window_never_followed(s):
            s.until(11.0)
            s.t = 1e9  # nothing after the window

        cases = [
            (reading_after_failure, [], r"a reading at device time 2\.209 s after a failed "
                                        r"transfer \(4 transfers logged\)"),
            (reading_after_unended_transfer, [], r"a reading at device time 2\.209 s after a failed"),
            (reading_after_acked_last_byte, [], r"a reading at device time 2\.209 s after a failed"),
            (reading_with_a_transfer_missing, [], r"after a failed transfer \(3 transfers logged\)"),
            (error_without_failure, [], r"\"Sensor error\" at device time 1\.\d+ s with every "
                                        r"transfer ok"),
            (no_reading_after_window, ["absent@12.1-13"],
             r"no reading in the first cycle after absent@12\.1-13 \(it began at 13\.\d+ s\)"),
            (lock_cycle_fails_otherwise, ["busy-lock@12.1-12.15"],
             r"the first cycle after busy-lock@12\.1-12\.15 failed other than in its locked "
             r"transfer \(3 transfers logged\)"),
            (no_reading_two_cycles_after_lock, ["busy-lock@12.1-12.15"],
             r"no reading in the second cycle after busy-lock@12\.1-12\.15"),
            (uneven_days, [], r"cycles per day range from 6 to 10"),
            (corrupt_row, [], r"baro-log: cycle 2 is corrupt"),
            (run_ends_early, [], r"the event log ends at device time 17\.929 s, before the run's "
                                 r"end at 30 s"),
            (window_never_followed, ["stuck-sda@11.5-12"],
             r"1 fault windows ended without a cycle after them"),
        ]
        for make, faults, message in cases:
            with self.subTest(make.__name__):
                s = Stream()
                s.cycle()
                make(s)
                s.until(DAYS * DAY)
                r = run_check(s, faults)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertRegex(r.stderr, r"(?m)^soak: .*" + message)
                self.assertNotIn("problems: 0", r.stdout)

    def test_a_busy_lock_may_fail_the_cycle_that_clears_it(self):
        s = Stream()
        s.until(12.0)
        s.cycle((GOOD, GOOD, GOOD), reading=False)  # its first transfer never reached the bus
        s.until(DAYS * DAY)
        r = run_check(s, ["busy-lock@12.1-12.15"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("fault windows: 1, recovered within one cycle: 1", r.stdout)

    def test_memory_that_grows_is_found(self):
        # The checker samples a process's resident size as each day's first event comes: this
        # one's, which grows by 8 MiB between the second day's events and the third's.
        s = clean_run()
        third_day = next(i for i, e in enumerate(s.events) if json.loads(e)["t"] >= 2 * DAY)
        with tempfile.TemporaryDirectory() as tmp:
            events, rows = os.path.join(tmp, "events"), os.path.join(tmp, "rows")
            os.mkfifo(events)
            with open(rows, "w") as f:
                f.write("\n".join(s.rows) + "\n")
            check = subprocess.Popen(
                [sys.executable, CHECK, "--events", events, "--rows", rows, "--pid",
                 str(os.getpid()), "--days", str(DAYS), "--day-seconds", str(DAY)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            with open(events, "w") as f:
                f.write("\n".join(s.events[:third_day]) + "\n")
                f.flush()
                # Grow only once the checker has taken the second day's sample: when it has
                # read all that was written and sleeps waiting for more.
                deadline = time.monotonic() + 60
                while not waiting_on(check, f) and time.monotonic() < deadline:
                    time.sleep(0.01)
                grown = bytearray(8 * 1024 * 1024)
                for i in range(0, len(grown), 4096):
                    grown[i] = 1
                f.write("\n".join(s.events[third_day:]) + "\n")
            out, err = check.communicate(timeout=60)
            del grown
        self.assertEqual(check.returncode, 1, out + err)
        grew = re.search(r"soak: the emulator's memory grew by (\d+\.\d) MiB", err)
        self.assertIsNotNone(grew, err)
        self.assertGreater(float(grew.group(1)), 4)

    def test_a_line_that_is_not_an_event(self):
        r = run_check(clean_run(), extra_lines=['{"t":29.9,"type":"console","te'])
        self.assertEqual(r.returncode, 1)
        self.assertIn("an event line that is not JSON", r.stderr)

    def test_usage_errors(self):
        r = subprocess.run([sys.executable, CHECK, "--events", "x"], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--rows", r.stderr)


@unittest.skipUnless(os.environ.get("BARO_RELEASE_EMU"), "the optimised tools are not given")
class SoakScript(unittest.TestCase):
    """soak.sh on the real image: two days of five minutes, a window of every kind a day."""

    def soak(self, *args, env=None, timeout=300):
        return subprocess.run(
            [os.path.join(SCRIPTS, "soak.sh"), *args], capture_output=True, text=True,
            timeout=timeout, env={**os.environ, **(env or {})})

    def test_two_short_days_pass_every_check(self):
        r = self.soak("2", os.environ["BARO_FIRMWARE_ELF"], os.environ["BARO_RELEASE_EMU"],
                      os.environ["BARO_RELEASE_LOG"],
                      env={"SOAK_DAY_SECONDS": "300", "SOAK_RX_FLOOD": "1"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        kinds = re.search(r"fault windows: (\d+), recovered within one cycle: (\d+)", r.stdout)
        self.assertIsNotNone(kinds, r.stdout)
        # Six kinds a day, each recovered from.
        self.assertEqual(kinds.group(1), "12")
        self.assertEqual(kinds.group(2), "12")
        counts = re.search(r"cycles: (\d+) \((\d+) with a reading, (\d+) sensor errors, (\d+) "
                           r"with a failed transfer\)", r.stdout)
        self.assertIsNotNone(counts, r.stdout)
        cycles, readings, errors, failed = map(int, counts.groups())
        self.assertEqual(cycles, readings + errors)
        self.assertEqual(errors, failed)
        self.assertGreaterEqual(errors, 12)  # every window fails a cycle at least
        # One cycle every 1.047 s or so over 600 s.
        self.assertAlmostEqual(cycles, 600 / 1.047, delta=3)
        # baro-log read the console into the same readings; it also has the last result line,
        # which the run's end cuts and the checker leaves out.
        rows = re.search(r"baro-log rows: ok (\d+), sensor-error (\d+)", r.stdout)
        self.assertIsNotNone(rows, r.stdout)
        self.assertIn(int(rows.group(1)) - readings, (0, 1))
        self.assertEqual(int(rows.group(2)), errors)
        self.assertIn("problems: 0", r.stdout)
        self.assertIn("soak: day 1 of 2", r.stderr)

    def test_bad_arguments_are_refused(self):
        elf, emu, log = (os.environ[k] for k in
                         ("BARO_FIRMWARE_ELF", "BARO_RELEASE_EMU", "BARO_RELEASE_LOG"))
        cases = [
            (("two", elf, emu, log), {}, "expected DAYS"),
            (("1", elf + ".missing", emu, log), {}, "no file at"),
            (("1", elf, emu, log), {"SOAK_RX_FLOOD": "2"}, "is not a share"),
            (("1", elf, emu, log), {"SOAK_DAY_SECONDS": "a day"}, "is not a day's length"),
            (("0", elf, emu, log), {}, "is no device time"),
            (("0.00001", elf, emu, log), {"SOAK_DAY_SECONDS": "1"}, "is no device time"),
            # Files that exist but are not what they should be: refused, not waited on for ever.
            (("1", __file__, emu, log), {}, "baro-emu refused the run: "),
            (("1", elf, emu, elf), {}, "does not run as baro-log"),
        ]
        for args, env, message in cases:
            with self.subTest(message):
                r = self.soak(*args, env=env, timeout=60)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
