#!/usr/bin/env bash
# System calls per client connection of a proxy under connection churn: wrk sends every request
# on a connection of its own ("Connection: close") through each proxy (ours: router, round robin,
# forwarder; nginx proxy_pass; haproxy), one worker each, pinned to one core, in front of the
# same nginx backend serving 1 KiB; the upstream connections stay pooled. perf's tracepoints
# count the proxy's system calls over a few seconds of load, divided by the connections it
# accepted meanwhile (the accept calls that returned one). BIN names another build of ours to measure beside the peers (OTHER=NAME
# labels it), so that a change is measured against its base in the same run. Outside CI.
# Usage: bench/churn/syscalls.sh [BUILD_DIR]   (needs nginx, haproxy, wrk, perf, taskset)
set -euo pipefail
BUILD=${1:-build}
CONNS=${CONNS:-64}
SECONDS_MEASURED=${SECONDS_MEASURED:-3}
BACKEND_PORT=${BACKEND_PORT:-28392}
PROXY_PORT=${PROXY_PORT:-28393}
SERVER_CPUS=${SERVER_CPUS:-4}
LOAD_CPUS=${LOAD_CPUS:-0-3}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx haproxy wrk perf taskset
bench_build_targets "$BUILD" bench_forward_server
OURS=${OURS:-"$BUILD/bench/forward/bench_forward_server"}
bench_init

bench_backend_1k "$BACKEND_PORT"
bench_forward_peers_conf "$PROXY_PORT" "$BACKEND_PORT"
bench_start_nginx "${BACKEND_CPUS:-6,7}" "$BACKEND_PORT" "$WORK/backend.conf"

URL="http://127.0.0.1:$PROXY_PORT/1k.txt"
CALLS=(accept accept4 setsockopt getsockopt ioctl fcntl recvfrom recvmsg read sendto sendmsg writev write
  shutdown close epoll_ctl epoll_wait)
EV=(-e raw_syscalls:sys_enter)
for c in "${CALLS[@]}"; do EV+=(-e "syscalls:sys_enter_$c"); done
# The accepted connections.
EV+=(-e syscalls:sys_exit_accept --filter 'ret >= 0' -e syscalls:sys_exit_accept4 --filter 'ret >= 0')
measure() {  # name command...
  local name=$1 pid wp rps
  shift
  taskset -c "$SERVER_CPUS" "$@" 2>>"$WORK/$name.log" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$PROXY_PORT") 2>/dev/null && break
    sleep 0.05
  done
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$URL") == 200 ]] && break
    sleep 0.1
  done
  taskset -c "$LOAD_CPUS" wrk -t4 -c"$CONNS" -d1s -H 'Connection: close' "$URL" >/dev/null
  taskset -c "$LOAD_CPUS" wrk -t4 -c"$CONNS" -d$((SECONDS_MEASURED + 2))s -H 'Connection: close' \
    "$URL" >"$WORK/wrk.out" &
  wp=$!
  sleep 1
  perf stat "${EV[@]}" -p "$pid" -x, -o "$WORK/$name.stat" -- sleep "$SECONDS_MEASURED" >/dev/null 2>&1
  wait "$wp"
  rps=$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out")
  awk -F, -v rps="$rps" -v name="$name" '
    $3 ~ /sys_exit_accept/ { conns += $1; next }
    { n = $3; sub(/.*sys_enter_?/, "", n); if (n == "") n = "all"; v[n] = $1 }
    END { printf "%s %.0f", name, rps; for (k in v) printf " %s=%.2f", k, v[k] / conns; printf "\n" }' \
    "$WORK/$name.stat" >>"$WORK/figures"
  bench_stop_last
}
measure ours "$OURS" "$PROXY_PORT" 1 "http://127.0.0.1:$BACKEND_PORT"
if [[ -n ${BIN:-} ]]; then
  measure "${OTHER:-other}" "$BIN" "$PROXY_PORT" 1 "http://127.0.0.1:$BACKEND_PORT"
fi
measure nginx nginx -c "$WORK/proxy.conf" -e "$WORK/proxy.conf.d/error.log" -g 'daemon off;'
measure haproxy haproxy -f "$WORK/haproxy.cfg"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "system calls per connection (wrk -c$CONNS, Connection: close, GET /1k.txt)"
printf '%-10s %8s' "" "req/s"
for c in all "${CALLS[@]}"; do printf ' %7.7s' "$c"; done
printf '\n'
while read -r name rps rest; do
  printf '%-10s %8s' "$name" "$rps"
  for c in all "${CALLS[@]}"; do
    printf ' %7s' "$(tr ' ' '\n' <<<"$rest" | awk -F= -v k="$c" '$1 == k {print $2}')"
  done
  printf '\n'
done <"$WORK/figures"
