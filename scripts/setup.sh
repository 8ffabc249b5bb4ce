#!/usr/bin/env bash
# Installs every Debian 12 package the agent, its tests, benchmarks, fuzzers and packages need.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config git
  libboost1.81-dev libssl-dev libyaml-cpp-dev libre2-dev libsnappy-dev libfmt-dev nlohmann-json3-dev
  zlib1g-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev protobuf-compiler libprotobuf-dev
  clang libclang-rt-14-dev clang-format clang-tidy openssl ca-certificates curl python3
  victoria-metrics prometheus prometheus-node-exporter linux-perf
  lintian file systemd
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${missing[@]}"
fi
