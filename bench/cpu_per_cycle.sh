#!/usr/bin/env bash
# CPU time per collection cycle of the agent next to the floor's, measured side by side.
#
#   bench/cpu_per_cycle.sh BUILD_DIR [SECONDS]
#
# Runs, for SECONDS (default 60) after a warm-up of 5 s:
#   - halvern-local-gateway on loopback (ws://, one reply per batch);
#   - halvern-metric-agent with every collector on (system included), a 1 s interval and the
#     in-memory cache, sending to that gateway;
#   - halvern-floor at the same interval.
# The agent's figure is its utime + stime over the window divided by the cycles in it; it covers
# collecting, forwarding, encoding, sending and reading replies. BUILD_DIR needs the targets
# halvern-metric-agent, halvern-local-gateway and halvern-floor (a Release build).
set -euo pipefail
BUILD=$(cd "${1:?usage: cpu_per_cycle.sh BUILD_DIR [SECONDS]}" && pwd)
SECONDS_TO_RUN=${2:-60}
WARMUP=5
WORK=$(mktemp -d "${TMPDIR:-/tmp}/halvern-cycle-XXXXXX")
GW="" AGENT="" FLOOR=""
cleanup() {
  for pid in $AGENT $GW $FLOOR; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat /proc/sys/kernel/random/uuid > "$WORK/.uuid"
echo bench-token > "$WORK/.token"
cat /proc/sys/kernel/random/uuid | tr -d '-' > "$WORK/.machine_id"
cat > "$WORK/config.yaml" <<YAML
log:
  level: info
varnholt:
  url: ws://127.0.0.1:$PORT
  user_uuid: $WORK/.uuid
  agent_token: $WORK/.token
  machine_id: $WORK/.machine_id
  one_time_phrase: $WORK/.one_time_phrase
send:
  interval: 1s
collector:
  system:
    enabled: true
YAML

# utime + stime of a process in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

"$BUILD/halvern-local-gateway" --listen "127.0.0.1:$PORT" >"$WORK/gateway.out" 2>&1 &
GW=$!
sleep 0.5
"$BUILD/halvern-metric-agent" -config "$WORK/config.yaml" 2>"$WORK/agent.log" &
AGENT=$!
sleep "$WARMUP"
kill -0 "$AGENT" 2>/dev/null || { echo "the agent ended early:"; cat "$WORK/agent.log"; exit 1; }
"$BUILD/halvern-floor" 1000 "$SECONDS_TO_RUN" >"$WORK/floor.out" &
FLOOR=$!
before=$(ticks "$AGENT")
batches_before=$(grep -c '^batch' "$WORK/gateway.out" || true)
sleep "$SECONDS_TO_RUN"
after=$(ticks "$AGENT")
batches_after=$(grep -c '^batch' "$WORK/gateway.out" || true)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$AGENT/status")
wait "$FLOOR"
FLOOR=""

hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v s="$SECONDS_TO_RUN" -v b=$((batches_after - batches_before)) -v rss="$rss" 'BEGIN {
  printf "agent: cycles=%d cpu_s=%.2f cpu_per_cycle_us=%.0f batches=%d rss_kb=%d\n", s, t / hz, t / hz / s * 1e6, b, rss
}'
echo "floor: $(cat "$WORK/floor.out")"
