#!/usr/bin/env bash
# A long run of the firmware image on the emulated board, checked as it goes.
#   scripts/soak.sh DAYS ELF EMU LOG
# DAYS of device time (a decimal number) with --rx-flood 1 (SOAK_RX_FLOOD) and, each simulated
# day, a fault window of every kind baro-emu knows (five seconds each, ten minutes apart, from
# the end of the day's first hour). baro-log reads the console as it comes; scripts/soak_check.py reads the
# event log and baro-log's rows as they come and prints the summary. Exits 0 when every check
# held, 1 otherwise, 2 for a usage error.
set -euo pipefail

if [[ $# -ne 4 || ! $1 =~ ^[0-9]*\.?[0-9]*([eE][-+]?[0-9]+)?$ || ! $1 =~ ^\.?[0-9] ]]; then
  echo "soak.sh: expected DAYS (a positive number), the firmware ELF, baro-emu and baro-log" >&2
  exit 2
fi
days=$1
elf=$2
emu=$3
log=$4
for f in "$elf" "$emu" "$log"; do
  if [[ ! -f $f ]]; then
    echo "soak.sh: no file at '$f': build it first (make firmware host-release)" >&2
    exit 2
  fi
done
root=$(cd "$(dirname "$0")/.." && pwd)

# The fault kinds, as baro-emu's help lists them.
mapfile -t kinds < <("$emu" --help | python3 -c "
import re, sys
text = sys.stdin.read()
listed = text.split('KIND:', 1)[1].split('\n  --', 1)[0]
listed = re.sub(r'\([^)]*\)', '', listed)
print('\n'.join(k.strip() for k in listed.split(',') if re.fullmatch(r'[a-z]+(-[a-z]+)*', k.strip())))
")
if [[ ${#kinds[@]} -eq 0 ]]; then
  echo "soak.sh: could not read the fault kinds from '$emu --help'" >&2
  exit 1
fi

# SOAK_DAY_SECONDS shortens the simulated day, for a quick look at the checks; SOAK_RX_FLOOD
# sets the share of the RX line rate that arrives (default 1: the whole of it).
day_s=${SOAK_DAY_SECONDS:-86400}
if [[ ! $day_s =~ ^[1-9][0-9]*$ ]]; then
  echo "soak.sh: SOAK_DAY_SECONDS '$day_s' is not a day's length; accepted: whole seconds above 0" >&2
  exit 2
fi
flood=${SOAK_RX_FLOOD:-1}
if [[ ! $flood =~ ^(0(\.[0-9]+)?|1(\.0+)?)$ ]]; then
  echo "soak.sh: SOAK_RX_FLOOD '$flood' is not a share; accepted: 0 to 1" >&2
  exit 2
fi
# baro-emu runs at most 1e9 device seconds.
if ! seconds=$(python3 - "$days" "$day_s" <<'PY'
import sys
days, day = float(sys.argv[1]), int(sys.argv[2])
seconds = round(days * day, 3)
if seconds > 1e9:
    print(f"soak.sh: DAYS '{sys.argv[1]}' is {seconds:g} device seconds; accepted: a number "
          f"above 0, at most {1e9 / day:.0f} days of {day} s (1e9 device seconds)", file=sys.stderr)
    sys.exit(1)
print(f"{seconds:.3f}".rstrip("0").rstrip("."))
PY
); then
  exit 2
fi
if [[ $seconds =~ ^0(\.0*)?$ ]]; then
  echo "soak.sh: DAYS '$days' is no device time; accepted: a number above 0" >&2
  exit 2
fi
mapfile -t faults < <(python3 - "$day_s" "$seconds" "${kinds[@]}" <<'PY'
import sys
day, end, kinds = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
d = 0
gap = max(day // 144, 20)
while d * day + day // 24 + gap * len(kinds) < end:
    for k, kind in enumerate(kinds):
        start = d * day + day // 24 + gap * k
        print("--fault")
        print(f"{kind}@{start}-{start + 5}")
    d += 1
PY
)

# The run's readers wait on named pipes for a writer: a tool that refuses the run before it
# opens them would leave the soak waiting for ever. Try both first.
if ! check=$("$emu" --seconds 0.001 --rx-flood "$flood" "${faults[@]}" --events /dev/null \
  --no-exception-events "$elf" 2>&1 >/dev/null); then
  echo "soak.sh: baro-emu refused the run: ${check%%$'\n'*}" >&2
  exit 2
fi
if ! "$log" --version >/dev/null 2>&1; then
  echo "soak.sh: '$log' does not run as baro-log (--version failed)" >&2
  exit 2
fi

# The pipes live in a folder of the run's own, so that two runs never share them.
work=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkfifo "$work/events" "$work/console" "$work/rows"

# Line-buffered, so that the console reaches baro-log in whole lines: baro-log takes a quiet
# link as the end of a result line.
stdbuf -oL "$emu" --seconds "$seconds" --rx-flood "$flood" "${faults[@]}" --events "$work/events" \
  --no-exception-events \
  "$elf" >"$work/console" &
emu_pid=$!
"$log" <"$work/console" >"$work/rows" 2>"$work/baro-log.txt" &
log_pid=$!
status=0
python3 "$root/scripts/soak_check.py" --events "$work/events" --rows "$work/rows" \
  --pid "$emu_pid" --days "$days" --day-seconds "$day_s" --rx-flood "$flood" "${faults[@]}" || status=1
wait "$emu_pid" || { echo "soak.sh: baro-emu ended with status $?" >&2; status=1; }
wait "$log_pid" || { echo "soak.sh: baro-log ended with status $?" >&2; status=1; }
echo "  baro-log: $(head -n 1 "$work/baro-log.txt")"
exit $status
