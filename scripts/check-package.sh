#!/usr/bin/env bash
# Builds the two Debian packages (halvern-metric-agent, halvern-local-gateway) and checks them:
#   - the programs load glibc's libraries only, and are PIE, full RELRO and stripped;
#   - lintian finds no error and no warning but those docs/packaging.md explains;
#   - systemd-analyze verify accepts both units, and their offline exposure is 2.0 or less;
#   - the agent package installs, upgrades, is removed and purged with dpkg in a scratch root
#     (its maintainer scripts run chrooted there, with recording stand-ins for adduser,
#     deb-systemd-helper, deb-systemd-invoke and systemctl): file modes, conffiles, the service
#     account and what systemd was asked to do at each step; the gateway package likewise.
#
# Usage: scripts/check-package.sh [--build-dir DIR]
#   Without --build-dir it configures and builds build-package (Release, static libraries).
#   --build-dir DIR packages an existing build tree instead (it builds the two programs there),
#   e.g. the main build of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=build-package
OWN_BUILD=1
while (($#)); do
  case "$1" in
    --build-dir) BUILD_DIR=${2:?--build-dir needs a directory}; OWN_BUILD=0; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

# Lintian warnings docs/packaging.md ("Lintian") explains; every other warning
# or error fails the check.
EXPLAINED_WARNINGS=(
  # Static-Built-Using is newer than Debian 12's lintian.
  unknown-field
  # An upload to Debian would close its ITP bug; these packages are not uploaded there.
  initial-upload-closes-no-bugs
)

passed=0
failed=0
started=$SECONDS
step() { printf '\n==== %s (at %ds) ====\n' "$*" $((SECONDS - started)); }
pass() { passed=$((passed + 1)); printf 'ok    %s\n' "$*"; }
fail() { failed=$((failed + 1)); printf 'FAIL  %s\n' "$*"; }
# check DESCRIPTION COMMAND...: runs COMMAND, counts the result, shows its output on failure.
check() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what"; printf '%s\n' "$out" | sed 's/^/      /'; fi
}

step "build"
if ((OWN_BUILD)); then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DHALVERN_STATIC_DEPS=ON \
    -DHALVERN_TESTS=OFF -DHALVERN_BENCH=OFF -DHALVERN_WERROR=ON >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target halvern-metric-agent halvern-local-gateway \
  halvern_package_files
rm -f "$BUILD_DIR"/*.deb "$BUILD_DIR"/*.ddeb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
version=$(sed -n '1s/^halvern-metric-agent (\([^)]*\)).*/\1/p' packaging/changelog)
AGENT_DEB=$(ls "$BUILD_DIR"/halvern-metric-agent_*_*.deb)
GATEWAY_DEB=$(ls "$BUILD_DIR"/halvern-local-gateway_*_*.deb)
echo "$AGENT_DEB"
echo "$GATEWAY_DEB"
check "the changelog's first entry is the packages' version ($version)" \
  test "$(dpkg-deb --field "$AGENT_DEB" Version)" = "$version"

step "the programs"
EXTRACTED=$(mktemp -d)
SCRATCH=$(mktemp -d)
trap 'rm -rf "$EXTRACTED" "$SCRATCH"' EXIT
dpkg-deb -x "$AGENT_DEB" "$EXTRACTED"
dpkg-deb -x "$GATEWAY_DEB" "$EXTRACTED"
only_glibc() {  # every NEEDED entry is one of glibc's libraries
  local needed
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  echo "$needed"
  ! grep -Ev '^(libc|libm|libpthread|libdl|librt|ld-linux[-a-z0-9_.]*)\.so' <<<"$needed"
}
hardened() {  # PIE, BIND_NOW and a read-only relocation segment: full RELRO
  readelf -h "$1" | grep -q 'Type:.*DYN' && readelf -d "$1" | grep -q 'FLAGS_1.*NOW.*PIE' &&
    readelf -l "$1" | grep -q GNU_RELRO
}
for prog in halvern-metric-agent halvern-local-gateway; do
  bin=$EXTRACTED/usr/bin/$prog
  check "$prog loads glibc's libraries only" only_glibc "$bin"
  check "$prog is PIE with full RELRO" hardened "$bin"
  check "$prog is stripped" bash -c "! readelf -S '$bin' | grep -q '\.symtab'"
