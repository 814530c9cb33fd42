#!/usr/bin/env bash
# Connection churn: every request on a new connection ("Connection: close"), connections/s of a
# fixed-response handler on our server against nginx's `return 200`, both pinned to the same
# cores; medians of ROUNDS rounds and the ratio. With URING_BUILD (a build folder configured with
# -DQV_IO_URING=ON) the io_uring build is measured in the same run. Outside CI.
# Usage: bench/churn/run.sh [BUILD_DIR]   (needs nginx, wrk, taskset)
set -euo pipefail
BUILD=${1:-build}
SERVER_CPUS=${SERVER_CPUS:-4,5}
LOAD_CPUS=${LOAD_CPUS:-0-3}
WORKERS=${WORKERS:-2}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
OURS_PORT=${OURS_PORT:-28390}
NGINX_PORT=${NGINX_PORT:-28391}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx wrk taskset
bench_build_targets "$BUILD" bench_http_fixed_server
BIN=${BIN:-"$BUILD/bench/http_server/bench_http_fixed_server"}
URING_BIN=${URING_BIN:-}
if [[ -n ${URING_BUILD:-} ]]; then
  bench_build_targets "$URING_BUILD" bench_http_fixed_server
  URING_BIN="$URING_BUILD/bench/http_server/bench_http_fixed_server"
fi
bench_init
bench_nginx_conf "$WORK/nginx.conf" "$WORKERS" "
  server { listen 127.0.0.1:$NGINX_PORT; location / { return 200 \"hello world\"; } }"
export WRK_HEADER="Connection: close"
bench_start "$SERVER_CPUS" "$OURS_PORT" "$BIN" "$OURS_PORT" "$WORKERS" 2>"$WORK/ours.log"
read -r o_rps o_p50 o_p99 o_bad o_err _ < <(bench_wrk "http://127.0.0.1:$OURS_PORT/")
bench_stop_last
if [[ -n $URING_BIN ]]; then
  bench_start "$SERVER_CPUS" "$OURS_PORT" "$URING_BIN" "$OURS_PORT" "$WORKERS" 2>"$WORK/uring.log"
  read -r u_rps u_p50 u_p99 u_bad u_err _ < <(bench_wrk "http://127.0.0.1:$OURS_PORT/")
  bench_stop_last
fi
bench_start_nginx "$SERVER_CPUS" "$NGINX_PORT" "$WORK/nginx.conf"
read -r n_rps n_p50 n_p99 n_bad n_err _ < <(bench_wrk "http://127.0.0.1:$NGINX_PORT/")
bench_stop_last
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server cores $SERVER_CPUS ($WORKERS workers), wrk cores $LOAD_CPUS (-c$CONNS, Connection: close)"
printf '%-22s %12s %9s %9s %8s\n' "new connection each" "conn/s" "p50 us" "p99 us" "errors"
printf '%-22s %12s %9s %9s %8s\n' "ours" "$o_rps" "$o_p50" "$o_p99" "$o_err"
if [[ -n $URING_BIN ]]; then
  printf '%-22s %12s %9s %9s %8s\n' "ours, io_uring build" "$u_rps" "$u_p50" "$u_p99" "$u_err"
fi
printf '%-22s %12s %9s %9s %8s\n' "nginx" "$n_rps" "$n_p50" "$n_p99" "$n_err"
printf '%-22s %12s\n' "ours/nginx" "$(bench_ratio "$o_rps" "$n_rps")"
if [[ -n $URING_BIN ]]; then
  printf '%-22s %12s\n' "io_uring/nginx" "$(bench_ratio "$u_rps" "$n_rps")"
fi
