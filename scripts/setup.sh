#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs.
#   scripts/setup.sh          everything: the build, the tests, benchmarks, fuzzers, lint and the
#                             package checks (what scripts/test.sh and .ci/run need)
#   scripts/setup.sh --build  only what building the two programs needs (what scripts/demo.sh needs)
set -euo pipefail
# The compiler, CMake and the libraries the agent and the local gateway are built from.
BUILD_PACKAGES=(
  build-essential cmake pkg-config
  libboost1.81-dev libssl-dev libyaml-cpp-dev libre2-dev libsnappy-dev libfmt-dev nlohmann-json3-dev
  ca-certificates zlib1g-dev libcrypt-dev
)
# The tests, benchmarks, fuzzers, lint, the package checks and the peers the end-to-end tests and
# the footprint benchmark run against.
TEST_PACKAGES=(
  git libgtest-dev libgmock-dev libbenchmark-dev protobuf-compiler libprotobuf-dev
  clang libclang-rt-14-dev clang-format clang-tidy openssl ca-certificates curl python3
  victoria-metrics prometheus-node-exporter prometheus linux-perf haproxy podman runc
  lintian file systemd
)
APT_OPTIONS=()
case "${1:-}" in
  # A first run only needs these; their recommended packages (documentation, more compilers)
  # would only make it wait longer.
  --build) PACKAGES=("${BUILD_PACKAGES[@]}") APT_OPTIONS=(--no-install-recommends) ;;
  "") PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [--build]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${APT_OPTIONS[@]}" "${missing[@]}"
fi
