#!/usr/bin/env bash
# Resident memory per stalled HTTP/2 stream: CONNS h2c connections (default 50) of STREAMS
# streams each (default 100), every stream asking for a 1 MiB answer and no client ever opening
# its flow-control window, through the engine harness, nginx and haproxy in turn (one worker,
# the same pinned core) in front of one nginx origin. Prints each proxy's resident memory growth
# per stalled stream, and whether a client that reads got the whole 1 MiB answer meanwhile and
# how long it took. Outside CI; loopback only.
# Usage: bench/h2stall/run.sh [BUILD_DIR]   (needs nginx, haproxy, curl, taskset)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
PROXY_CPUS=${PROXY_CPUS:-4}
ORIGIN_CPUS=${ORIGIN_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-0-3}
CONNS=${CONNS:-50}
STREAMS=${STREAMS:-100}
ORIGIN_PORT=${ORIGIN_PORT:-28580}
OURS_PORT=${OURS_PORT:-28581}
NGINX_PORT=${NGINX_PORT:-28582}
HAPROXY_PORT=${HAPROXY_PORT:-28583}
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_need nginx haproxy curl taskset
bench_build_targets "$BUILD" engine_harness bench_h2_stall_client
HARNESS=${HARNESS:-"$BUILD/test/harness/engine_harness"}
CLIENT=${CLIENT:-"$BUILD/bench/h2stall/bench_h2_stall_client"}
ulimit -n "$(ulimit -Hn)"
UPSTREAMS=$((CONNS * STREAMS + 1024))
bench_init

mkdir -p "$WORK/www/files"
head -c $((1 << 20)) /dev/zero | tr '\0' 'x' >"$WORK/www/files/1m.bin"
bench_nginx_conf "$WORK/origin.conf" 2 "
  server { listen 127.0.0.1:$ORIGIN_PORT backlog=4096; root $WORK/www; }"
sed -i "s/worker_connections 4096/worker_connections $UPSTREAMS/" "$WORK/origin.conf"
bench_start_nginx "$ORIGIN_CPUS" "$ORIGIN_PORT" "$WORK/origin.conf"

bench_harness_conf "$WORK" "$OURS_PORT" "$ORIGIN_PORT"
# Upstream answers are streamed, not buffered to disk, as in bench/run-all.
bench_nginx_conf "$WORK/proxy.conf" 1 "
  upstream origin { server 127.0.0.1:$ORIGIN_PORT; keepalive 256; }
  server { listen 127.0.0.1:$NGINX_PORT http2;
    location / { proxy_pass http://origin; proxy_http_version 1.1;
                 proxy_set_header Connection \"\"; proxy_max_temp_file_size 0; } }"
sed -i "s/worker_connections 4096/worker_connections $((UPSTREAMS + CONNS))/" "$WORK/proxy.conf"
cat >"$WORK/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn $((UPSTREAMS + CONNS))
defaults
  mode http
  timeout connect 5s
  timeout client 120s
  timeout server 120s
frontend fe
  bind 127.0.0.1:$HAPROXY_PORT proto h2
  default_backend origin
backend origin
  http-reuse always
  server s1 127.0.0.1:$ORIGIN_PORT
CONF

# The resident memory of PID once two samples a second apart differ by less than 0.5% (at most
# 60 s).
bench_settled_rss_kib() {  # pid
  local last now _
  last=$(bench_rss_kib "$1")
  for _ in $(seq 60); do
    sleep 1
    now=$(bench_rss_kib "$1")
    if awk -v a="$now" -v b="$last" 'BEGIN { exit !(a - b < b / 200 && b - a < b / 200) }'; then
      break
    fi
    last=$now
  done
  echo "$now"
}

measure() {  # port -> "kib_per_stream good_bytes good_seconds"
  local pid=${PIDS[-1]} port=$1 before after line good
  # The pools and caches exist before the baseline.
  curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$port/files/1m.bin"
  sleep 0.5
  before=$(bench_rss_kib "$pid")
  coproc STALL { taskset -c "$LOAD_CPUS" "$CLIENT" "$port" "$CONNS" "$STREAMS" /files/1m.bin 2>>"$WORK/client.log"; }
  read -r line <&"${STALL[0]}" || line=""
  [[ $line == ready ]] || { echo "- - -"; return; }
  # The client is ready once nothing came for a second; a proxy on a busy core may still be
  # answering the last streams then. Its memory counts once it has stopped growing.
  after=$(bench_settled_rss_kib "$pid")
  good=$(taskset -c "$LOAD_CPUS" curl -s --http2-prior-knowledge -m 30 -o /dev/null \
    -w '%{size_download} %{time_total}' "http://127.0.0.1:$port/files/1m.bin" || echo "0 -")
  # shellcheck disable=SC1083,SC2093
  exec {STALL[1]}>&-
  wait "$STALL_PID" 2>/dev/null || true
  awk -v a="$after" -v b="$before" -v n=$((CONNS * STREAMS)) -v g="$good" \
    'BEGIN { printf "%.1f %s\n", (a - b) / n, g }'
}

bench_start "$PROXY_CPUS" "$OURS_PORT" "$HARNESS" --workers 1 "$WORK/static.toml" \
  "$WORK/dynamic.toml" >>"$WORK/ours.log" 2>&1
for _ in $(seq 200); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$OURS_PORT/files/1m.bin") == 200 ]] && break
  sleep 0.05
done
read -r o_kib o_good o_secs < <(measure "$OURS_PORT")
bench_stop_last
bench_start_nginx "$PROXY_CPUS" "$NGINX_PORT" "$WORK/proxy.conf"
read -r n_kib n_good n_secs < <(measure "$NGINX_PORT")
bench_stop_last
bench_start "$PROXY_CPUS" "$HAPROXY_PORT" haproxy -q -f "$WORK/haproxy.cfg"
read -r h_kib h_good h_secs < <(measure "$HAPROXY_PORT")
bench_stop_last

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$CONNS h2c connections x $STREAMS stalled streams of 1 MiB each; proxy core $PROXY_CPUS"
row() { printf '%-10s %16s %18s %12s\n' "$@"; }
row "" "KiB per stream" "good client bytes" "seconds"
row ours "$o_kib" "$o_good" "$o_secs"
row nginx "$n_kib" "$n_good" "$n_secs"
row haproxy "$h_kib" "$h_good" "$h_secs"
row ours/nginx "$(bench_ratio "$o_kib" "$n_kib")" "" ""
row ours/haproxy "$(bench_ratio "$o_kib" "$h_kib")" "" ""
