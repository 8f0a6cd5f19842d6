#!/usr/bin/env bash
# bench/http/run.sh [build/bin]: 200 concurrent keep-alive clients (wrk, two
# threads) for 20 s against base's HTTP server on loopback, twice (ROUNDS),
# with the server process's threads and resident memory before the load,
# right after each round and 8 s later (idle pool threads exit after 5 s in
# the bench server): a second round that ends where the first did shows
# nothing accumulates.
# Loopback only; wrk stops by itself after 20 s and `timeout` bounds it at 60 s.
set -euo pipefail
BIN=$(readlink -f "${1:-build/bin}")
CONNS=${CONNS:-200}
SECS=${SECS:-20}
ROUNDS=${ROUNDS:-2}
command -v wrk >/dev/null || { echo "wrk is missing (./dev installs it)" >&2; exit 2; }
portfile=$(mktemp)
"$BIN/http_bench_server" 127.0.0.1:0 >"$portfile" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$portfile"' EXIT
for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.05; done
port=$(head -1 "$portfile")
snap() { awk '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} END {printf "threads %s, RSS %.1f MB\n", t, r/1024}' "/proc/$pid/status"; }
url="http://127.0.0.1:$port/v1/models/bench"
curl -sf "$url" >/dev/null
echo "before:      $(snap)"
for round in $(seq "$ROUNDS"); do
  timeout 60 wrk -t2 -c"$CONNS" -d"${SECS}s" --timeout 5s --latency "$url"
  echo "round $round, right after: $(snap)"
  sleep 8
  echo "round $round, 8 s after:   $(snap)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
