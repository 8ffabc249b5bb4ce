#!/usr/bin/env bash
# Installs what building needs (compiler, CMake, the libraries; scripts/test.sh installs the rest),
# builds the agent and the local gateway only, and runs both with a demo configuration: a summary
# line per batch appears on the terminal every few seconds.
# DEMO_SECONDS=N stops both after N seconds (default: run until Ctrl-C); DEMO_PORT=P listens on
# another port (default 18428, which no Debian service takes; 8428 is VictoriaMetrics').
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/setup.sh --build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DHALVERN_TESTS=OFF -DHALVERN_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target halvern-metric-agent halvern-local-gateway

# Demo credentials live outside the repository.
DEMO=${DEMO_DIR:-${XDG_RUNTIME_DIR:-/tmp}/halvern-demo}
mkdir -p "$DEMO"
chmod 700 "$DEMO"
[ -s "$DEMO/.uuid" ] || cat /proc/sys/kernel/random/uuid > "$DEMO/.uuid"
[ -s "$DEMO/.token" ] || head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$DEMO/.token"
[ -s "$DEMO/.machine_id" ] || { cat /etc/machine-id 2>/dev/null || cat /proc/sys/kernel/random/uuid; } > "$DEMO/.machine_id"
PORT=${DEMO_PORT:-18428}
cat > "$DEMO/config.yaml" <<YAML
log:
  level: info
varnholt:
  url: ws://127.0.0.1:$PORT
  user_uuid: $DEMO/.uuid
  agent_token: $DEMO/.token
  machine_id: $DEMO/.machine_id
  one_time_phrase: $DEMO/.one_time_phrase
send:
  interval: 3s
collector:
  system:
    enabled: true
cache:
  retry_interval_seconds: 5
YAML

"$ROOT/build/halvern-local-gateway" --listen "127.0.0.1:$PORT" &
GW=$!
AGENT=""
cleanup() { kill "$AGENT" "$GW" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM
sleep 0.5
echo "agent log follows on stderr; gateway lines start with 'batch'"
"$ROOT/build/halvern-metric-agent" -config "$DEMO/config.yaml" &
AGENT=$!
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait "$AGENT"
fi
