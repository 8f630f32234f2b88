#!/usr/bin/env bash
# Debugs a firmware image on the emulated board: baro-emu holds the board at its reset
# vector on a free port, gdb-multiarch attaches with the image's symbols and runs to main.
# The console goes to a file; the emulator ends with the gdb session.
#   scripts/debug.sh BARO_EMU IMAGE.elf CONSOLE_FILE [baro-emu options...]
set -euo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: scripts/debug.sh BARO_EMU IMAGE.elf CONSOLE_FILE [baro-emu options...]" >&2
  exit 2
fi
emu=$1 image=$2 console=$3
shift 3

messages=$(mktemp)
# A session of its own: Ctrl-C at the gdb prompt goes to gdb, not to the emulator.
setsid "$emu" --gdb 0 --gdb-wait --realtime "$@" "$image" >"$console" 2>"$messages" &
emu_pid=$!
trap 'kill "$emu_pid" 2>/dev/null || true; rm -f "$messages"' EXIT

port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*debugger port 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$messages" | head -n 1)
  [[ -n "$port" ]] && break
  if ! kill -0 "$emu_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$port" ]]; then
  echo "debug: baro-emu did not open its debugger port:" >&2
  cat "$messages" >&2
  exit 1
fi

echo "debug: the board's console goes to $console (tail -f it in another terminal)"
gdb-multiarch -q -ex "file $image" -ex "target remote 127.0.0.1:$port" \
  -ex "tbreak main" -ex continue