done
for deb in "$AGENT_DEB" "$GATEWAY_DEB"; do
  name=$(dpkg-deb --field "$deb" Package)
  depends=$(dpkg-deb --field "$deb" Depends)
  check "$name depends on glibc (and adduser) only: $depends" \
    bash -c "! tr ',' '\n' <<<'$depends' | grep -Ev '^ *(libc6|adduser)( |$)'"
  check "$name names OpenSSL in Static-Built-Using" \
    bash -c "dpkg-deb --field '$deb' Static-Built-Using | grep -q 'openssl (= '"
done

step "lintian"
lintian_status=0
lintian --fail-on none --display-info "$AGENT_DEB" "$GATEWAY_DEB" >"$SCRATCH/lintian.out" 2>&1 ||
  lintian_status=$?
cat "$SCRATCH/lintian.out"
check "lintian ran (exit status $lintian_status)" test "$lintian_status" = 0
explained=$(IFS='|'; echo "${EXPLAINED_WARNINGS[*]}")
check "lintian: no errors, no warnings but the explained ones" \
  bash -c "! grep -E '^(E|W): ' '$SCRATCH/lintian.out' | grep -Ev '^W: [^ ]+ ($explained)( |\$)'"

step "systemd units"
# verify resolves the units' dependencies and commands in the extracted packages: it needs the
# system's units and /bin/kill (ExecReload) there too.
cp -an /lib/systemd/system/. "$EXTRACTED/lib/systemd/system/"
mkdir -p "$EXTRACTED/bin" && cp /bin/kill "$EXTRACTED/bin/"
for unit in halvern-metric-agent halvern-local-gateway; do
  file=$EXTRACTED/lib/systemd/system/$unit.service
  check "systemd-analyze verify $unit.service" \
    bash -c "out=\$(systemd-analyze verify --man=no --root='$EXTRACTED' /lib/systemd/system/$unit.service 2>&1)
             echo \"\$out\"; [ -z \"\$out\" ]"
  check "$unit.service: its manual page is installed" \
    test -e "$EXTRACTED/usr/share/man/man1/$unit.1.gz"
  exposure=$(systemd-analyze security --offline=true "$file" 2>/dev/null |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  check "$unit.service: offline exposure ${exposure:-?} is at most 2.0" \
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
done

step "install, upgrade, remove and purge in a scratch root"
ROOT=$SCRATCH/root
mkdir -p "$ROOT"/{bin,dev,usr/bin,usr/sbin,etc,tmp,run/systemd/system,var/lib/fake-systemd}
mknod -m 0666 "$ROOT/dev/null" c 1 3
mkdir -p "$ROOT"/var/lib/dpkg/{info,updates,triggers}
touch "$ROOT"/var/lib/dpkg/{status,available} "$ROOT"/etc/passwd "$ROOT"/etc/group
# The shell and the few tools the maintainer scripts run for real, with their libraries.
for tool in dash rm rmdir chmod; do
  cp "$(command -v $tool)" "$ROOT/bin/"
  for lib in $(ldd "$(command -v $tool)" | grep -o '/[^ ]*'); do
    mkdir -p "$ROOT$(dirname "$lib")"
    cp -n "$lib" "$ROOT$lib"
  done
done
ln -s dash "$ROOT/bin/sh"
# Stand-ins that record their arguments in /calls.log and keep what later steps look at: the
# account in /etc/passwd, the enabled state of a unit in /var/lib/fake-systemd.
fake() {
  local path=$ROOT/$1
  shift
  {
    echo '#!/bin/sh'
    echo 'echo "${0##*/} $*" >>/calls.log'
    printf '%s\n' "$@"
  } >"$path"
  chmod 0755 "$path"
}
fake usr/bin/deb-systemd-invoke
fake bin/systemctl
fake bin/chown
fake usr/bin/deb-systemd-helper '[ "$1" = --quiet ] && shift' \
  'state=/var/lib/fake-systemd/$2' \
  'case "$1" in' \
  '  was-enabled) [ ! -e "$state" ] || { read -r s <"$state"; [ "$s" = enabled ]; } ;;' \
  '  enable) echo enabled >"$state" ;;' \
  '  purge) rm -f "$state" ;;' \
  'esac'
fake usr/sbin/adduser 'for user; do :; done' \
  'echo "$user:x:999:999::/nonexistent:/usr/sbin/nologin" >>/etc/passwd'
fake usr/bin/getent '[ "$1" = passwd ] || exit 2' \
  'while IFS=: read -r name rest; do [ "$name" = "$2" ] && exit 0; done </etc/passwd' 'exit 2'
fake usr/sbin/deluser 'for user; do :; done' \
  'while IFS=: read -r name rest; do [ "$name" = "$user" ] || echo "$name:$rest"; done </etc/passwd >/tmp/passwd' \
  ': >/etc/passwd' \
  'while read -r line; do echo "$line" >>/etc/passwd; done </tmp/passwd'
fake usr/sbin/delgroup

# dpkg's own output (the unmet dependency on libc6 in the empty root, directories it keeps)
# is shown only when it fails.
dpkg_root() {
  dpkg --root="$ROOT" --force-depends --force-bad-path --log=/dev/null "$@" >"$SCRATCH/dpkg.out" 2>&1 ||
    { cat "$SCRATCH/dpkg.out"; return 1; }
}
# calls_are STEP LINE...: the stand-ins were called with exactly these lines since the last step.
calls_are() {
  local what=$1 want got
  shift
  want=$(printf '%s\n' "$@")
  got=$(cat "$ROOT/calls.log" 2>/dev/null || true)
  : >"$ROOT/calls.log"
  check "$what" diff <(echo "$want") <(echo "$got")
}
mode_of() { stat -c '%a %U:%G' "$ROOT$1"; }
is() { [ "$1" = "$2" ] || { echo "want \"$2\", got \"$1\""; return 1; }; }

AGENT=halvern-metric-agent.service
dpkg_root -i "$AGENT_DEB"
calls_are "agent install: account created, service enabled and started" \
  "getent passwd halvern" \
  "adduser --system --group --no-create-home --home /nonexistent --quiet halvern" \
  "chown root:halvern /etc/halvern-metric-agent" \
  "deb-systemd-helper unmask $AGENT" \
  "deb-systemd-helper --quiet was-enabled $AGENT" \
  "deb-systemd-helper enable $AGENT" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke start $AGENT"
check "agent install: /usr/bin/halvern-metric-agent 755 root:root" \
  is "$(mode_of /usr/bin/halvern-metric-agent)" "755 root:root"
check "agent install: the unit 644 root:root" \
  is "$(mode_of /lib/systemd/system/$AGENT)" "644 root:root"
check "agent install: /etc/halvern-metric-agent 750 (group set by postinst)" \
  is "$(stat -c %a "$ROOT/etc/halvern-metric-agent")" "750"
check "agent install: config.yaml 644 root:root" \
  is "$(mode_of /etc/halvern-metric-agent/config.yaml)" "644 root:root"
check "agent install: config.yaml is the package's only conffile" \
  is "$(dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Conffiles}' halvern-metric-agent |
        awk 'NF { print $1 }')" "/etc/halvern-metric-agent/config.yaml"
