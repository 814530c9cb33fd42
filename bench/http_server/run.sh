#!/usr/bin/env bash
# Requests/s and latency of a fixed-response handler on our server against nginx's
# `return 200`, both pinned to the same cores, with wrk (HTTP/1.1 keep-alive) and h2load (h2c
# prior knowledge). Prints the figures and the ratios. Outside CI.
# Usage: bench/http_server/run.sh [BUILD_DIR]   (needs nginx, wrk, h2load)
set -euo pipefail
BUILD=${1:-build}
SERVER_CPUS=${SERVER_CPUS:-4,5}
LOAD_CPUS=${LOAD_CPUS:-0-3}
WORKERS=${WORKERS:-2}
DURATION=${DURATION:-10s}
OURS_PORT=${OURS_PORT:-28090}
NGINX_PORT=${NGINX_PORT:-28091}
NGINX_H2_PORT=${NGINX_H2_PORT:-28092}
for tool in nginx wrk h2load taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install -y --no-install-recommends nginx wrk nghttp2-client)"; exit 1; }
done
cmake --build "$BUILD" --target bench_http_fixed_server >/dev/null
BIN="$BUILD/bench/http_server/bench_http_fixed_server"
WORK=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT

cat >"$WORK/nginx.conf" <<CONF
worker_processes $WORKERS;
user root;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/body; proxy_temp_path $WORK/proxy; fastcgi_temp_path $WORK/fcgi;
  uwsgi_temp_path $WORK/uwsgi; scgi_temp_path $WORK/scgi;
  server { listen 127.0.0.1:$NGINX_PORT; location / { default_type text/plain; return 200 "hello world"; } }
  server { listen 127.0.0.1:$NGINX_H2_PORT http2; location / { default_type text/plain; return 200 "hello world"; } }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$WORK/nginx.conf" -e "$WORK/error.log" -g 'daemon off;' &
PIDS+=($!)
taskset -c "$SERVER_CPUS" "$BIN" "$OURS_PORT" "$WORKERS" 2>"$WORK/ours.log" &
PIDS+=($!)
sleep 1

wrk_run() {  # url -> "rps p50 p99"
  taskset -c "$LOAD_CPUS" wrk -t4 -c64 -d2s "$1" >/dev/null
  local out
  out=$(taskset -c "$LOAD_CPUS" wrk -t4 -c64 -d"$DURATION" --latency "$1")
  echo "$out" >>"$WORK/wrk.txt"
  local rps p50 p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  echo "$rps $p50 $p99"
}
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

read -r o_rps o_p50 o_p99 < <(wrk_run "http://127.0.0.1:$OURS_PORT/")
read -r n_rps n_p50 n_p99 < <(wrk_run "http://127.0.0.1:$NGINX_PORT/")
read -r o2_rps o2_mean o2_sd o2_fail < <(h2_run "http://127.0.0.1:$OURS_PORT/")
read -r n2_rps n2_mean n2_sd n2_fail < <(h2_run "http://127.0.0.1:$NGINX_H2_PORT/")

echo "server cores $SERVER_CPUS ($WORKERS workers), load cores $LOAD_CPUS"
printf '%-28s %12s %10s %10s\n' "HTTP/1.1 keep-alive (wrk)" "req/s" "p50" "p99"
printf '%-28s %12s %10s %10s\n' "ours" "$o_rps" "$o_p50" "$o_p99"
printf '%-28s %12s %10s %10s\n' "nginx return 200" "$n_rps" "$n_p50" "$n_p99"
printf '%-28s %12.2f\n' "ratio ours/nginx" "$(echo "$o_rps / $n_rps" | bc -l)"
printf '%-28s %12s %10s %10s %8s\n' "h2c (h2load -c16 -m32)" "req/s" "mean" "sd" "failed"
printf '%-28s %12s %10s %10s %8s\n' "ours" "$o2_rps" "$o2_mean" "$o2_sd" "$o2_fail"
printf '%-28s %12s %10s %10s %8s\n' "nginx return 200" "$n2_rps" "$n2_mean" "$n2_sd" "$n2_fail"
printf '%-28s %12.2f\n' "ratio ours/nginx" "$(echo "$o2_rps / $n2_rps" | bc -l)"
