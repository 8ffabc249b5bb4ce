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
# collecting, encoding, sending and reading replies. Beside it: the context switches of all its
# threads per cycle, its threads, and its CPU over the floor's. BUILD_DIR needs the targets
# halvern-metric-agent, halvern-local-gateway and halvern-floor (a Release build).
# bench/footprint measures more (node_exporter, wss, memory, reloads); this is the quick look.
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
# Voluntary and involuntary context switches of all live threads of a process.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}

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
switches_before=$(switches "$AGENT")
batches_before=$(grep -c '^batch' "$WORK/gateway.out" || true)
sleep "$SECONDS_TO_RUN"
after=$(ticks "$AGENT")
switches_after=$(switches "$AGENT")
batches_after=$(grep -c '^batch' "$WORK/gateway.out" || true)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$AGENT/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$AGENT/status")
wait "$FLOOR"
FLOOR=""

hz=$(getconf CLK_TCK)
floor_us=$(sed -n 's/.*cpu_per_cycle_us=\([0-9.]*\).*/\1/p' "$WORK/floor.out")
awk -v t=$((after - before)) -v hz="$hz" -v s="$SECONDS_TO_RUN" \
  -v b=$((batches_after - batches_before)) -v rss="$rss" -v threads="$threads" \
  -v cs=$((switches_after - switches_before)) -v floor="${floor_us:-0}" 'BEGIN {
  us = t / hz / s * 1e6
  printf "agent: cycles=%d cpu_s=%.2f cpu_per_cycle_us=%.0f switches_per_cycle=%.1f threads=%d batches=%d rss_kb=%d\n",
    s, t / hz, us, cs / s, threads, b, rss
  if (floor > 0) printf "agent/floor: %.2f (at most 2)\n", us / floor
}'
echo "floor: $(cat "$WORK/floor.out")"
