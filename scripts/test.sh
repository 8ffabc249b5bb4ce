#!/usr/bin/env bash
# Installs what is missing (every package of scripts/setup.sh, the build's and the tests'), builds
# everything and runs the whole test suite: the unit and end-to-end tests of a RelWithDebInfo
# build with -Werror, the package checks, and the format and static-analysis checks
# (scripts/lint.sh).
# --full adds the same tests built under AddressSanitizer+UBSan and under ThreadSanitizer, and a
# short run of every fuzz target (HALVERN_FUZZ_SECONDS per target, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

step() { printf '\n==== %s ====\n' "$*"; }

step "build and test (RelWithDebInfo)"
# Tests and benchmarks are named explicitly: the demo configures the same tree without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVERN_WERROR=ON -DHALVERN_TESTS=ON \
  -DHALVERN_BENCH=ON
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

step "packages"
scripts/check-package.sh --build-dir build

step "format and static analysis"
scripts/lint.sh build

[ "${1:-}" = "--full" ] || exit 0

for san in asan-ubsan tsan; do
  step "build and test under $san"
  cmake -S . -B "build-$san" -DCMAKE_BUILD_TYPE=Debug -DHALVERN_WERROR=ON -DHALVERN_TESTS=ON \
    -DHALVERN_BENCH=OFF -DHALVERN_SANITIZE="$san"
  cmake --build "build-$san" -j"$JOBS"
  # The soak's full length ran above; under a sanitizer a shorter one looks for what it reports.
  HALVERN_SOAK_SECONDS=${HALVERN_SOAK_SECONDS:-30} \
    ctest --test-dir "build-$san" --output-on-failure -j"$JOBS"
done

if [ -x fuzz/run.sh ]; then
  step "fuzz targets"
  fuzz/run.sh "${HALVERN_FUZZ_SECONDS:-20}"
fi
