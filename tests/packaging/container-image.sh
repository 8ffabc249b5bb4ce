#!/usr/bin/env bash
# Builds the agent's container image from a built program and runs -once in it.
#
# The image is the Containerfile's last stage (FROM scratch, the unprivileged user, the CA
# bundle), fed with the root file system scripts/image-rootfs.sh lays out around BUILD_DIR's
# program, which is what the Containerfile's build stage does with the program it compiles. No
# registry is needed: nothing is pulled. In the container, read-only and without a network,
# `-version` must print the version, and `-once` must report this machine's memory size (the
# kernel's /proc/meminfo is the machine's in any container) and its CPUs.
#
# Usage (root; podman, and runc where crun cannot run, e.g. on hybrid cgroups):
#   tests/packaging/container-image.sh BUILD_DIR
# Exit status 0: the image works; 77: no container engine can run here; else a failure.
set -euo pipefail
BUILD_DIR=$(realpath "${1:?usage: $0 BUILD_DIR (holding halvern-metric-agent)}")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
command -v podman >/dev/null || { echo "podman is not installed" >&2; exit 77; }
RUNTIME=${HALVERN_OCI_RUNTIME:-}
if [ -z "$RUNTIME" ]; then
  RUNTIME=crun
  # crun refuses cgroup v1 with controllers also on the v2 hierarchy; runc copes.
  if grep -qs . /sys/fs/cgroup/unified/cgroup.controllers && command -v runc >/dev/null; then
    RUNTIME=runc
  fi
fi

WORK=$(mktemp -d /tmp/halvern-image.XXXXXX)
TAG=localhost/halvern-metric-agent-check:$$
cleanup() {
  podman rmi -f "$TAG" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT"/scripts/image-rootfs.sh "$BUILD_DIR"/halvern-metric-agent "$WORK"/rootfs
sed -n '/^FROM scratch$/,$p' "$ROOT"/Containerfile |
  sed 's|^COPY --from=build /rootfs/ /$|COPY rootfs/ /|' >"$WORK"/Containerfile
grep -q '^COPY rootfs/ /$' "$WORK"/Containerfile || { echo "Containerfile: no final FROM scratch stage copying /rootfs/" >&2; exit 1; }
podman build --quiet -f "$WORK"/Containerfile -t "$TAG" "$WORK" >/dev/null

user=$(podman image inspect --format '{{.Config.User}}' "$TAG")
[ "$user" = "65532:65532" ] || { echo "image user is '$user', not 65532:65532" >&2; exit 1; }

# Limits the engine would raise above the caller's need a privilege not every machine grants.
RUN=(podman run --rm --runtime "$RUNTIME" --network none --read-only
     --ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
if ! "${RUN[@]}" "$TAG" -version >"$WORK"/version 2>&1; then
  if grep -qi 'OCI runtime\|OCI permission\|cgroup' "$WORK"/version; then
    echo "the container engine cannot run here: $(tail -1 "$WORK"/version)" >&2
    exit 77
  fi
  cat "$WORK"/version >&2
  exit 1
fi
grep -q '^Halvern Metric Agent v' "$WORK"/version || { cat "$WORK"/version >&2; exit 1; }

"${RUN[@]}" "$TAG" -once -config "" >"$WORK"/once.out 2>"$WORK"/once.err || {
  cat "$WORK"/once.err >&2
  exit 1
}
want_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
got_kb=$(awk '/^halvern_memory_total_kilobytes/ {print $2}' "$WORK"/once.out)
[ "$got_kb" = "$want_kb" ] || { echo "memory total in the container: '$got_kb', machine: $want_kb" >&2; exit 1; }
cpus=$(grep -c '^halvern_cpu_seconds_total{.*mode="idle"' "$WORK"/once.out || true)
[ "$cpus" = "$(nproc --all)" ] || { echo "CPUs in the container: $cpus, machine: $(nproc --all)" >&2; exit 1; }
echo "image $TAG ($RUNTIME): -version and -once work as user $user; $(wc -l <"$WORK"/once.out) lines"
