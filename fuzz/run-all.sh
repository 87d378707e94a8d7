#!/bin/bash
# Runs every fuzz target of a clang fuzz build (-DCLOISTRA_FUZZ=ON) to a number
# of executions or for a time, a few at once, and prints one table row per
# target: target | executions | result.
#
#   fuzz/run-all.sh [-b BUILD] [-o OUT] [-n RUNS] [-t SECONDS] [-j PARALLEL] [-s] [TARGET]...
#
#   -b  the fuzz build directory (default build-fuzz)
#   -o  where each target's new inputs, findings and log go (default /tmp/cloistra-fuzz)
#   -n  executions per target (default 10000000)
#   -t  seconds per target at most (default: no limit)
#   -j  targets run at once, one process each (default 4)
#   -s  run nothing: print the table from the logs already in OUT (of runs
#       made in several parts, say); a target without a log is "not run"
#   TARGET... the targets to run, in this order (default: all, as fuzz/CMakeLists.txt lists them)
#
# A result is "ok" when the target reached its executions without a finding,
# "time limit" when it ran out of time first, and otherwise the finding with
# the input libFuzzer saved. The exit status is 1 when any target had a finding.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=build-fuzz
out=/tmp/cloistra-fuzz
runs=10000000
seconds=0
parallel=4
summary=0
while getopts "b:o:n:t:j:s" opt; do
  case $opt in
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    n) runs=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    s) summary=1 ;;
    *) sed -n '2,/^set /{/^#/p}' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# Each target's corpus directory, as its cloistra_fuzz line names it.
declare -A corpus
order=()
while read -r name dir; do
  corpus[$name]=$dir
  order+=("$name")
done < <(sed -n 's/^cloistra_fuzz(\([a-z0-9_]*\) .*CORPUS \([a-z0-9_]*\).*/\1 \2/p' "$here/CMakeLists.txt")
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${order[@]}")
for t in "${targets[@]}"; do
  [ -n "${corpus[$t]:-}" ] || { echo "run-all: unknown target $t" >&2; exit 2; }
  [ "$summary" = 1 ] || [ -x "$build/fuzz/$t" ] || { echo "run-all: $build/fuzz/$t is not built (ninja -C $build $t)" >&2; exit 2; }
done

# Symbolized stacks in the logs; llvm-14's symbolizer is the one installed.
for s in /usr/lib/llvm-14/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -x "$s" ]; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$s}
    break
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Leaks inside system libraries we cannot mend, each explained there.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp}

mkdir -p "$out"
run_one() {
  local t=$1 dir="$out/$1"
  mkdir -p "$dir/new" "$dir/findings"
  local limit=()
  [ "$seconds" -gt 0 ] && limit=(-max_total_time="$seconds")
  # Options a target asks for, on a line "// fuzz options: ..." of its
  # source, with the reason beside them there.
  local own=()
  read -r -a own < <(sed -n 's|^// fuzz options: ||p' "$here/$t.cc" 2>/dev/null) || true
  # One process, no forks: -jobs and -workers stay off.
  "$build/fuzz/$t" -runs="$runs" "${limit[@]}" "${own[@]}" -print_final_stats=1 -rss_limit_mb=2560 -timeout=30 \
    -artifact_prefix="$dir/findings/" "$dir/new" "$here/corpus/${corpus[$t]}" >"$dir/log" 2>&1 || true
}

# The row of one finished target, from its log.
row() {
  local t=$1 log="$out/$1/log" execs result finding
  if [ ! -f "$log" ]; then
    printf '%s | 0 | not run\n' "$t"
    return
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -1)
  [ -n "$execs" ] || execs=0
  # A slow input is saved too, but is no finding of its own.
  finding=$(ls -t "$out/$t/findings" 2>/dev/null | grep -v '^slow-unit-' | head -1 || true)
  if [ -n "$finding" ]; then
    result="$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [a-zA-Z -]+|runtime error: .*' "$log" | head -c 100 || true)"
    result="${result:-finding}: $out/$t/findings/$finding"
  elif [ "$execs" -ge "$runs" ]; then
    result=ok
  elif grep -q "^Done [0-9]* runs" "$log"; then
    result="time limit"
  else
    result="stopped: see $log"
  fi
  printf '%s | %s | %s\n' "$t" "$execs" "$result"
}

running=0
[ "$summary" = 1 ] && targets_to_run=() || targets_to_run=("${targets[@]}")
for t in "${targets_to_run[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

echo "target | executions | result"
status=0
for t in "${targets[@]}"; do
  r=$(row "$t")
  echo "$r"
  case $r in *" | ok" | *" | time limit" | *" | not run") ;; *) status=1 ;; esac
done
exit $status
