#!/usr/bin/env bash
# baro-log reading the emulated board's console through its pseudo-terminal for SECONDS of
# device time: the readings, how many were ok and how many corrupt, against the same run's
# standard output read as a file.
#   scripts/serial_bench.sh SECONDS IMAGE BARO_EMU BARO_LOG
set -euo pipefail

if [[ $# -ne 4 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "serial_bench.sh: expected SECONDS (a positive whole number), IMAGE, BARO_EMU, BARO_LOG" >&2
  exit 2
fi
seconds=$1 image=$2 emu=$3 log=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$emu" --serial pty --seconds "$seconds" "$image" >"$dir/console" 2>"$dir/emu.err" &
emu_pid=$!
pty=
for _ in $(seq 500); do
  pty=$(sed -n 's/^baro-emu: USART1 on //p' "$dir/emu.err")
  [[ -n $pty ]] && break
  sleep 0.01
done
if [[ -z $pty ]]; then
  kill "$emu_pid" 2>/dev/null || true
  echo "serial_bench.sh: baro-emu did not say its pseudo-terminal: $(cat "$dir/emu.err")" >&2
  exit 1
fi
start=$(date +%s.%N)
set +e
"$log" --port "$pty" --output "$dir/port.csv" 2>"$dir/log.err"
wait "$emu_pid"
emu_status=$?
set -e
end=$(date +%s.%N)
if [[ $emu_status -ne 0 ]]; then
  echo "serial_bench.sh: baro-emu exited $emu_status: $(cat "$dir/emu.err")" >&2
  exit 1
fi
"$log" "$dir/console" --output "$dir/file.csv" 2>/dev/null || true
rows=$(($(wc -l <"$dir/port.csv") - 1))
ok=$(grep -c ',ok$' "$dir/port.csv" || true)
corrupt=$(grep -c ',corrupt$' "$dir/port.csv" || true)
file_rows=$(($(wc -l <"$dir/file.csv") - 1))
printf 'serial-bench: %s s of device time through %s in %.1f s: %d readings from the port (%d ok, %d corrupt), %d from standard output\n' \
  "$seconds" "$pty" "$(awk "BEGIN { print $end - $start }")" "$rows" "$ok" "$corrupt" "$file_rows"
[[ $corrupt -eq 0 && $rows -eq $file_rows && $ok -eq $rows ]]
