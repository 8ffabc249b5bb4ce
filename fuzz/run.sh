#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a while on a scratch copy of its seed corpus.
#
#   fuzz/run.sh [SECONDS_PER_TARGET]        (default 20)
#
# Environment: BUILD_DIR (default build-fuzz), FUZZ_TARGETS (space-separated subset of the
# targets), JOBS (parallel build jobs and targets run at once, default the number of
# processors). Each target is one single-threaded process, so the run takes about
# SECONDS_PER_TARGET times the number of targets divided by JOBS.
# Exits non-zero when a target fails: a crash, a sanitizer report, a broken invariant, a leak, a
# timeout or running out of memory. The input that did it is kept under $BUILD_DIR/fuzz-findings.
# The committed corpus (and the tree files named in tree_seeds) is only read; what a run discovers
# stays in its scratch copy.
set -euo pipefail

SECONDS_PER_TARGET=${1:-20}
if ! [[ $SECONDS_PER_TARGET =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS_PER_TARGET]" >&2
  exit 2
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-fuzz}
JOBS=${JOBS:-$(nproc)}
ALL_TARGETS="stat_fuzzer meminfo_fuzzer net_dev_fuzzer net_route_fuzzer diskstats_fuzzer
  mountinfo_fuzzer uptime_loadavg_fuzzer pressure_fuzzer vmstat_fuzzer process_stat_fuzzer
  sysfs_fuzzer textfile_fuzzer duration_fuzzer
  config_fuzzer reply_fuzzer cache_file_fuzzer envelope_fuzzer netstat_fuzzer snmp6_fuzzer
  net_udp_fuzzer sockstat_fuzzer softnet_fuzzer conntrack_fuzzer arp_fuzzer filefd_fuzzer
  sysctl_number_fuzzer udev_fuzzer hwmon_fuzzer"
TARGETS=${FUZZ_TARGETS:-$ALL_TARGETS}

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -DHALVERN_FUZZ=ON -DHALVERN_TESTS=OFF \
  -DHALVERN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086  # the target list is meant to split
cmake --build "$BUILD_DIR" -j"$JOBS" --target $TARGETS

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
FINDINGS=$BUILD_DIR/fuzz-findings

# Seeds that are files kept elsewhere in the tree (the shipped configuration, the test
# fixtures), paths from the root: copied in at each run, so that the corpus never holds a second
# copy that goes stale when the original changes.
tree_seeds() {
  case $1 in
    stat_fuzzer) echo tests/fixtures/proc/stat ;;
    meminfo_fuzzer) echo tests/fixtures/proc/meminfo ;;
    net_dev_fuzzer) echo tests/fixtures/proc/net/dev ;;
    net_route_fuzzer) echo tests/fixtures/proc/net/route ;;
    diskstats_fuzzer) echo tests/fixtures/proc/diskstats ;;
    mountinfo_fuzzer) echo tests/fixtures/proc/self/mountinfo tests/fixtures/proc/1/mountinfo ;;
    uptime_loadavg_fuzzer) echo tests/fixtures/proc/uptime tests/fixtures/proc/loadavg ;;
    pressure_fuzzer) echo tests/fixtures/proc/pressure/cpu tests/fixtures/proc/pressure/memory ;;
    textfile_fuzzer) echo tests/fixtures/textfile/node.prom ;;
    udev_fuzzer)
      echo tests/fixtures/run/udev/data/b8:0 tests/fixtures/run/udev/data/b8:32 tests/fixtures/run/udev/data/b253:0
      ;;
    config_fuzzer)
      echo config/config.yaml tests/fixtures/config/every_key.yaml tests/fixtures/config/partial.yaml
      ;;
  esac
}

# Runs one target; its exit status lands in $SCRATCH/<target>.status.
run_target() {
  local target=$1 corpus=$SCRATCH/$1 status=0 seed
  mkdir -p "$corpus" "$FINDINGS/$target"
  if [ -d "$ROOT/fuzz/corpus/$target" ]; then
    cp -R "$ROOT/fuzz/corpus/$target/." "$corpus/"
  fi
  for seed in $(tree_seeds "$target"); do
    cp "$ROOT/$seed" "$corpus/tree_${seed//\//_}"
  done
  local args=(-max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -timeout=10
              -print_final_stats=1 -artifact_prefix="$FINDINGS/$target/")
  if [ -f "$ROOT/fuzz/dict/$target.dict" ]; then
    args+=(-dict="$ROOT/fuzz/dict/$target.dict")
  fi
  "$BUILD_DIR/fuzz/$target" "${args[@]}" "$corpus" >"$SCRATCH/$target.log" 2>&1 || status=$?
  echo "$status" >"$SCRATCH/$target.status"
}

running=0
for target in $TARGETS; do
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
printf '\n%-24s %12s %10s  %s\n' target executions "exec/s" result
for target in $TARGETS; do
  log=$SCRATCH/$target.log
  status=$(cat "$SCRATCH/$target.status" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$status" = 0 ]; then
    printf '%-24s %12s %10s  %s\n' "$target" "${runs:-?}" "${rate:-?}" ok
  else
    printf '%-24s %12s %10s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "FAILED (exit $status)"
    failed+=("$target")
    cp "$log" "$FINDINGS/$target/run.log"
    tail -n 40 "$log" >&2
    echo "inputs and log: $FINDINGS/$target/" >&2
  fi
done

if ((${#failed[@]})); then
  echo "findings in: ${failed[*]}" >&2
  exit 1
fi
