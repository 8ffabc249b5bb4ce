#!/usr/bin/env bash
# Runs the packaged services under a real systemd and checks that the agent's sandbox leaves the
# file systems it reports as they are.
#
# Boots this machine's own system in a container (systemd-nspawn, private network, only
# basic.target), on a throw-away overlay over /, installs both packages built in BUILD_DIR,
# starts the local gateway (--json) and the agent (2 s interval), then mounts tmpfs on /home and
# /run/user/0 while the agent runs. The filesystem series the agent sends must list only mount
# points of the container's mount table, include those two, and match statfs in the container.
# The same unit with ProtectHome=yes or ProtectProc=invisible added must fail that comparison:
# the check can see the faults it guards against.
#
# Usage (root, systemd-container installed; about a minute):
#   tests/packaging/service-in-container.sh BUILD_DIR
# Not part of CI: booting a system in a container is too heavy for it. scripts/check-package.sh
# checks the packages and units without systemd.
set -euo pipefail
BUILD_DIR=$(realpath "${1:?usage: $0 BUILD_DIR (holding the two .deb files)}")
command -v systemd-nspawn >/dev/null || { echo "needs systemd-nspawn (apt-get install systemd-container)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/halvern-container.XXXXXX)
mkdir -p "$WORK"/{upper,work,root}
mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" "$WORK/root"
NSPAWN=
cleanup() {
  if [ -n "$NSPAWN" ] && kill -0 "$NSPAWN" 2>/dev/null; then
    kill "$NSPAWN"
    wait "$NSPAWN" 2>/dev/null || true
  fi
  umount "$WORK/root" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/root/opt/halvern-check"
cp "$BUILD_DIR"/halvern-metric-agent_*.deb "$BUILD_DIR"/halvern-local-gateway_*.deb \
  "$WORK/root/opt/halvern-check/"
cat >"$WORK/root/opt/halvern-check/compare.py" <<'EOF'
# Compares the filesystem series the agent sent in the last seconds (the gateway's journal) with
# statfs and with the mount table of this namespace. Exit status 0: all equal.
import json, os, subprocess, sys
out = subprocess.run(["journalctl", "-u", "halvern-local-gateway", "--since", "-3s", "-o", "cat",
                      "--no-pager"], capture_output=True, text=True).stdout
got = {}
for line in out.splitlines():
    try:
        series = json.loads(line)
    except ValueError:
        continue
    labels = series["labels"]
    name = labels["__name__"]
    if name.startswith("halvern_filesystem_"):
        got.setdefault(labels["mountpoint"], {})[name[19:]] = series["samples"][-1]["value"]
with open("/proc/1/mountinfo") as f:
    mounted = {line.split()[4] for line in f}
faults = []
for want in ("/home", "/run/user/0"):
    if want not in got:
        faults.append(f"{want}: not reported")
for mp, values in sorted(got.items()):
    if mp not in mounted:
        faults.append(f"{mp}: reported, but not in the mount table")
        continue
    s = os.statvfs(mp)
    want = {"size_bytes": s.f_blocks * s.f_frsize, "free_bytes": s.f_bfree * s.f_frsize,
            "avail_bytes": s.f_bavail * s.f_frsize}
    for key, value in want.items():
        # Free space of a busy disk moves between the agent's statfs and this one.
        if key not in values or abs(values[key] - value) > (0 if key == "size_bytes" else 64 << 20):
            faults.append(f"{mp}: {key} {values.get(key)}, statfs {value}")
print(f"   {len(got)} mount points reported" + "".join(f"\n   {f}" for f in faults))
sys.exit(1 if faults else 0)
EOF

systemd-nspawn -D "$WORK/root" --boot --register=no --keep-unit --link-journal=no \
  --private-network --console=passive --quiet systemd.unit=basic.target >"$WORK/nspawn.log" 2>&1 &
NSPAWN=$!
leader=
for _ in $(seq 60); do
  leader=$(pgrep -P "$NSPAWN" | head -1 || true)
  if [ -n "$leader" ]; then
    state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) break ;; esac
  fi
  sleep 1
done
[ -n "$leader" ] || { cat "$WORK/nspawn.log"; echo "the container did not boot" >&2; exit 1; }
in_container() { nsenter -t "$leader" -a "$@"; }

in_container sh -euc '
  cd /opt/halvern-check
  DEBIAN_FRONTEND=noninteractive dpkg -i halvern-local-gateway_*.deb halvern-metric-agent_*.deb >/dev/null 2>&1
  echo "GATEWAY_ARGS=--json" >/etc/default/halvern-local-gateway
  cd /etc/halvern-metric-agent
  for f in .uuid .token .machine_id; do echo "check$f" | install -m 0640 -g halvern /dev/stdin $f; done
  sed -i "s/^  interval: 30s/  interval: 2s/" config.yaml
  systemctl start halvern-local-gateway halvern-metric-agent
  sleep 1
  mount -t tmpfs -o size=64m tmpfs /home
  dd if=/dev/zero of=/home/fill bs=1M count=10 status=none
  mkdir -p /run/user/0
  mount -t tmpfs -o size=16m tmpfs /run/user/0'

failed=0
# run_with WANT OPTION...: restarts the agent with these unit options added, then compares.
run_with() {
  local want=$1 dir=/run/systemd/system/halvern-metric-agent.service.d got=pass
  shift
  in_container sh -c "rm -rf $dir; mkdir -p $dir; printf '[Service]\n' >$dir/check.conf
                      for o; do echo \"\$o\" >>$dir/check.conf; done
                      systemctl daemon-reload; systemctl restart halvern-metric-agent; sleep 5" sh "$@"
  echo "== the packaged unit${*:+ with $*}:"
  in_container python3 /opt/halvern-check/compare.py || got=fail
  if [ "$got" = "$want" ]; then echo "ok    expected $want"; else echo "FAIL  expected $want"; failed=1; fi
}
run_with pass
run_with fail ProtectHome=yes
run_with fail ProtectProc=invisible
in_container systemctl poweroff || true
wait "$NSPAWN" 2>/dev/null || true
NSPAWN=
exit "$failed"
