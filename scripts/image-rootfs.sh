#!/usr/bin/env bash
# Lays out the root file system of the agent's container image: the program, the glibc files it
# loads (what ldd names), the CA bundle, a host lookup order and an unprivileged user (65532).
# The Containerfile's build stage runs it; tests/packaging/container-image.sh too.
#
# Usage: scripts/image-rootfs.sh PROGRAM ROOTFS
set -euo pipefail
PROGRAM=${1:?usage: $0 PROGRAM ROOTFS}
ROOTFS=${2:?usage: $0 PROGRAM ROOTFS}
mkdir -p "$ROOTFS"/usr/bin "$ROOTFS"/etc/ssl/certs "$ROOTFS"/etc/halvern-metric-agent "$ROOTFS"/tmp
cp "$PROGRAM" "$ROOTFS"/usr/bin/halvern-metric-agent
for lib in $(ldd "$PROGRAM" | grep -o '/[^ ]*'); do
  cp -L --parents "$lib" "$ROOTFS"/
done
cp /etc/ssl/certs/ca-certificates.crt "$ROOTFS"/etc/ssl/certs/
printf 'hosts: files dns\n' >"$ROOTFS"/etc/nsswitch.conf
printf 'root:x:0:0:root:/root:/sbin/nologin\nhalvern:x:65532:65532:halvern:/nonexistent:/sbin/nologin\n' \
  >"$ROOTFS"/etc/passwd
printf 'root:x:0:\nhalvern:x:65532:\n' >"$ROOTFS"/etc/group
chmod 1777 "$ROOTFS"/tmp
