#!/usr/bin/env bash
# System calls per proxied keep-alive GET, by kind: each proxy (ours: router, round robin,
# forwarder; the engine harness; nginx proxy_pass; haproxy) runs alone with one worker on its
# own core in front of the same nginx backend serving 1 KiB, under wrk's load, and the kernel's
# system-call tracepoints count what it enters while perf watches it (perf adds next to nothing
# per call, unlike strace, so the figures are those of the proxy at full speed). A system call
# that one proxy makes and another does without is kernel time per request that no user-space
# profile shows. Outside CI.
# MODE=h2c: the clients speak cleartext HTTP/2 (h2load, prior knowledge, STREAMS streams in
# flight on each connection) and each proxy forwards over HTTP/1.1.
# Usage: bench/forward/syscalls.sh [BUILD_DIR]   (needs nginx, haproxy, wrk, perf, taskset; h2load
# for MODE=h2c)
# Settings (environment): MODE (h1), CONNS (64; 16 for h2c), STREAMS (32), DURATION (3, seconds
# counted), PROXY_CPUS (4), BACKEND_CPUS (6,7), LOAD_CPUS (0-3), BACKEND_PORT, PROXY_PORT.
set -euo pipefail
BUILD=${1:-build}
MODE=${MODE:-h1}
CONNS=${CONNS:-$([[ $MODE == h2c ]] && echo 16 || echo 64)}
STREAMS=${STREAMS:-32}
DURATION=${DURATION:-3}
PROXY_CPUS=${PROXY_CPUS:-4}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-0-3}
BACKEND_PORT=${BACKEND_PORT:-28196}
PROXY_PORT=${PROXY_PORT:-28197}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx haproxy wrk perf taskset
[[ $MODE == h2c ]] && bench_need h2load
bench_build_targets "$BUILD" bench_forward_server engine_harness
BIN=${BIN:-"$BUILD/bench/forward/bench_forward_server"}
HARNESS=${HARNESS:-"$BUILD/test/harness/engine_harness"}
bench_init

bench_backend_1k "$BACKEND_PORT"
bench_forward_peers_conf "$PROXY_PORT" "$BACKEND_PORT" "$([[ $MODE == h2c ]] && echo h2c)"
bench_start_nginx "$BACKEND_CPUS" "$BACKEND_PORT" "$WORK/backend.conf"

URL="http://127.0.0.1:$PROXY_PORT/1k.txt"
# load SECONDS: the load for that long; the requests answered and their rate are then read from
# its output with `requests` and `rate`.
if [[ $MODE == h2c ]]; then
  export H2C=1  # ours serves cleartext HTTP/2 too
  load() { taskset -c "$LOAD_CPUS" h2load -D "$1" -c "$CONNS" -m "$STREAMS" -t 4 "$URL"; }
  requests() { awk '/^requests:/ {print $8}' "$1"; }
  rate() { awk '/^finished in/ {print $4}' "$1"; }
else
  load() { taskset -c "$LOAD_CPUS" wrk -t4 -c"$CONNS" -d"$1s" "$URL"; }
  requests() { awk '/requests in/ {print $1}' "$1"; }
  rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
fi
export -f load
export LOAD_CPUS CONNS STREAMS URL
KINDS=(recvfrom recvmsg sendto sendmsg readv writev read write splice epoll_wait epoll_pwait
  epoll_ctl timerfd_settime getsockopt setsockopt ioctl futex accept4 close)
events=()
for k in "${KINDS[@]}"; do events+=(-e "syscalls:sys_enter_$k"); done
events+=(-e raw_syscalls:sys_enter)

measure() {  # name command... -> "name requests/s then kind count-per-request..."
  local name=$1 pid
  shift
  bench_start "$PROXY_CPUS" "$PROXY_PORT" "$@"
  pid=${PIDS[-1]}
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$URL") == 200 ]] && break
    sleep 0.1
  done
  load 1 >/dev/null 2>&1
  # Counted while the load runs (perf stops with it), so that its requests are the divisor.
  perf stat -x, -o "$WORK/$name.stat" "${events[@]}" -p "$pid" -- \
    bash -c 'load "$0"' "$DURATION" >"$WORK/$name.load" 2>/dev/null
  bench_stop_last
  local rps requests
  rps=$(rate "$WORK/$name.load")
  requests=$(requests "$WORK/$name.load")
  awk -F, -v name="$name" -v rps="$rps" -v requests="$requests" '
    $3 ~ /sys_enter/ { k = $3; sub(/.*sys_enter_?/, "", k); if (k == "") k = "all"; n[k] = $1 }
    END { printf "%s %.0f", name, rps
          for (k in n) printf " %s=%.2f", k, n[k] / requests; printf "\n" }' "$WORK/$name.stat"
}
{
  measure ours "$BIN" "$PROXY_PORT" 1 "http://127.0.0.1:$BACKEND_PORT"
  if [[ -x $HARNESS ]]; then
    measure harness "$HARNESS" --workers 1 "$WORK/harness/static.toml" "$WORK/harness/dynamic.toml"
  fi
  measure nginx nginx -c "$WORK/proxy.conf" -e "$WORK/proxy.conf.d/error.log" -g 'daemon off;'
  measure haproxy haproxy -f "$WORK/haproxy.cfg"
} >"$WORK/figures"
# One row per proxy, one column per kind that any of them makes at least once in 100 requests.
awk -v kinds="all ${KINDS[*]}" '
  { name[NR] = $1; rps[NR] = $2
    for (i = 3; i <= NF; i++) { split($i, kv, "="); v[NR, kv[1]] = kv[2]; if (kv[2] >= 0.01) seen[kv[1]] = 1 } }
  END {
    n = split(kinds, k, " ")
    printf "%-10s %9s", "GET /1k.txt", "req/s"
    for (j = 1; j <= n; j++) if (k[j] in seen) printf " %10s", k[j]
    printf "\n"
    for (r = 1; r <= NR; r++) {
      printf "%-10s %9d", name[r], rps[r]
      for (j = 1; j <= n; j++) if (k[j] in seen) printf " %10.2f", v[r, k[j]]
      printf "\n"
    }
  }' "$WORK/figures"
echo "(system calls per request; \"all\" counts every kind, listed or not)"
