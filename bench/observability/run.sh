#!/usr/bin/env bash
# What the JSON access log and the Prometheus metrics cost a request: requests/s and latency of
# the same entry point with both on and with both off, measured in one run on the same pinned
# cores, for a routed keep-alive GET forwarded to an nginx backend serving 1 KiB and for a
# fixed 1 KiB answer (the recorders' cost alone). Prints the figures and the on/off ratios.
# Outside CI. Usage: bench/observability/run.sh [BUILD_DIR]   (needs nginx, wrk, taskset)
# BUFFERING=N queues access-log lines for a writer routine instead of writing them at once.
set -euo pipefail
BUILD=${1:-build}
PROXY_CPUS=${PROXY_CPUS:-4,5}
WORKERS=${WORKERS:-2}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
LOAD_CPUS=${LOAD_CPUS:-0-3}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
BACKEND_PORT=${BACKEND_PORT:-28280}
OURS_PORT=${OURS_PORT:-28281}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx wrk taskset
cmake --build "$BUILD" --target bench_observability_server bench_observability_middleware >/dev/null
BIN="$BUILD/bench/observability/bench_observability_server"
bench_init

mkdir -p "$WORK/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/1k.txt"
bench_nginx_conf "$WORK/backend.conf" "$BACKEND_WORKERS" "
  open_file_cache max=100;
  server { listen 127.0.0.1:$BACKEND_PORT; root $WORK/www; }"
bench_start_nginx "$BACKEND_CPUS" "$BACKEND_PORT" "$WORK/backend.conf"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Runs wrk as bench_wrk does, then one more round of DURATION while the proxy's CPU time is read:
# "rps p50 p99 non2xx errors cpu_us_per_request". CPU time per request does not depend on how
# busy the other cores of a shared machine are, requests/s does.
measure() {  # mode target
  rm -f "$WORK/access.log"
  bench_start "$PROXY_CPUS" "$OURS_PORT" "$BIN" "$OURS_PORT" "$WORKERS" "$1" \
    "$WORK/access.log" "$2" 2>"$WORK/ours-$1.log"
  local figures pid=${PIDS[-1]} before after out requests
  figures=$(bench_wrk "http://127.0.0.1:$OURS_PORT/1k.txt")
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$LOAD_CPUS" wrk -t"${LOAD_THREADS:-4}" -c"${CONNS:-64}" -d"$DURATION" \
    "http://127.0.0.1:$OURS_PORT/1k.txt")
  after=$(cpu_ticks "$pid")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "$figures $(awk -v t=$((after - before)) -v r="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", t * 1e6 / hz / r }')"
  bench_stop_last
}

backend="http://127.0.0.1:$BACKEND_PORT"
read -r fo_rps fo_p50 fo_p99 fo_bad fo_err fo_cpu < <(measure off "$backend")
read -r fn_rps fn_p50 fn_p99 fn_bad fn_err fn_cpu < <(measure on "$backend")
lines=$(wc -l <"$WORK/access.log")
read -r xo_rps xo_p50 xo_p99 xo_bad xo_err xo_cpu < <(measure off fixed)
read -r xn_rps xn_p50 xn_p99 xn_bad xn_err xn_cpu < <(measure on fixed)

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "proxy cores $PROXY_CPUS ($WORKERS workers), backend nginx cores $BACKEND_CPUS," \
  "wrk cores $LOAD_CPUS, median of $ROUNDS x $DURATION, access log buffering ${BUFFERING:-0}"
echo "access-log lines written in the forwarded 'on' run: $lines"
row() { printf '%-38s %10s %9s %9s %8s %7s %11s\n' "$@"; }
row "GET /1k.txt, keep-alive" "req/s" "p50 us" "p99 us" "non-2xx" "errors" "CPU us/req"
row "forwarded, log and metrics off" "$fo_rps" "$fo_p50" "$fo_p99" "$fo_bad" "$fo_err" "$fo_cpu"
row "forwarded, JSON log and metrics on" "$fn_rps" "$fn_p50" "$fn_p99" "$fn_bad" "$fn_err" "$fn_cpu"
row "forwarded on/off" "$(bench_ratio "$fn_rps" "$fo_rps")" "" "$(bench_ratio "$fn_p99" "$fo_p99")" \
  "" "" "$(bench_ratio "$fn_cpu" "$fo_cpu")"
row "fixed answer, off" "$xo_rps" "$xo_p50" "$xo_p99" "$xo_bad" "$xo_err" "$xo_cpu"
row "fixed answer, JSON log and metrics on" "$xn_rps" "$xn_p50" "$xn_p99" "$xn_bad" "$xn_err" "$xn_cpu"
row "fixed on/off" "$(bench_ratio "$xn_rps" "$xo_rps")" "" "$(bench_ratio "$xn_p99" "$xo_p99")" \
  "" "" "$(bench_ratio "$xn_cpu" "$xo_cpu")"
echo "in process, without the network (bench_observability_middleware), CPU ns per request:"
taskset -c "$PROXY_CPUS" "$BUILD/bench/observability/bench_observability_middleware" \
  --benchmark_min_time=1 2>/dev/null |
  awk 'BEGIN { split("off,JSON log,metrics,both", name, ",") }
       /^BM_Request/ { split($1, a, /[:\/]/); printf "  %-10s %s thread(s) %8s\n", name[a[3] + 1], a[5], $4 }'
