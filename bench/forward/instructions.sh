#!/usr/bin/env bash
# Instructions per proxied keep-alive GET, a CPU figure that other load on the machine does not
# move: each proxy (ours: router, round robin, forwarder; nginx proxy_pass; haproxy) runs alone
# with one worker under callgrind in front of the same nginx backend serving 1 KiB; after a
# warm-up its counters are zeroed, REQUESTS requests on CONNS connections go through it (h2load
# in HTTP/1.1 mode), and its user-space instructions over them are divided by the requests.
# Kernel time (system calls) is not in the figure. Outside CI.
# MODE=h2c: the clients speak cleartext HTTP/2 (prior knowledge, STREAMS streams in flight on each
# connection) and each proxy forwards over HTTP/1.1.
# The engine harness (the whole engine: entry point chain, router, frontend and backend chains,
# balancer, forwarder) is measured the same way on one worker, as "harness".
# MODE=churn: every request on a connection of its own (ab's HTTP/1.0 requests, closed after the
# answer), so that the figure is the cost of a client connection's whole life: accept, set-up,
# one request, tear-down. The upstream connections stay pooled.
# Beside each figure, the upstream connections each proxy opened per request over the counted
# ones (the backend's accepted connections): a pool that holds fewer idle connections than the
# requests in flight closes and opens them, and that work is in the figure (MAX_IDLE_CONNS sizes
# ours, see stack.h).
# KEEP_PROFILES=DIR keeps each callgrind profile there.
# Usage: bench/forward/instructions.sh [BUILD_DIR]   (needs nginx, haproxy, h2load, ab, valgrind)
set -euo pipefail
BUILD=${1:-build}
REQUESTS=${REQUESTS:-20000}
CONNS=${CONNS:-16}
MODE=${MODE:-h1}
STREAMS=${STREAMS:-32}
BACKEND_PORT=${BACKEND_PORT:-28190}
PROXY_PORT=${PROXY_PORT:-28191}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx haproxy h2load valgrind callgrind_control curl
[[ $MODE == churn ]] && bench_need ab
bench_build_targets "$BUILD" bench_forward_server engine_harness
BIN=${BIN:-"$BUILD/bench/forward/bench_forward_server"}
HARNESS=${HARNESS:-"$BUILD/test/harness/engine_harness"}
bench_init

bench_backend_1k "$BACKEND_PORT"
bench_forward_peers_conf "$PROXY_PORT" "$BACKEND_PORT" "$([[ $MODE == h2c ]] && echo h2c)"
bench_start_nginx "${BACKEND_CPUS:-6,7}" "$BACKEND_PORT" "$WORK/backend.conf"

URL="http://127.0.0.1:$PROXY_PORT/1k.txt"
if [[ $MODE == h2c ]]; then
  export H2C=1  # ours serves cleartext HTTP/2 too
  load() { h2load -n "$1" -c "$CONNS" -m "$STREAMS" -t 1 "$URL" | awk '/^requests:/ {print $8}'; }
elif [[ $MODE == churn ]]; then
  load() {
    ab -q -n "$1" -c "$CONNS" "$URL" 2>/dev/null |
      awk '/^Complete requests:/ {c = $3} /^Failed requests:/ {f = $3} END {print c - f}'
  }
else
  load() { h2load --h1 -n "$1" -c "$CONNS" -t 1 "$URL" | awk '/^requests:/ {print $8}'; }
fi
load1() { h2load --h1 -n 1 -c 1 "$URL" | awk '/^status codes:/ {print $3 + 0}'; }
accepted() { curl -s "http://127.0.0.1:$BACKEND_PORT/status" | awk 'NR == 3 {print $1}'; }
measure() {  # name command... -> "name instructions_per_request requests dials_per_request"
  local name=$1 pid out ok a0 a1
  shift
  valgrind --tool=callgrind --compress-strings=no --compress-pos=no --callgrind-out-file="$WORK/$name.%p.out" "$@" 2>>"$WORK/$name.log" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 400); do
    (exec 3<>/dev/tcp/127.0.0.1/"$PROXY_PORT") 2>/dev/null && break
    sleep 0.05
  done
  # Until the proxy answers with the backend's file (the harness loads its routes after it
  # listens).
  for _ in $(seq 100); do
    [[ $(load1) == 1 ]] && break
    sleep 0.1
  done
  load 2000 >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  a0=$(accepted)
  ok=$(load "$REQUESTS")
  callgrind_control -d "$pid" >/dev/null 2>&1
  a1=$(accepted)
  out=$(ls -t "$WORK/$name.$pid.out".* 2>/dev/null | head -1)
  bench_stop_last
  [[ -n ${KEEP_PROFILES:-} ]] && cp "$out" "$KEEP_PROFILES/$name.callgrind"
  # (the status requests are accepted connections too: one each)
  awk -v n="$ok" -v name="$name" -v d=$((a1 - a0 - 1)) '/^summary:/ || /^totals:/ { t = $2 }
    END { printf "%s %.0f %d %.3f\n", name, t / n, n, d / n }' "$out"
}
{
  measure ours "$BIN" "$PROXY_PORT" 1 "http://127.0.0.1:$BACKEND_PORT"
  measure nginx nginx -c "$WORK/proxy.conf" -e "$WORK/proxy.conf.d/error.log" -g 'daemon off;'
  measure haproxy haproxy -f "$WORK/haproxy.cfg"
  if [[ -x $HARNESS ]]; then
    measure harness "$HARNESS" --workers 1 "$WORK/harness/static.toml" "$WORK/harness/dynamic.toml"
  fi
} >"$WORK/figures"
read -r _ o _ < <(sed -n 1p "$WORK/figures")
read -r _ n _ < <(sed -n 2p "$WORK/figures")
read -r _ h _ < <(sed -n 3p "$WORK/figures")
e=
read -r _ e _ < <(sed -n 4p "$WORK/figures") || true
printf '%-30s %14s %10s %14s\n' "GET /1k.txt, $MODE, $CONNS conns" "instr/request" "requests" \
  "upstream/req"
awk '{ printf "%-30s %14s %10s %14s\n", $1, $2, $3, $4 }' "$WORK/figures"
printf '%-30s %14s\n' "ours/nginx" "$(bench_ratio "$o" "$n")"
printf '%-30s %14s\n' "ours/haproxy" "$(bench_ratio "$o" "$h")"
if [[ -n $e ]]; then
  printf '%-30s %14s\n' "harness/nginx" "$(bench_ratio "$e" "$n")"
fi
