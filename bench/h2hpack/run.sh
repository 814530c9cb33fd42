#!/usr/bin/env bash
# The answers' HPACK encoding on the wire and in CPU: h2load asks for a 1 KiB file through our
# forwarder (bench_forward_server, one worker, cleartext HTTP/2 with prior knowledge) in front of
# an nginx origin, once with every connection keeping MAX streams in flight and once one stream
# at a time (each answer then goes out on a connection with nothing else open). Each
# HTTP2Options::HeaderTableSize in TABLES (default "0 4096": no dynamic table, static references
# and literals only; one table of 4096 bytes kept for the connection) is measured in turn, and
# with BEFORE set to another bench_forward_server binary (an earlier tree) that one too. Prints
# the header bytes per answer as h2load counts them, its space savings, and the server's CPU
# (user and system) per request, medians of ROUNDS; then, on a fresh server under callgrind,
# its user-space instructions per request with MAX streams in flight (a figure other load on
# the machine does not move; INSTR=0 leaves it out). Outside CI; loopback only.
# Usage: bench/h2hpack/run.sh [BUILD_DIR]   (needs nginx, h2load (nghttp2-client), taskset,
#        valgrind)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
PROXY_CPUS=${PROXY_CPUS:-4}
ORIGIN_CPUS=${ORIGIN_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-0-3}
REQUESTS=${REQUESTS:-200000}
CLIENTS=${CLIENTS:-16}
MAX=${MAX:-16}
ROUNDS=${ROUNDS:-3}
TABLES=${TABLES:-"0 4096"}
INSTR=${INSTR:-1}
INSTR_REQUESTS=${INSTR_REQUESTS:-20000}
ORIGIN_PORT=${ORIGIN_PORT:-28780}
OURS_PORT=${OURS_PORT:-28781}
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_need nginx h2load taskset
[[ $INSTR == 0 ]] || bench_need valgrind callgrind_control
bench_build_targets "$BUILD" bench_forward_server
BIN=${BIN:-"$BUILD/bench/forward/bench_forward_server"}
bench_init

mkdir -p "$WORK/www/files"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/files/1k.bin"
bench_nginx_conf "$WORK/origin.conf" 2 "
  open_file_cache max=100;
  server { listen 127.0.0.1:$ORIGIN_PORT; root $WORK/www; }"
bench_start_nginx "$ORIGIN_CPUS" "$ORIGIN_PORT" "$WORK/origin.conf"
URL="http://127.0.0.1:$OURS_PORT/files/1k.bin"

load() {  # streams_per_connection -> "header_bytes_per_answer savings cpu_us_per_request"
  local pid=${PIDS[-1]} t0 t1 out bytes=() saves=() cpus=() done_ hz
  hz=$(getconf CLK_TCK)
  taskset -c "$LOAD_CPUS" h2load -n 20000 -c "$CLIENTS" -m "$1" -t 4 "$URL" >/dev/null
  for _ in $(seq "$ROUNDS"); do
    t0=$(bench_proc_sum "$pid" stat '{print $14 + $15}')
    out=$(taskset -c "$LOAD_CPUS" h2load -n "$REQUESTS" -c "$CLIENTS" -m "$1" -t 4 "$URL")
    t1=$(bench_proc_sum "$pid" stat '{print $14 + $15}')
    echo "$out" >>"$WORK/h2load.txt"
    done_=$(echo "$out" | awk '/^requests:/ {print $8}')
    bytes+=("$(echo "$out" | awk -v n="$done_" '/^traffic:/ {
      for (i = 1; i <= NF; i++) if ($i == "headers") { gsub(/[()]/, "", $(i - 1)); printf "%.1f", $(i - 1) / n } }')")
    saves+=("$(echo "$out" | awk '/^traffic:/ { for (i = 1; i <= NF; i++) if ($i == "savings") { v = $(i + 1); gsub(/[%),]/, "", v); print v } }')")
    cpus+=("$(awk -v t=$((t1 - t0)) -v n="$done_" -v hz="$hz" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }')")
  done
  echo "$(bench_median "${bytes[@]}") $(bench_median "${saves[@]}") $(bench_median "${cpus[@]}")"
}

# Instructions per request of the server under callgrind, counted over INSTR_REQUESTS after a
# warm-up.
instructions() {  # binary -> instructions_per_request
  local pid out n
  H2C=1 valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.%p.out" "$1" "$OURS_PORT" 1 \
    "http://127.0.0.1:$ORIGIN_PORT" 2>>"$WORK/cg.log" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 400); do
    [[ $(h2load -n 1 -c 1 "$URL" 2>/dev/null | awk '/^status codes:/ {print $3 + 0}') == 1 ]] && break
    sleep 0.1
  done
  h2load -n 2000 -c "$CLIENTS" -m "$MAX" -t 1 "$URL" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  n=$(h2load -n "$INSTR_REQUESTS" -c "$CLIENTS" -m "$MAX" -t 1 "$URL" | awk '/^requests:/ {print $8}')
  callgrind_control -d "$pid" >/dev/null 2>&1
  out=$(ls -t "$WORK/cg.$pid.out".* 2>/dev/null | head -1)
  bench_stop_last
  awk -v n="$n" '/^summary:/ || /^totals:/ { t = $2 } END { printf "%.0f", t / n }' "$out"
}

row() { printf '%-22s %14s %10s %10s %14s %10s %10s %14s\n' "$@"; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$REQUESTS requests of 1 KiB over $CLIENTS h2c connections, one worker on core $PROXY_CPUS"
row "" "B/answer m=$MAX" "savings" "us/req" "B/answer m=1" "savings" "us/req" "instr/req"
run() {  # label binary [table]
  local label=$1 bin=$2
  if [[ -n ${3:-} ]]; then export H2_HEADER_TABLE_SIZE=$3; else unset H2_HEADER_TABLE_SIZE; fi
  H2C=1 bench_start "$PROXY_CPUS" "$OURS_PORT" "$bin" "$OURS_PORT" 1 \
    "http://127.0.0.1:$ORIGIN_PORT" 2>>"$WORK/ours.log"
  read -r mb ms mc < <(load "$MAX")
  read -r ob os oc < <(load 1)
  bench_stop_last
  local instr=-
  [[ $INSTR == 0 ]] || instr=$(instructions "$bin")
  row "$label" "$mb" "$ms%" "$mc" "$ob" "$os%" "$oc" "$instr"
}
if [[ -n ${BEFORE:-} ]]; then
  run before "$BEFORE"
fi
for t in $TABLES; do
  run "table $t" "$BIN" "$t"
done
