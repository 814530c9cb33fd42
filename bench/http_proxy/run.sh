#!/usr/bin/env bash
# Requests/s and latency of our reverse proxy against nginx's proxy_pass (keep-alive upstream
# connections), both in front of the same nginx backend serving a small file and pinned to the
# same cores, with wrk (HTTP/1.1 keep-alive). Prints the figures and the ratio. Outside CI.
# Usage: bench/http_proxy/run.sh [BUILD_DIR]   (needs nginx, wrk)
set -euo pipefail
BUILD=${1:-build}
PROXY_CPUS=${PROXY_CPUS:-4,5}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-0-3}
WORKERS=${WORKERS:-2}
DURATION=${DURATION:-10s}
FLUSH_MS=${FLUSH_MS:-100}
BACKEND_PORT=${BACKEND_PORT:-28180}
OURS_PORT=${OURS_PORT:-28181}
NGINX_PORT=${NGINX_PORT:-28182}
for tool in nginx wrk taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install -y --no-install-recommends nginx wrk)"; exit 1; }
done
cmake --build "$BUILD" --target bench_http_proxy_server >/dev/null
BIN=${BIN:-"$BUILD/bench/http_proxy/bench_http_proxy_server"}
WORK=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/b" "$WORK/p"
head -c 1024 /dev/urandom >"$WORK/www/1k.bin"

common() {  # dir
  cat <<CONF
user root;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
CONF
}
temps() {  # dir
  echo "client_body_temp_path $1/body; proxy_temp_path $1/proxy; fastcgi_temp_path $1/fcgi;"
  echo "uwsgi_temp_path $1/uwsgi; scgi_temp_path $1/scgi;"
}
{
  common "$WORK/b"
  echo "worker_processes 2;"
  echo "http { access_log off; keepalive_requests 1000000; open_file_cache max=100; $(temps "$WORK/b")"
  echo "  server { listen 127.0.0.1:$BACKEND_PORT; root $WORK/www; } }"
} >"$WORK/b/nginx.conf"
{
  common "$WORK/p"
  echo "worker_processes $WORKERS;"
  echo "http { access_log off; keepalive_requests 1000000; $(temps "$WORK/p")"
  echo "  upstream be { server 127.0.0.1:$BACKEND_PORT; keepalive 256; }"
  echo "  server { listen 127.0.0.1:$NGINX_PORT; location / { proxy_pass http://be;"
  echo "    proxy_http_version 1.1; proxy_set_header Connection \"\"; } } }"
} >"$WORK/p/nginx.conf"
taskset -c "$BACKEND_CPUS" nginx -c "$WORK/b/nginx.conf" -e "$WORK/b/error.log" -g 'daemon off;' &
PIDS+=($!)
taskset -c "$PROXY_CPUS" nginx -c "$WORK/p/nginx.conf" -e "$WORK/p/error.log" -g 'daemon off;' &
PIDS+=($!)
taskset -c "$PROXY_CPUS" "$BIN" "$OURS_PORT" "http://127.0.0.1:$BACKEND_PORT" "$WORKERS" "$FLUSH_MS" \
  2>"$WORK/ours.log" &
PIDS+=($!)
sleep 1

wrk_run() {  # url -> "rps p50 p99 errors"
  taskset -c "$LOAD_CPUS" wrk -t4 -c64 -d2s "$1" >/dev/null
  local out
  out=$(taskset -c "$LOAD_CPUS" wrk -t4 -c64 -d"$DURATION" --latency "$1")
  echo "$out" >>"$WORK/wrk.txt"
  local rps p50 p99 errs
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  echo "$rps $p50 $p99 ${errs:-none}"
}

read -r d_rps d_p50 d_p99 d_err < <(wrk_run "http://127.0.0.1:$BACKEND_PORT/1k.bin")
read -r o_rps o_p50 o_p99 o_err < <(wrk_run "http://127.0.0.1:$OURS_PORT/1k.bin")
read -r n_rps n_p50 n_p99 n_err < <(wrk_run "http://127.0.0.1:$NGINX_PORT/1k.bin")

echo "proxy cores $PROXY_CPUS ($WORKERS workers), backend cores $BACKEND_CPUS, load cores $LOAD_CPUS, 1 KiB file"
printf '%-28s %12s %10s %10s  %s\n' "HTTP/1.1 keep-alive (wrk)" "req/s" "p50" "p99" "errors"
printf '%-28s %12s %10s %10s  %s\n' "backend direct" "$d_rps" "$d_p50" "$d_p99" "$d_err"
printf '%-28s %12s %10s %10s  %s\n' "ours (ReverseProxy)" "$o_rps" "$o_p50" "$o_p99" "$o_err"
printf '%-28s %12s %10s %10s  %s\n' "nginx proxy_pass" "$n_rps" "$n_p50" "$n_p99" "$n_err"
printf '%-28s %12.2f\n' "ratio ours/nginx" "$(echo "$o_rps / $n_rps" | bc -l)"