check "agent install: dpkg-query shows the installed Static-Built-Using" \
  bash -c "dpkg-query --admindir='$ROOT/var/lib/dpkg' -W -f='\${Static-Built-Using}' halvern-metric-agent |
           grep -q 'openssl (= '"
check "agent install: the disk mirror's directory is the state directory" \
  grep -q '^    path: /var/lib/halvern/metric-agent ' "$ROOT/etc/halvern-metric-agent/config.yaml"
check "agent install: the disk mirror is on" \
  grep -q '^    enabled: true .*survives restarts' "$ROOT/etc/halvern-metric-agent/config.yaml"
check "agent install: no file outside /usr, /etc and /lib/systemd/system" \
  bash -c "! dpkg --root='$ROOT' -L halvern-metric-agent | grep -Ev '^(/\\.|/usr(/.*)?|/etc(/halvern-metric-agent(/config\\.yaml)?)?|/lib(/systemd(/system(/$AGENT)?)?)?)$'"

# An upgrade to a later revision of the same files; the administrator edited the configuration.
upgrade=$SCRATCH/upgrade
dpkg-deb --raw-extract "$AGENT_DEB" "$upgrade"
sed -i "s/^Version: .*/Version: ${version}+check1/" "$upgrade/DEBIAN/control"
dpkg-deb --root-owner-group --build "$upgrade" "$SCRATCH/agent-upgrade.deb" >/dev/null
echo "# edited by the administrator" >>"$ROOT/etc/halvern-metric-agent/config.yaml"
dpkg_root -i "$SCRATCH/agent-upgrade.deb"
calls_are "agent upgrade: account kept, service re-enabled and restarted, not stopped before" \
  "getent passwd halvern" \
  "chown root:halvern /etc/halvern-metric-agent" \
  "deb-systemd-helper unmask $AGENT" \
  "deb-systemd-helper --quiet was-enabled $AGENT" \
  "deb-systemd-helper enable $AGENT" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke restart $AGENT"
