#!/usr/bin/env python3
"""Fits CTest's own lines to an 80-column terminal (standard input to standard output, line by
line as they come): a long test name is shortened in the progress lines (its parameter's value
left out, then its middle), and written whole, over several lines, where a test failed. Other
lines (a failed test's output) pass unchanged."""

import re
import sys

WIDTH = 80
RESULT = re.compile(r"^\s*(\d+)/(\d+) Test\s+#(\d+): (.*) \.+\s*(\S.*?)\s+([\d.]+) sec$")
START = re.compile(r"^\s*Start\s+(\d+): (.*)$")
FAILED = re.compile(r"^\t?\s*(\d+) - (.*) \(([^()]*)\)$")


def shorten(name, room):
    if len(name) <= room:
        return name
    # A parameterised test's value, which GoogleTest's listing appends, goes first.
    name = name.split("  # GetParam() = ")[0]
    if len(name) <= room:
        return name
    head = (room - 3) // 2
    return name[:head] + "..." + name[len(name) - (room - 3 - head):]


def wrapped(name, indent):
    """The name in pieces of at most WIDTH columns, each after the indent."""
    room = WIDTH - len(indent)
    return [indent + name[i:i + room] for i in range(0, len(name), room)]


def fit(line):
    m = RESULT.match(line)
    if m:
        done, total, number, name, state, seconds = m.groups()
        prefix = f"{done.rjust(len(total))}/{total} "
        suffix = f" {state} {float(seconds):6.2f} s"
        room = WIDTH - len(prefix) - len(suffix) - 1
        short = shorten(name, room)
        out = prefix + short + " " + "." * (room - len(short)) + suffix
        if state != "Passed" and short != name:
            out += "\n" + "\n".join(wrapped(f"#{number} {name}", "    "))
        return out
    m = START.match(line)
    if m:
        prefix = f"  start #{m.group(1)} "
        return prefix + shorten(m.group(2), WIDTH - len(prefix))
    m = FAILED.match(line)
    if m and len(line.expandtabs()) > WIDTH:
        return "\n".join(wrapped(f"{m.group(1)} - {m.group(2)} ({m.group(3)})", "  "))
    return line


def main():
    for line in sys.stdin:
        print(fit(line.rstrip("\n")), flush=True)


if __name__ == "__main__":
    main()
