#!/usr/bin/env bash
# Memory per idle keep-alive connection: CONNS connections (default 10000) each served one GET
# and then left idle, on our server and on nginx, over HTTP/1.1 and over TLS; the server's
# resident memory difference divided by the connections (the kernel's socket buffers are not in
# it). One worker each. Outside CI.
# Usage: bench/idle/run.sh [BUILD_DIR]   (needs nginx, openssl, taskset)
set -euo pipefail
BUILD=${1:-build}
SERVER_CPUS=${SERVER_CPUS:-4}
LOAD_CPUS=${LOAD_CPUS:-0}
CONNS=${CONNS:-10000}
PLAIN_PORT=${PLAIN_PORT:-28290}
TLS_PORT=${TLS_PORT:-28291}
NGINX_PORT=${NGINX_PORT:-28292}
NGINX_TLS_PORT=${NGINX_TLS_PORT:-28293}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx openssl taskset
bench_build_targets "$BUILD" bench_http_fixed_server bench_tls_server bench_idle_client
PLAIN_BIN=${PLAIN_BIN:-"$BUILD/bench/http_server/bench_http_fixed_server"}
TLS_BIN=${TLS_BIN:-"$BUILD/bench/tls/bench_tls_server"}
CLIENT=${CLIENT:-"$BUILD/bench/idle/bench_idle_client"}
ulimit -n $((CONNS + 1000))
bench_init

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench.test \
  -addext "subjectAltName=DNS:bench.test,IP:127.0.0.1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
bench_nginx_conf "$WORK/nginx.conf" 1 "
  ssl_protocols TLSv1.2 TLSv1.3;
  keepalive_timeout 600s;
  server { listen 127.0.0.1:$NGINX_PORT; location / { return 200 \"hello world\"; } }
  server { listen 127.0.0.1:$NGINX_TLS_PORT ssl;
    ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
    location / { return 200 \"hello world\"; } }"
sed -i "s/worker_connections 4096/worker_connections $((CONNS + 100))/; 1i worker_rlimit_nofile $((CONNS + 1000));" \
  "$WORK/nginx.conf"

# Prints the bytes per idle connection of the server last started, reached on PORT.
per_conn() {  # port [tls]
  local b
  b=$(bench_idle_bytes "${PIDS[-1]}" "$CLIENT" "$1" "$CONNS" ${2:-})
  [[ $b != - ]] || { echo "client failed"; exit 1; }
  echo "$b"
}

bench_start "$SERVER_CPUS" "$PLAIN_PORT" "$PLAIN_BIN" "$PLAIN_PORT" 1 2>"$WORK/ours.log"
o_plain=$(per_conn "$PLAIN_PORT")
bench_stop_last
bench_start "$SERVER_CPUS" "$TLS_PORT" "$TLS_BIN" "$TLS_PORT" 1 "$WORK/cert.pem" "$WORK/key.pem" \
  2>"$WORK/ours-tls.log"
o_tls=$(per_conn "$TLS_PORT" tls)
bench_stop_last
bench_start_nginx "$SERVER_CPUS" "$NGINX_PORT" "$WORK/nginx.conf"
n_plain=$(per_conn "$NGINX_PORT")
n_tls=$(per_conn "$NGINX_TLS_PORT" tls)
bench_stop_last

echo "$CONNS idle keep-alive connections, one worker on core $SERVER_CPUS"
printf '%-24s %14s %14s\n' "bytes per connection" "HTTP/1.1" "TLS"
printf '%-24s %14s %14s\n' "ours" "$o_plain" "$o_tls"
printf '%-24s %14s %14s\n' "nginx" "$n_plain" "$n_tls"
printf '%-24s %14s %14s\n' "ours/nginx" "$(bench_ratio "$o_plain" "$n_plain")" \
  "$(bench_ratio "$o_tls" "$n_tls")"