check "agent upgrade: the edited configuration is kept" \
  grep -q '^# edited by the administrator' "$ROOT/etc/halvern-metric-agent/config.yaml"

# An administrator who disabled the service keeps it disabled across an upgrade.
echo disabled >"$ROOT/var/lib/fake-systemd/$AGENT"
dpkg_root -i "$AGENT_DEB"
calls_are "agent upgrade of a disabled service: not enabled again" \
  "getent passwd halvern" \
  "chown root:halvern /etc/halvern-metric-agent" \
  "deb-systemd-helper unmask $AGENT" \
  "deb-systemd-helper --quiet was-enabled $AGENT" \
  "deb-systemd-helper update-state $AGENT" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke restart $AGENT"

# What the service and the administrator leave behind, for the purge to remove.
mkdir -p "$ROOT/var/lib/halvern/metric-agent"
touch "$ROOT/var/lib/halvern/metric-agent/metrics_cache.json" "$ROOT/etc/halvern-metric-agent/.token"
dpkg_root -r halvern-metric-agent
calls_are "agent remove: service stopped and masked" \
  "deb-systemd-invoke stop $AGENT" \
  "systemctl --system daemon-reload" \
  "deb-systemd-helper mask $AGENT"
check "agent remove: program gone, configuration, credentials, state and account kept" \
  bash -c "[ ! -e '$ROOT/usr/bin/halvern-metric-agent' ] && [ -e '$ROOT/etc/halvern-metric-agent/config.yaml' ] &&
           [ -e '$ROOT/etc/halvern-metric-agent/.token' ] && [ -d '$ROOT/var/lib/halvern/metric-agent' ] &&
           grep -q '^halvern:' '$ROOT/etc/passwd'"

dpkg_root -P halvern-metric-agent
calls_are "agent purge: systemd state purged, account removed" \
  "deb-systemd-helper purge $AGENT" \
  "deb-systemd-helper unmask $AGENT" \
  "deluser --system --quiet halvern" \
  "delgroup --system --only-if-empty --quiet halvern"
check "agent purge: /etc/halvern-metric-agent, /var/lib/halvern and the account are gone" \
  bash -c "[ ! -e '$ROOT/etc/halvern-metric-agent' ] && [ ! -e '$ROOT/var/lib/halvern' ] &&
           ! grep -q '^halvern:' '$ROOT/etc/passwd'"

# Without a running systemd the service is enabled for the next boot and nothing is started.
rmdir "$ROOT/run/systemd/system"
dpkg_root -i "$AGENT_DEB"
calls_are "agent install without systemd running: enabled, not started" \
  "getent passwd halvern" \
  "adduser --system --group --no-create-home --home /nonexistent --quiet halvern" \
  "chown root:halvern /etc/halvern-metric-agent" \
  "deb-systemd-helper unmask $AGENT" \
  "deb-systemd-helper --quiet was-enabled $AGENT" \
  "deb-systemd-helper enable $AGENT"
dpkg_root -P halvern-metric-agent
: >"$ROOT/calls.log"
mkdir "$ROOT/run/systemd/system"

GATEWAY=halvern-local-gateway.service
dpkg_root -i "$GATEWAY_DEB"
calls_are "gateway install: service enabled and started, no account" \
  "deb-systemd-helper unmask $GATEWAY" \
  "deb-systemd-helper --quiet was-enabled $GATEWAY" \
  "deb-systemd-helper enable $GATEWAY" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke start $GATEWAY"
check "gateway install: /etc/default/halvern-local-gateway is its conffile" \
  is "$(dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Conffiles}' halvern-local-gateway |
        awk 'NF { print $1 }')" "/etc/default/halvern-local-gateway"
dpkg_root -r halvern-local-gateway
calls_are "gateway remove: service stopped and masked" \
  "deb-systemd-invoke stop $GATEWAY" \
  "systemctl --system daemon-reload" \
  "deb-systemd-helper mask $GATEWAY"
dpkg_root -P halvern-local-gateway
calls_are "gateway purge: systemd state purged" \
  "deb-systemd-helper purge $GATEWAY" \
  "deb-systemd-helper unmask $GATEWAY"
check "gateway purge: /etc/default/halvern-local-gateway is gone" \
  test ! -e "$ROOT/etc/default/halvern-local-gateway"

printf '\ncheck-package took %ds\n' $((SECONDS - started))
echo "check-package: $passed passed, $failed failed"
((failed == 0))
