#!/usr/bin/env bash
# Good clients while others make the server reset their HTTP/2 streams: ATTACK_CONNS h2c
# connections (default 8) open stream after stream through our forwarder (bench_forward_server:
# router, round robin, forwarder; one worker, pinned) to an nginx origin and break the protocol
# on each at once (WINDOW_UPDATE 0, or with MODE=data DATA after END_STREAM), each such stream
# having started a proxied request; meanwhile wrk's keep-alive clients ask for a 1 KiB file
# through the same worker. Prints the good clients' p50 and p99 with and without the attack, the
# server's resident memory growth over the attack, and how far the attackers got. With BEFORE
# set to another bench_forward_server binary (a build of an earlier tree) it is measured first,
# on the same load. Outside CI; loopback only.
# Usage: bench/h2reset/run.sh [BUILD_DIR]   (needs nginx, wrk, curl, taskset)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
PROXY_CPUS=${PROXY_CPUS:-4}
ORIGIN_CPUS=${ORIGIN_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-0-1}
ATTACK_CPUS=${ATTACK_CPUS:-2-3}
ATTACK_CONNS=${ATTACK_CONNS:-8}
MODE=${MODE:-window}
AGAIN=${AGAIN:-again}  # "once": a connection the server ends is not dialled again
GOOD_CONNS=${GOOD_CONNS:-16}
DURATION=${DURATION:-10}
ORIGIN_PORT=${ORIGIN_PORT:-28680}
OURS_PORT=${OURS_PORT:-28681}
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_need nginx wrk curl taskset
bench_build_targets "$BUILD" bench_forward_server bench_h2_reset_client
BIN=${BIN:-"$BUILD/bench/forward/bench_forward_server"}
CLIENT=${CLIENT:-"$BUILD/bench/h2reset/bench_h2_reset_client"}
bench_init

mkdir -p "$WORK/www/files"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/files/1k.bin"
bench_nginx_conf "$WORK/origin.conf" 2 "
  server { listen 127.0.0.1:$ORIGIN_PORT backlog=4096; root $WORK/www; }"
bench_start_nginx "$ORIGIN_CPUS" "$ORIGIN_PORT" "$WORK/origin.conf"
URL="http://127.0.0.1:$OURS_PORT/files/1k.bin"

good() {  # -> "p50_us p99_us requests"
  local out
  out=$(taskset -c "$LOAD_CPUS" wrk -t2 -c"$GOOD_CONNS" -d"${DURATION}s" --latency "$URL")
  echo "$out" >>"$WORK/wrk.txt"
  # (wrk prints no percentiles when nothing was answered: 0)
  echo "$(bench_us "$(echo "$out" | awk '$1=="50%" {print $2}')")" \
    "$(bench_us "$(echo "$out" | awk '$1=="99%" {print $2}')")" \
    "$(echo "$out" | awk '/requests in/ {print $1}')"
}

measure() {  # binary -> "p50 p99 attacked_p50 attacked_p99 attacked_answers rss_growth_kib attack"
  local pid before peak rss quiet attacked summary
  H2C=1 bench_start "$PROXY_CPUS" "$OURS_PORT" "$1" "$OURS_PORT" 1 \
    "http://127.0.0.1:$ORIGIN_PORT" 2>>"$WORK/ours.log"
  pid=${PIDS[-1]}
  for _ in $(seq 200); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$URL") == 200 ]] && break
    sleep 0.05
  done
  taskset -c "$LOAD_CPUS" wrk -t2 -c"$GOOD_CONNS" -d2s "$URL" >/dev/null  # warm the pools
  quiet=$(good)
  sleep 0.5
  before=$(bench_rss_kib "$pid")
  peak=$before
  taskset -c "$ATTACK_CPUS" "$CLIENT" "$OURS_PORT" "$ATTACK_CONNS" $((DURATION + 2)) \
    /files/1k.bin "$MODE" "$AGAIN" >"$WORK/attack.txt" 2>&1 &
  local attacker=$!
  sleep 1
  good >"$WORK/attacked.txt" &
  local goodpid=$!
  while kill -0 "$goodpid" 2>/dev/null; do
    rss=$(bench_rss_kib "$pid")
    ((rss > peak)) && peak=$rss
    sleep 0.25
  done
  wait "$goodpid"
  attacked=$(cat "$WORK/attacked.txt")
  wait "$attacker" || true
  summary=$(tr ' ' '_' <"$WORK/attack.txt")
  bench_stop_last
  read -r q50 q99 _ <<<"$quiet"
  read -r a50 a99 an <<<"$attacked"
  echo "$q50 $q99 $a50 $a99 ${an:-0} $((peak - before)) $summary"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$ATTACK_CONNS attacking h2c connections ($MODE, $AGAIN), $GOOD_CONNS good HTTP/1.1 connections," \
  "one worker on core $PROXY_CPUS, ${DURATION}s"
row() { printf '%-8s %9s %9s %13s %13s %9s %9s  %s\n' "$@"; }
row "" "p50 us" "p99 us" "attacked p50" "attacked p99" "answered" "RSS KiB+" "attackers"
if [[ -n ${BEFORE:-} ]]; then
  read -r b1 b2 b3 b4 b5 b6 b7 < <(measure "$BEFORE")
  row before "$b1" "$b2" "$b3" "$b4" "$b5" "$b6" "${b7//_/ }"
fi
read -r a1 a2 a3 a4 a5 a6 a7 < <(measure "$BIN")
row after "$a1" "$a2" "$a3" "$a4" "$a5" "$a6" "${a7//_/ }"
