#!/usr/bin/env bash
# The proxy server under configuration reloads, outside CI:
#  1. time to build and swap the handler tree of 1,000 and of 10,000 frontends;
#  2. requests/s, p99 and errors of a routed keep-alive GET (one of FRONTENDS frontends, to an
#     nginx backend answering 200) in steady state and while the whole configuration is
#     reloaded every INTERVAL_MS, and their ratio. Proxy, backend and wrk on pinned cores.
# Usage: bench/server/run.sh [BUILD_DIR]   (needs nginx, wrk, taskset)
set -euo pipefail
BUILD=${1:-build}
PROXY_CPUS=${PROXY_CPUS:-4,5}
WORKERS=${WORKERS:-2}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
LOAD_CPUS=${LOAD_CPUS:-0-3}
FRONTENDS=${FRONTENDS:-1000}
INTERVAL_MS=${INTERVAL_MS:-250}
BUILD_ROUNDS=${BUILD_ROUNDS:-9}
BACKEND_PORT=${BACKEND_PORT:-28280}
OURS_PORT=${OURS_PORT:-28281}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx wrk taskset
cmake --build "$BUILD" --target bench_server_reload >/dev/null
BIN=${BIN:-"$BUILD/bench/server/bench_server_reload"}
bench_init

echo "== build and swap (one entry point, one backend of one server per frontend)"
for n in 1000 10000; do
  taskset -c "$PROXY_CPUS" "$BIN" build "$n" "$BUILD_ROUNDS"
done

bench_nginx_conf "$WORK/backend.conf" "$BACKEND_WORKERS" "
  server { listen 127.0.0.1:$BACKEND_PORT; location / { return 200 'ok'; } }"
bench_start_nginx "$BACKEND_CPUS" "$BACKEND_PORT" "$WORK/backend.conf"
URL="http://127.0.0.1:$OURS_PORT/f$((FRONTENDS / 2))"

bench_start "$PROXY_CPUS" "$OURS_PORT" "$BIN" serve "$OURS_PORT" "$WORKERS" \
  "http://127.0.0.1:$BACKEND_PORT" "$FRONTENDS" 0
read -r s_rps s_p50 s_p99 s_bad s_err _ < <(bench_wrk "$URL")
bench_stop_last
bench_start "$PROXY_CPUS" "$OURS_PORT" "$BIN" serve "$OURS_PORT" "$WORKERS" \
  "http://127.0.0.1:$BACKEND_PORT" "$FRONTENDS" "$INTERVAL_MS" >"$WORK/reloads.txt"
read -r r_rps r_p50 r_p99 r_bad r_err _ < <(bench_wrk "$URL")
bench_stop_last

echo "== serving $FRONTENDS frontends: proxy cores $PROXY_CPUS ($WORKERS workers), backend nginx" \
  "cores $BACKEND_CPUS, wrk cores $LOAD_CPUS (-t${LOAD_THREADS:-4} -c${CONNS:-64})," \
  "median of ${ROUNDS:-3} x ${DURATION:-10s}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
row() { printf '%-34s %10s %9s %9s %8s %7s\n' "$@"; }
row "GET $URL" "req/s" "p50 us" "p99 us" "non-2xx" "errors"
row "steady state" "$s_rps" "$s_p50" "$s_p99" "$s_bad" "$s_err"
row "reload every $INTERVAL_MS ms" "$r_rps" "$r_p50" "$r_p99" "$r_bad" "$r_err"
row "reloading/steady" "$(bench_ratio "$r_rps" "$s_rps")" "" "$(bench_ratio "$r_p99" "$s_p99")"
cat "$WORK/reloads.txt"
