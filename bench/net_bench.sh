#!/usr/bin/env bash
# Requests per second and p99 latency of the HTTP server for a small JSON route, 64 keep-alive
# connections driven by wrk, side by side with a plain Node.js http server in the same run.
# Usage: bench/net_bench.sh [seconds per run, default 5]   (after a build with the default preset)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-5}"
BIN="${NET_BENCH_BIN:-build/default/bench/net_bench}"
[[ -x "$BIN" ]] || { echo "build first: cmake --build --preset default --target net_bench" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup installs it)" >&2; exit 1; }

LIFETIME=$((DURATION * 2 + 30))
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts a server that prints its port first; sets PORT.
start() {
  local out="$WORK/$1.out"; shift
  "$@" >"$out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    PORT="$(head -n1 "$out" 2>/dev/null || true)"
    [[ "$PORT" =~ ^[0-9]+$ ]] && return 0
    sleep 0.05
  done
  echo "server did not start: $(cat "$out")" >&2
  exit 1
}

# Runs wrk and prints "<requests/s> <p99>".
measure() {
  local url="$1" report
  wrk -t4 -c64 -d"${DURATION}s" --latency "$url" >/dev/null   # warm-up pass
  report="$(wrk -t4 -c64 -d"${DURATION}s" --latency "$url")"
  local rps p99 errors
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$report")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$report" || true)"
  [[ -z "$errors" ]] || echo "  wrk reported: $errors" >&2
  echo "$rps $p99"
}

printf '%-34s %14s %10s\n' "server (GET /json, wrk -t4 -c64)" "requests/s" "p99"
start node node bench/net_bench_node.js "$LIFETIME"
read -r node_rps node_p99 < <(measure "http://127.0.0.1:$PORT/json")
printf '%-34s %14s %10s\n' "node http" "$node_rps" "$node_p99"
for threads in 0 4; do
  start "ours$threads" "$BIN" --serve --io-threads "$threads" --seconds "$LIFETIME"
  read -r rps p99 < <(measure "http://127.0.0.1:$PORT/json")
  label="net::HttpServer (loop thread)"
  [[ "$threads" == 0 ]] || label="net::HttpServer ($threads io threads)"
  printf '%-34s %14s %10s   %.1fx node\n' "$label" "$rps" "$p99" "$(awk -v a="$rps" -v b="$node_rps" 'BEGIN {print a / b}')"
done
