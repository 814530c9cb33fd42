#!/usr/bin/env bash
# Requests/s, p99 and user CPU per request of a routed keep-alive GET through our forwarder
# (router -> round robin -> forwarder) to an nginx backend serving 1 KiB, against nginx and
# haproxy as reverse proxies to the same backend, then the heap allocations per proxied GET
# (counted in-process, with 1 and with 64 requests in flight). Each proxy runs alone on the same
# pinned cores, wrk on others; prints the medians of ROUNDS rounds and the ratios. With
# URING_BUILD (a build folder configured with -DQV_IO_URING=ON) the io_uring build of ours is
# measured in the same run. Outside CI.
# Usage: bench/forward/run.sh [BUILD_DIR]   (needs nginx, haproxy, wrk, taskset)
set -euo pipefail
BUILD=${1:-build}
PROXY_CPUS=${PROXY_CPUS:-4,5}
WORKERS=${WORKERS:-2}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
LOAD_CPUS=${LOAD_CPUS:-0-3}
LOAD_THREADS=${LOAD_THREADS:-4}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
BACKEND_PORT=${BACKEND_PORT:-28180}
OURS_PORT=${OURS_PORT:-28181}
NGINX_PORT=${NGINX_PORT:-28182}
HAPROXY_PORT=${HAPROXY_PORT:-28183}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx haproxy wrk taskset
bench_build_targets "$BUILD" bench_forward_server bench_forward_allocs
BIN=${BIN:-"$BUILD/bench/forward/bench_forward_server"}
ALLOC_BIN=${ALLOC_BIN:-"$BUILD/bench/forward/bench_forward_allocs"}
URING_BIN=${URING_BIN:-}
if [[ -n ${URING_BUILD:-} ]]; then
  bench_build_targets "$URING_BUILD" bench_forward_server
  URING_BIN="$URING_BUILD/bench/forward/bench_forward_server"
fi
bench_init

mkdir -p "$WORK/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/1k.txt"
bench_nginx_conf "$WORK/backend.conf" "$BACKEND_WORKERS" "
  open_file_cache max=100;
  server { listen 127.0.0.1:$BACKEND_PORT; root $WORK/www; }"
bench_nginx_conf "$WORK/proxy.conf" "$WORKERS" "
  upstream backend { server 127.0.0.1:$BACKEND_PORT; keepalive 256; }
  server { listen 127.0.0.1:$NGINX_PORT;
    location / { proxy_pass http://backend; proxy_http_version 1.1;
                 proxy_set_header Connection \"\"; proxy_set_header Host \$host;
                 proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; } }"
bench_haproxy_conf "$WORK/haproxy.cfg" $WORKERS "$HAPROXY_PORT" "$BACKEND_PORT"

bench_start_nginx "$BACKEND_CPUS" "$BACKEND_PORT" "$WORK/backend.conf"
read -r d_rps d_p50 d_p99 d_bad d_err _ < <(bench_wrk "http://127.0.0.1:$BACKEND_PORT/1k.txt")
# Each proxy: its figures, then the user CPU it spent over all its runs per request.
measure() {  # url -> "rps p50 p99 bad errors cpu_us_per_request"
  local pid=${PIDS[-1]} t0 t1 rps p50 p99 bad err total
  t0=$(bench_utime "$pid")
  read -r rps p50 p99 bad err total < <(bench_wrk "$1")
  t1=$(bench_utime "$pid")
  echo "$rps $p50 $p99 $bad $err $(bench_us_per_req $((t1 - t0)) "$total")"
}
bench_start "$PROXY_CPUS" "$OURS_PORT" "$BIN" "$OURS_PORT" "$WORKERS" \
  "http://127.0.0.1:$BACKEND_PORT" 2>"$WORK/ours.log"
