#!/usr/bin/env bash
# Static analysis of the host and firmware sources: clang-tidy with the checked-in .clang-tidy,
# and cppcheck, each over the compile commands of the host and the firmware build, the tests
# left out (GoogleTest's macros are not written to these checks). A source whose input (its
# contents, every header it reads, its flags, the tool's version and configuration) came out
# clean before is not analysed again; see static_analysis.py.
#   scripts/static_analysis.sh clang-tidy|cppcheck HOST_BUILD_DIR FIRMWARE_BUILD_DIR
# Exits 0 when clean, 1 with the findings on standard output, 2 for a usage error.
# BARO_ANALYSIS_JOBS=N runs N at once (default 2); BARO_ANALYSIS_CACHE=0 analyses everything.
set -euo pipefail
if [[ $# -ne 3 || ( $1 != clang-tidy && $1 != cppcheck ) ]]; then
  echo "static_analysis.sh: expected clang-tidy or cppcheck, then the host and firmware build" \
    "directories (each with compile_commands.json)" >&2
  exit 2
fi
exec python3 "$(dirname "$0")/static_analysis.py" "$@"
