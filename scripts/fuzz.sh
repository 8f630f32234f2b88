#!/usr/bin/env bash
# Runs each fuzz target of the fuzz build for a bounded time, starting from its seed corpus,
# and prints its executions per second, coverage and findings.
#   scripts/fuzz.sh SECONDS TARGET...
# New inputs go to build/fuzz/corpus/TARGET, findings to build/fuzz/findings/. Exits 1 when a
# target found something, 2 for a usage error.
set -euo pipefail

if [[ $# -lt 2 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: expected SECONDS (a positive whole number) and one or more targets" >&2
  exit 2
fi
seconds=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

status=0
summary=()
for target in "$@"; do
  bin=$build/fuzz/$target
  if [[ ! -x $bin ]]; then
    echo "fuzz.sh: no fuzz target '$target' in build/fuzz: build it first (make fuzz)" >&2
    exit 2
  fi
  corpus=$build/corpus/$target
  findings=$build/findings
  mkdir -p "$corpus" "$findings"
  log=$build/$target.log
  echo "fuzz: $target for $seconds s" >&2
  dict=()
  [[ -f $root/fuzz/$target.dict ]] && dict=(-dict="$root/fuzz/$target.dict")
  set +e
  "$bin" "$corpus" "$root/fuzz/corpus/$target" "${dict[@]}" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" -close_fd_mask=1 >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  if [[ $rc -ne 0 ]]; then
    status=1
    verdict="FINDING (see $log)"
  else
    verdict="no finding"
  fi
  summary+=("$(printf '  %-16s %9s runs %7s exec/s  cov %5s  ft %6s  %s' "$target" \
    "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$verdict")")
done
echo "fuzz: $seconds s each"
printf '%s\n' "${summary[@]}"
exit $status
