#!/usr/bin/env bash
# Checks the sources against the tree's .clang-format (every C++ file) and .clang-tidy (the
# product sources, through a build directory's compile_commands.json).
# Usage: scripts/lint.sh [BUILD_DIR]   (default: build, configured by scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
status=0

echo "clang-format:"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "clang-format: the files above differ from .clang-format (fix: clang-format -i FILE)"
  status=1
fi

echo "clang-tidy:"
[ -f "$BUILD_DIR/compile_commands.json" ] || {
  echo "no $BUILD_DIR/compile_commands.json: configure the build first" >&2
  exit 2
}
mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
if ! printf '%s\n' "${sources[@]}" |
  xargs -P"$(nproc)" -n4 clang-tidy -p "$BUILD_DIR" --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>/dev/null; then
  echo "clang-tidy: warnings above"
  status=1
fi
exit $status
