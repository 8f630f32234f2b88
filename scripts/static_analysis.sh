#!/usr/bin/env bash
# Static analysis of the host and firmware sources: clang-tidy with the checked-in .clang-tidy,
# and cppcheck, each over the compile commands of the host and the firmware build. The tests
# themselves are not analysed (GoogleTest's macros are not written to these checks).
#   scripts/static_analysis.sh clang-tidy|cppcheck HOST_BUILD_DIR FIRMWARE_BUILD_DIR
# Exits 0 when clean, 1 with the findings on standard output, 2 for a usage error.
set -euo pipefail

usage() {
  echo "static_analysis.sh: expected clang-tidy or cppcheck, then the host and firmware build" \
    "directories (each with compile_commands.json)" >&2
  exit 2
}
[[ $# -eq 3 ]] || usage
tool=$1
host=$2
firmware=$3
[[ $tool == clang-tidy || $tool == cppcheck ]] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$host" "$firmware"; do
  if [[ ! -f $dir/compile_commands.json ]]; then
    echo "static_analysis.sh: no compile_commands.json in '$dir': configure that build first" >&2
    exit 1
  fi
done

# The sources of a build's compile commands, the tests left out.
sources() {
  python3 - "$1" "$root" <<'PY'
import json, sys
root = sys.argv[2] + "/"
files = sorted({e["file"] for e in json.load(open(sys.argv[1] + "/compile_commands.json"))})
print("\n".join(f for f in files if f.startswith(root) and not f.startswith(root + "tests/")))
PY
}

# The cross compiler's own include directories, for a clang that parses the firmware.
firmware_includes() {
  arm-none-eabi-g++ -mcpu=cortex-m3 -mthumb -xc++ -E -v - </dev/null 2>&1 |
    sed -n '/#include <...> search starts here/,/End of search list/p' | sed -n 's/^ \(\/.*\)$/\1/p'
}

status=0
if [[ $tool == clang-tidy ]]; then
  tidy=${CLANG_TIDY:-clang-tidy-14}
  mapfile -t host_files < <(sources "$host")
  mapfile -t firmware_files < <(sources "$firmware")
  # Compound assignments to volatile registers (reg |= bit) are deprecated in C++20 and
  # un-deprecated again (P2327); GCC accepts them, clang 14 still warns.
  firmware_args=(--extra-arg=--target=arm-none-eabi --extra-arg=-Wno-unknown-warning-option
    --extra-arg=-Wno-unused-command-line-argument --extra-arg=-Wno-deprecated-volatile
    --extra-arg=-ferror-limit=0)
  while read -r dir; do firmware_args+=("--extra-arg=-isystem$dir"); done < <(firmware_includes)
  # -j 2 at most: the machine is shared.
  printf '%s\n' "${host_files[@]}" |
    xargs -P 2 -n 4 "$tidy" --quiet -p "$host" --extra-arg=-ferror-limit=0 \
      >"$host/clang-tidy.txt" 2>/dev/null || status=1
  # The firmware's compile commands without the GCC-only options clang refuses (-fanalyzer).
  mkdir -p "$firmware/clang-tidy"
  python3 - "$firmware" <<'PY'
import json, sys
build = sys.argv[1]
entries = json.load(open(build + "/compile_commands.json"))
for e in entries:
    e["command"] = e["command"].replace(" -fanalyzer", "")
json.dump(entries, open(build + "/clang-tidy/compile_commands.json", "w"), indent=1)
PY
  printf '%s\n' "${firmware_files[@]}" |
    xargs -P 2 -n 4 "$tidy" --quiet -p "$firmware/clang-tidy" "${firmware_args[@]}" \
      >"$firmware/clang-tidy.txt" 2>/dev/null || status=1
  cat "$host/clang-tidy.txt" "$firmware/clang-tidy.txt"
  findings=$(cat "$host/clang-tidy.txt" "$firmware/clang-tidy.txt" | grep -c '\(warning\|error\): ' || true)
  echo "clang-tidy: ${#host_files[@]} host and ${#firmware_files[@]} firmware sources, $findings findings"
  [[ $findings -eq 0 ]] || status=1
else
  # Not its style class: its findings here were preferences for STL algorithms over short
  # loops and conditions it took for constant where unsigned arithmetic wraps on purpose.
  # shiftTooManyBitsSigned: C++20 defines >> of a negative value (an arithmetic shift).
  args=(--quiet --enable=warning,performance,portability --inline-suppr --error-exitcode=1
    --suppress=missingIncludeSystem --suppress=shiftTooManyBitsSigned --std=c++20)
  for build in "$host" "$firmware"; do
    # The build's compile commands without the tests'.
    python3 - "$build" "$root" <<'PY'
import json, sys
build, root = sys.argv[1], sys.argv[2] + "/"
entries = json.load(open(build + "/compile_commands.json"))
kept = [e for e in entries if e["file"].startswith(root) and not e["file"].startswith(root + "tests/")]
json.dump(kept, open(build + "/compile_commands.analysed.json", "w"), indent=1)
PY
    platform=()
    [[ $build == "$firmware" ]] && platform=(--platform=unix32)
    cppcheck "${args[@]}" "${platform[@]}" --project="$build/compile_commands.analysed.json" \
      >"$build/cppcheck.txt" 2>&1 || status=1
    cat "$build/cppcheck.txt"
  done
  findings=$(cat "$host/cppcheck.txt" "$firmware/cppcheck.txt" | grep -c ': \(error\|warning\|style\|performance\|portability\): ' || true)
  echo "cppcheck: host and firmware sources, $findings findings"
  [[ $findings -eq 0 ]] || status=1
fi
exit $status
