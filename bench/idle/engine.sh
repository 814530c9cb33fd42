#!/usr/bin/env bash
# Memory per connection through the whole engine (the engine harness in front of one nginx
# origin), beside nginx and haproxy as proxies of the same origin, one worker each on the same
# pinned core: an idle keep-alive HTTP/1.1 connection and an idle h2c connection (CONNS each,
# default 5000), each served one proxied GET; and a client reading a large answer slowly
# (SLOW_CONNS, default 500: each asks for a 64 MiB file, reads its first bytes and stops reading,
# so every proxy holds the answer's stream while the socket buffers stay full). The proxy's
# resident memory difference divided by the connections (the kernel's socket buffers are not in
# it). Outside CI; loopback only.
# Usage: bench/idle/engine.sh [BUILD_DIR]   (needs nginx, haproxy, curl, taskset)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
PROXY_CPUS=${PROXY_CPUS:-4}
ORIGIN_CPUS=${ORIGIN_CPUS:-6,7}
export LOAD_CPUS=${LOAD_CPUS:-0-3}
CONNS=${CONNS:-5000}
SLOW_CONNS=${SLOW_CONNS:-500}
PEERS=${PEERS:-"ours nginx haproxy"}
ORIGIN_PORT=${ORIGIN_PORT:-28590}
OURS_PORT=${OURS_PORT:-28591}
NGINX_PORT=${NGINX_PORT:-28592}
NGINX_H2_PORT=${NGINX_H2_PORT:-28593}
HAPROXY_PORT=${HAPROXY_PORT:-28594}
HAPROXY_H2_PORT=${HAPROXY_H2_PORT:-28595}
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_need nginx haproxy curl taskset
bench_build_targets "$BUILD" engine_harness bench_idle_client
HARNESS=${HARNESS:-"$BUILD/test/harness/engine_harness"}
CLIENT=${CLIENT:-"$BUILD/bench/idle/bench_idle_client"}
ulimit -n "$(ulimit -Hn)"
MAXCONN=$((CONNS + SLOW_CONNS + 1024))
bench_init

mkdir -p "$WORK/www/files"
truncate -s 64M "$WORK/www/files/big.bin"
bench_nginx_conf "$WORK/origin.conf" 2 "
  server { listen 127.0.0.1:$ORIGIN_PORT backlog=4096; root $WORK/www;
    location / { return 200 'hello world'; }
    location /files/ { } }"
sed -i "s/worker_connections 4096/worker_connections $MAXCONN/" "$WORK/origin.conf"
bench_start_nginx "$ORIGIN_CPUS" "$ORIGIN_PORT" "$WORK/origin.conf"

bench_harness_conf "$WORK" "$OURS_PORT" "$ORIGIN_PORT"
# Answers streamed, not buffered to disk, as in bench/run-all.
bench_nginx_conf "$WORK/proxy.conf" 1 "
  keepalive_timeout 600s;
  upstream origin { server 127.0.0.1:$ORIGIN_PORT; keepalive 256; }
  server { listen 127.0.0.1:$NGINX_PORT backlog=4096; listen 127.0.0.1:$NGINX_H2_PORT http2;
    location / { proxy_pass http://origin; proxy_http_version 1.1;
                 proxy_set_header Connection \"\"; proxy_max_temp_file_size 0; } }"
sed -i "s/worker_connections 4096/worker_connections $((2 * MAXCONN))/; 1i worker_rlimit_nofile $((2 * MAXCONN + 1000));" \
  "$WORK/proxy.conf"
cat >"$WORK/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn $MAXCONN
defaults
  mode http
  timeout connect 5s
  timeout client 600s
  timeout server 600s
  option http-keep-alive
frontend fe
  bind 127.0.0.1:$HAPROXY_PORT
  bind 127.0.0.1:$HAPROXY_H2_PORT proto h2
  default_backend origin
backend origin
  http-reuse always
  server s1 127.0.0.1:$ORIGIN_PORT
CONF

start_peer() {  # peer
  case $1 in
    ours)
      bench_start "$PROXY_CPUS" "$OURS_PORT" "$HARNESS" --workers 1 "$WORK/static.toml" \
        "$WORK/dynamic.toml" >>"$WORK/ours.log" 2>&1
      local _
      for _ in $(seq 200); do
        [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$OURS_PORT/") == 200 ]] && return 0
        sleep 0.05
      done
      echo "ours never routed: $(tail -5 "$WORK/ours.log")"
      exit 1
      ;;
    nginx) bench_start_nginx "$PROXY_CPUS" "$NGINX_PORT" "$WORK/proxy.conf" ;;
    haproxy) bench_start "$PROXY_CPUS" "$HAPROXY_PORT" haproxy -q -f "$WORK/haproxy.cfg" 2>>"$WORK/haproxy.log" ;;
  esac
}
port_of() { case $1 in ours) echo "$OURS_PORT" ;; nginx) echo "$NGINX_PORT" ;; haproxy) echo "$HAPROXY_PORT" ;; esac; }
h2_port_of() { case $1 in ours) echo "$OURS_PORT" ;; nginx) echo "$NGINX_H2_PORT" ;; haproxy) echo "$HAPROXY_H2_PORT" ;; esac; }

declare -A R
# Each case on a fresh process: the heap left by one would hold the next without growing.
for peer in $PEERS; do
  start_peer "$peer"
  R[$peer,h1]=$(bench_idle_bytes "${PIDS[-1]}" "$CLIENT" "$(port_of "$peer")" "$CONNS")
  bench_stop_last
  start_peer "$peer"
  R[$peer,h2]=$(bench_idle_bytes "${PIDS[-1]}" "$CLIENT" "$(h2_port_of "$peer")" "$CONNS" h2c)
  bench_stop_last
  start_peer "$peer"
  R[$peer,slow]=$(bench_idle_bytes "${PIDS[-1]}" "$CLIENT" "$(port_of "$peer")" "$SLOW_CONNS" \
    "slow /files/big.bin")
  bench_stop_last
done

echo "bytes per connection through the proxy, one worker on core $PROXY_CPUS"
printf '%-10s %16s %16s %22s\n' "" "idle HTTP/1.1" "idle h2c" "slow reader (64 MiB)"
for peer in $PEERS; do
  printf '%-10s %16s %16s %22s\n' "$peer" "${R[$peer,h1]:--}" "${R[$peer,h2]:--}" "${R[$peer,slow]:--}"
done