read -r o_rps o_p50 o_p99 o_bad o_err o_cpu < <(measure "http://127.0.0.1:$OURS_PORT/1k.txt")
bench_stop_last
if [[ -n $URING_BIN ]]; then
  bench_start "$PROXY_CPUS" "$OURS_PORT" "$URING_BIN" "$OURS_PORT" "$WORKERS" \
    "http://127.0.0.1:$BACKEND_PORT" 2>"$WORK/ours-uring.log"
  read -r u_rps u_p50 u_p99 u_bad u_err u_cpu < <(measure "http://127.0.0.1:$OURS_PORT/1k.txt")
  bench_stop_last
fi
bench_start_nginx "$PROXY_CPUS" "$NGINX_PORT" "$WORK/proxy.conf"
read -r n_rps n_p50 n_p99 n_bad n_err n_cpu < <(measure "http://127.0.0.1:$NGINX_PORT/1k.txt")
bench_stop_last
bench_start "$PROXY_CPUS" "$HAPROXY_PORT" haproxy -f "$WORK/haproxy.cfg"
read -r h_rps h_p50 h_p99 h_bad h_err h_cpu < <(measure "http://127.0.0.1:$HAPROXY_PORT/1k.txt")
bench_stop_last
allocs=$(taskset -c "${PROXY_CPUS%%,*}" "$ALLOC_BIN" "http://127.0.0.1:$BACKEND_PORT" 2>&1 | tail -1)
allocs64=$(taskset -c "${PROXY_CPUS%%,*}" "$ALLOC_BIN" "http://127.0.0.1:$BACKEND_PORT" 20000 64 2>&1 |
  tail -1)

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "proxy cores $PROXY_CPUS ($WORKERS workers), backend nginx cores $BACKEND_CPUS," \
  "wrk cores $LOAD_CPUS (-t$LOAD_THREADS -c$CONNS), median of $ROUNDS x $DURATION"
row() { printf '%-30s %10s %9s %9s %8s %7s %11s\n' "$@"; }
row "GET /1k.txt, keep-alive" "req/s" "p50 us" "p99 us" "non-2xx" "errors" "user us/req"
row "backend direct" "$d_rps" "$d_p50" "$d_p99" "$d_bad" "$d_err" ""
row "ours (router, rr, forwarder)" "$o_rps" "$o_p50" "$o_p99" "$o_bad" "$o_err" "$o_cpu"
if [[ -n $URING_BIN ]]; then
  row "ours, io_uring build" "$u_rps" "$u_p50" "$u_p99" "$u_bad" "$u_err" "$u_cpu"
fi
row "nginx proxy_pass" "$n_rps" "$n_p50" "$n_p99" "$n_bad" "$n_err" "$n_cpu"
row "haproxy" "$h_rps" "$h_p50" "$h_p99" "$h_bad" "$h_err" "$h_cpu"
row "ours/nginx" "$(bench_ratio "$o_rps" "$n_rps")" "" "$(bench_ratio "$o_p99" "$n_p99")" "" "" \
  "$(bench_ratio "$o_cpu" "$n_cpu")"
row "ours/haproxy" "$(bench_ratio "$o_rps" "$h_rps")" "" "$(bench_ratio "$o_p99" "$h_p99")" "" "" \
  "$(bench_ratio "$o_cpu" "$h_cpu")"
if [[ -n $URING_BIN ]]; then
  row "io_uring/nginx" "$(bench_ratio "$u_rps" "$n_rps")" "" "$(bench_ratio "$u_p99" "$n_p99")" "" "" \
    "$(bench_ratio "$u_cpu" "$n_cpu")"
  row "io_uring/haproxy" "$(bench_ratio "$u_rps" "$h_rps")" "" "$(bench_ratio "$u_p99" "$h_p99")" "" \
    "" "$(bench_ratio "$u_cpu" "$h_cpu")"
  row "io_uring/epoll" "$(bench_ratio "$u_rps" "$o_rps")" "" "$(bench_ratio "$u_p99" "$o_p99")" "" "" \
    "$(bench_ratio "$u_cpu" "$o_cpu")"
fi
echo "heap: $allocs"
echo "heap: $allocs64"
