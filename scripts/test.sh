#!/usr/bin/env bash
# Runs every test of the host build with CTest (the static analysis included), JOBS at once,
# CTest's own lines fitted to an 80-column terminal. Extra arguments go to CTest.
#   scripts/test.sh JOBS [CTEST_ARGUMENTS ...]
set -euo pipefail
if [[ $# -lt 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: expected the number of tests to run at once (a whole number from 1)," \
    "then any arguments for ctest" >&2
  exit 2
fi
jobs=$1
shift
here=$(dirname "$0")
ctest --preset host -j "$jobs" "$@" 2>&1 | python3 "$here/ctest_lines.py"
