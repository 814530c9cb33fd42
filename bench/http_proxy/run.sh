#!/usr/bin/env bash
# Requests/s and latency of our reverse proxy against nginx's proxy_pass (keep-alive upstream
# connections), both in front of the same nginx backend serving a small file and pinned to the
# same cores, with wrk (HTTP/1.1 keep-alive). Prints the medians of ROUNDS rounds and the ratio.
# Outside CI.
# Usage: bench/http_proxy/run.sh [BUILD_DIR]   (needs nginx, wrk)
set -euo pipefail
BUILD=${1:-build}
PROXY_CPUS=${PROXY_CPUS:-4,5}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-0-3}
WORKERS=${WORKERS:-2}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-1}
FLUSH_MS=${FLUSH_MS:-100}
BACKEND_PORT=${BACKEND_PORT:-28180}
OURS_PORT=${OURS_PORT:-28181}
NGINX_PORT=${NGINX_PORT:-28182}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx wrk taskset
cmake --build "$BUILD" --target bench_http_proxy_server >/dev/null
BIN=${BIN:-"$BUILD/bench/http_proxy/bench_http_proxy_server"}
bench_init
mkdir -p "$WORK/www"
head -c 1024 /dev/urandom >"$WORK/www/1k.bin"

bench_nginx_conf "$WORK/backend.conf" 2 "
  open_file_cache max=100;
  server { listen 127.0.0.1:$BACKEND_PORT; root $WORK/www; }"
bench_nginx_conf "$WORK/proxy.conf" "$WORKERS" "
  upstream be { server 127.0.0.1:$BACKEND_PORT; keepalive 256; }
  server { listen 127.0.0.1:$NGINX_PORT; location / { proxy_pass http://be;
    proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
bench_start_nginx "$BACKEND_CPUS" "$BACKEND_PORT" "$WORK/backend.conf"
bench_start_nginx "$PROXY_CPUS" "$NGINX_PORT" "$WORK/proxy.conf"
bench_start "$PROXY_CPUS" "$OURS_PORT" "$BIN" "$OURS_PORT" "http://127.0.0.1:$BACKEND_PORT" \
  "$WORKERS" "$FLUSH_MS" 2>"$WORK/ours.log"

read -r d_rps d_p50 d_p99 d_bad d_err < <(bench_wrk "http://127.0.0.1:$BACKEND_PORT/1k.bin")
read -r o_rps o_p50 o_p99 o_bad o_err < <(bench_wrk "http://127.0.0.1:$OURS_PORT/1k.bin")
read -r n_rps n_p50 n_p99 n_bad n_err < <(bench_wrk "http://127.0.0.1:$NGINX_PORT/1k.bin")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "proxy cores $PROXY_CPUS ($WORKERS workers), backend cores $BACKEND_CPUS, load cores $LOAD_CPUS, 1 KiB file"
row() { printf '%-28s %12s %10s %10s %8s %7s\n' "$@"; }
row "HTTP/1.1 keep-alive (wrk)" "req/s" "p50 us" "p99 us" "non-2xx" "errors"
row "backend direct" "$d_rps" "$d_p50" "$d_p99" "$d_bad" "$d_err"
row "ours (ReverseProxy)" "$o_rps" "$o_p50" "$o_p99" "$o_bad" "$o_err"
row "nginx proxy_pass" "$n_rps" "$n_p50" "$n_p99" "$n_bad" "$n_err"
row "ratio ours/nginx" "$(bench_ratio "$o_rps" "$n_rps")"
