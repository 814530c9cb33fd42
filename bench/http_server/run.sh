#!/usr/bin/env bash
# Requests/s and latency of a fixed-response handler on our server against nginx's
# `return 200`, both pinned to the same cores, with wrk (HTTP/1.1 keep-alive) and h2load (h2c
# prior knowledge). Prints the figures and the ratios. With URING_BUILD (a build folder
# configured with -DQV_IO_URING=ON) the io_uring build is measured in the same run. Outside CI.
# Usage: bench/http_server/run.sh [BUILD_DIR]   (needs nginx, wrk, h2load)
set -euo pipefail
BUILD=${1:-build}
SERVER_CPUS=${SERVER_CPUS:-4,5}
LOAD_CPUS=${LOAD_CPUS:-0-3}
WORKERS=${WORKERS:-2}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-1}
OURS_PORT=${OURS_PORT:-28090}
NGINX_PORT=${NGINX_PORT:-28091}
NGINX_H2_PORT=${NGINX_H2_PORT:-28092}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx wrk h2load taskset
bench_build_targets "$BUILD" bench_http_fixed_server
BIN=${BIN:-"$BUILD/bench/http_server/bench_http_fixed_server"}
URING_BIN=${URING_BIN:-}
if [[ -n ${URING_BUILD:-} ]]; then
  bench_build_targets "$URING_BUILD" bench_http_fixed_server
  URING_BIN="$URING_BUILD/bench/http_server/bench_http_fixed_server"
fi
URING_PORT=${URING_PORT:-28093}
bench_init

bench_nginx_conf "$WORK/nginx.conf" "$WORKERS" "
  server { listen 127.0.0.1:$NGINX_PORT; location / { default_type text/plain; return 200 \"hello world\"; } }
  server { listen 127.0.0.1:$NGINX_H2_PORT http2; location / { default_type text/plain; return 200 \"hello world\"; } }"
bench_start_nginx "$SERVER_CPUS" "$NGINX_PORT" "$WORK/nginx.conf"
bench_start "$SERVER_CPUS" "$OURS_PORT" "$BIN" "$OURS_PORT" "$WORKERS" 2>"$WORK/ours.log"
if [[ -n $URING_BIN ]]; then
  bench_start "$SERVER_CPUS" "$URING_PORT" "$URING_BIN" "$URING_PORT" "$WORKERS" 2>"$WORK/uring.log"
fi

h2_run() {  # url -> "rps mean sd"
  taskset -c "$LOAD_CPUS" h2load -n 20000 -c 16 -m 32 -t 4 "$1" >/dev/null
  local out
  out=$(taskset -c "$LOAD_CPUS" h2load -n 400000 -c 16 -m 32 -t 4 "$1")
  echo "$out" >>"$WORK/h2load.txt"
  local rps mean sd
  rps=$(echo "$out" | awk '/^finished in/ {print $4}')
  mean=$(echo "$out" | awk '/^time for request:/ {print $6}')
  sd=$(echo "$out" | awk '/^time for request:/ {print $7}')
  fails=$(echo "$out" | awk '/^requests:/ {print $10}')
  echo "$rps $mean $sd $fails"
}

read -r o_rps o_p50 o_p99 _ _ < <(bench_wrk "http://127.0.0.1:$OURS_PORT/")
read -r n_rps n_p50 n_p99 _ _ < <(bench_wrk "http://127.0.0.1:$NGINX_PORT/")
if [[ -n $URING_BIN ]]; then
  read -r u_rps u_p50 u_p99 _ _ < <(bench_wrk "http://127.0.0.1:$URING_PORT/")
  read -r u2_rps u2_mean u2_sd u2_fail < <(h2_run "http://127.0.0.1:$URING_PORT/")
fi
read -r o2_rps o2_mean o2_sd o2_fail < <(h2_run "http://127.0.0.1:$OURS_PORT/")
read -r n2_rps n2_mean n2_sd n2_fail < <(h2_run "http://127.0.0.1:$NGINX_H2_PORT/")

echo "server cores $SERVER_CPUS ($WORKERS workers), load cores $LOAD_CPUS"
printf '%-28s %12s %10s %10s\n' "HTTP/1.1 keep-alive (wrk)" "req/s" "p50 us" "p99 us"
printf '%-28s %12s %10s %10s\n' "ours" "$o_rps" "$o_p50" "$o_p99"
printf '%-28s %12s %10s %10s\n' "nginx return 200" "$n_rps" "$n_p50" "$n_p99"
printf '%-28s %12.2f\n' "ratio ours/nginx" "$(bench_ratio "$o_rps" "$n_rps")"
if [[ -n $URING_BIN ]]; then
  printf '%-28s %12s %10s %10s\n' "ours, io_uring build" "$u_rps" "$u_p50" "$u_p99"
  printf '%-28s %12.2f\n' "ratio io_uring/nginx" "$(bench_ratio "$u_rps" "$n_rps")"
fi
printf '%-28s %12s %10s %10s %8s\n' "h2c (h2load -c16 -m32)" "req/s" "mean" "sd" "failed"
printf '%-28s %12s %10s %10s %8s\n' "ours" "$o2_rps" "$o2_mean" "$o2_sd" "$o2_fail"
printf '%-28s %12s %10s %10s %8s\n' "nginx return 200" "$n2_rps" "$n2_mean" "$n2_sd" "$n2_fail"
printf '%-28s %12.2f\n' "ratio ours/nginx" "$(bench_ratio "$o2_rps" "$n2_rps")"
if [[ -n $URING_BIN ]]; then
  printf '%-28s %12s %10s %10s %8s\n' "ours, io_uring build" "$u2_rps" "$u2_mean" "$u2_sd" "$u2_fail"
  printf '%-28s %12.2f\n' "ratio io_uring/nginx" "$(bench_ratio "$u2_rps" "$n2_rps")"
fi
