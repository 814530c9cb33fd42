#!/usr/bin/env bash
# What the JSON access log and the Prometheus metrics cost a request, beside what nginx's own
# access log costs nginx: requests/s, latency and CPU time per request of the same entry point
# with both on and with both off, for a routed keep-alive GET forwarded to an nginx backend
# serving 1 KiB and for a fixed 1 KiB answer (the recorders' cost alone), and of nginx as a
# reverse proxy to the same backend with its access log off and on (a JSON line of similar
# fields, written to a file line by line as ours is). All in one run on the same pinned cores;
# prints the figures, the on/off ratios and ours beside nginx's.
# Outside CI. Usage: bench/observability/run.sh [BUILD_DIR]   (needs nginx, wrk, taskset)
# BUFFERING=N queues our access-log lines for a writer routine instead of writing them at once;
# FORMAT=common writes the common format instead of JSON; HEADERS=drop|redact sets the default
# header mode; IN_PROCESS=0 leaves out the in-process figures.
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
PEER_PORT=${PEER_PORT:-28282}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx wrk taskset
cmake --build "$BUILD" -j"${BUILD_JOBS:-2}" --target bench_observability_server \
  bench_observability_middleware >/dev/null
BIN="$BUILD/bench/observability/bench_observability_server"
bench_init

mkdir -p "$WORK/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/1k.txt"
bench_nginx_conf "$WORK/backend.conf" "$BACKEND_WORKERS" "
  open_file_cache max=100;
  server { listen 127.0.0.1:$BACKEND_PORT; root $WORK/www; }"
bench_start_nginx "$BACKEND_CPUS" "$BACKEND_PORT" "$WORK/backend.conf"

# Runs wrk as bench_wrk does against the last server started, then one more round of DURATION
# while that server's CPU time is read: "rps p50 p99 non2xx errors cpu_us user_us", the CPU
# time (user and system) and the user time alone per request. CPU
# time per request does not depend on how busy the other cores of a shared machine are,
# requests/s does.
measure_last() {  # port
  local rps p50 p99 bad errs pid=${PIDS[-1]} before after ubefore uafter out requests
  read -r rps p50 p99 bad errs _ < <(bench_wrk "http://127.0.0.1:$1/1k.txt")
  # Of nginx's workers too.
  before=$(bench_proc_sum "$pid" stat '{print $14 + $15}')
  ubefore=$(bench_utime "$pid")
  out=$(taskset -c "$LOAD_CPUS" wrk -t"${LOAD_THREADS:-4}" -c"${CONNS:-64}" -d"$DURATION" \
    "http://127.0.0.1:$1/1k.txt")
  after=$(bench_proc_sum "$pid" stat '{print $14 + $15}')
  uafter=$(bench_utime "$pid")
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "$rps $p50 $p99 $bad $errs $(bench_us_per_req $((after - before)) "$requests")" \
    "$(bench_us_per_req $((uafter - ubefore)) "$requests")"
  bench_stop_last
}

measure_ours() {  # mode target
  rm -f "$WORK/access.log"
  bench_start "$PROXY_CPUS" "$OURS_PORT" "$BIN" "$OURS_PORT" "$WORKERS" "$1" \
    "$WORK/access.log" "$2" 2>"$WORK/ours-$1.log"
  measure_last "$OURS_PORT"
}

# nginx as the reverse proxy, with LOG "off" or "json": a line of about the fields of ours
# (times, client, request, statuses, sizes, durations, upstream, headers).
measure_nginx() {  # off|json
  local log="access_log off;"
  if [ "$1" = json ]; then
    log="access_log $WORK/nginx-access.log json;"
  fi
  rm -f "$WORK/nginx-access.log"
  bench_nginx_conf "$WORK/peer-$1.conf" "$WORKERS" "
  log_format json escape=json '{\"StartUTC\":\"\$time_iso8601\",\"msec\":\"\$msec\",'
    '\"ClientAddr\":\"\$remote_addr:\$remote_port\",\"ClientHost\":\"\$remote_addr\",'
    '\"ClientPort\":\"\$remote_port\",\"ClientUsername\":\"\$remote_user\",'
    '\"RequestAddr\":\"\$http_host\",\"RequestHost\":\"\$host\",\"RequestPort\":\"\$server_port\",'
    '\"RequestMethod\":\"\$request_method\",\"RequestPath\":\"\$request_uri\",'
    '\"RequestProtocol\":\"\$server_protocol\",\"RequestLine\":\"\$request\",'
    '\"RequestContentSize\":\$request_length,\"RequestCount\":\$connection_requests,'
    '\"BackendAddr\":\"\$upstream_addr\",\"BackendName\":\"\$proxy_host\",'
    '\"OriginStatus\":\"\$upstream_status\",\"OriginDuration\":\"\$upstream_response_time\",'
    '\"OriginContentSize\":\"\$upstream_response_length\",\"DownstreamStatus\":\$status,'
    '\"DownstreamContentSize\":\$body_bytes_sent,\"Duration\":\$request_time,'
    '\"Overhead\":\"\$upstream_header_time\",\"FrontendName\":\"\$server_name\",'
    '\"downstream_Content-Type\":\"\$sent_http_content_type\",'
    '\"downstream_Content-Length\":\"\$sent_http_content_length\",'
    '\"origin_Content-Type\":\"\$upstream_http_content_type\",'
    '\"origin_Content-Length\":\"\$upstream_http_content_length\",'
    '\"request_Accept\":\"\$http_accept\",\"request_User-Agent\":\"\$http_user_agent\",'
    '\"request_Referer\":\"\$http_referer\",\"level\":\"info\",\"msg\":\"\",'
    '\"time\":\"\$time_local\"}';
  upstream origin { server 127.0.0.1:$BACKEND_PORT; keepalive 200; }
  server {
    listen 127.0.0.1:$PEER_PORT;
    $log
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }"
  bench_start_nginx "$PROXY_CPUS" "$PEER_PORT" "$WORK/peer-$1.conf"
  measure_last "$PEER_PORT"
}

# "lines average-bytes" of a log file.
line_stats() {
  awk '{ n++; b += length($0) + 1 } END { printf "%d %.0f\n", n, n ? b / n : 0 }' "$1" 2>/dev/null ||
    echo "0 0"
}

backend="http://127.0.0.1:$BACKEND_PORT"
LOG_NAME=$(echo "${FORMAT:-json}" | sed "s/json/JSON/")
read -r fo_rps fo_p50 fo_p99 fo_bad fo_err fo_cpu fo_user < <(measure_ours off "$backend")
read -r fn_rps fn_p50 fn_p99 fn_bad fn_err fn_cpu fn_user < <(measure_ours on "$backend")
read -r ours_lines ours_bytes < <(line_stats "$WORK/access.log")
read -r xo_rps xo_p50 xo_p99 xo_bad xo_err xo_cpu xo_user < <(measure_ours off fixed)
read -r xn_rps xn_p50 xn_p99 xn_bad xn_err xn_cpu xn_user < <(measure_ours on fixed)
read -r no_rps no_p50 no_p99 no_bad no_err no_cpu no_user < <(measure_nginx off)
read -r nn_rps nn_p50 nn_p99 nn_bad nn_err nn_cpu nn_user < <(measure_nginx json)
read -r peer_lines peer_bytes < <(line_stats "$WORK/nginx-access.log")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "proxy cores $PROXY_CPUS ($WORKERS workers), backend nginx cores $BACKEND_CPUS," \
  "wrk cores $LOAD_CPUS, median of $ROUNDS x $DURATION, access log format ${FORMAT:-json}," \
  "headers ${HEADERS:-keep}, buffering ${BUFFERING:-0}"
echo "access-log lines of the forwarded 'on' runs: ours $ours_lines of $ours_bytes bytes," \
  "nginx $peer_lines of $peer_bytes bytes"
row() { printf '%-40s %10s %9s %9s %8s %7s %11s %12s\n' "$@"; }
row "GET /1k.txt, keep-alive" "req/s" "p50 us" "p99 us" "non-2xx" "errors" "CPU us/req" "user us/req"
row "forwarded, log and metrics off" "$fo_rps" "$fo_p50" "$fo_p99" "$fo_bad" "$fo_err" "$fo_cpu" "$fo_user"
row "forwarded, $LOG_NAME log and metrics on" "$fn_rps" "$fn_p50" "$fn_p99" "$fn_bad" "$fn_err" "$fn_cpu" "$fn_user"
row "forwarded on/off" "$(bench_ratio "$fn_rps" "$fo_rps")" "" "$(bench_ratio "$fn_p99" "$fo_p99")" \
  "" "" "$(bench_ratio "$fn_cpu" "$fo_cpu")" "$(bench_ratio "$fn_user" "$fo_user")"
row "fixed answer, off" "$xo_rps" "$xo_p50" "$xo_p99" "$xo_bad" "$xo_err" "$xo_cpu" "$xo_user"
row "fixed answer, $LOG_NAME log and metrics on" "$xn_rps" "$xn_p50" "$xn_p99" "$xn_bad" "$xn_err" "$xn_cpu" "$xn_user"
row "fixed on/off" "$(bench_ratio "$xn_rps" "$xo_rps")" "" "$(bench_ratio "$xn_p99" "$xo_p99")" \
  "" "" "$(bench_ratio "$xn_cpu" "$xo_cpu")" "$(bench_ratio "$xn_user" "$xo_user")"
row "nginx proxy, access log off" "$no_rps" "$no_p50" "$no_p99" "$no_bad" "$no_err" "$no_cpu" "$no_user"
row "nginx proxy, JSON access log on" "$nn_rps" "$nn_p50" "$nn_p99" "$nn_bad" "$nn_err" "$nn_cpu" "$nn_user"
row "nginx on/off" "$(bench_ratio "$nn_rps" "$no_rps")" "" "$(bench_ratio "$nn_p99" "$no_p99")" \
  "" "" "$(bench_ratio "$nn_cpu" "$no_cpu")" "$(bench_ratio "$nn_user" "$no_user")"
echo "CPU per request on/off, forwarded: ours $(bench_ratio "$fn_cpu" "$fo_cpu"), nginx" \
  "$(bench_ratio "$nn_cpu" "$no_cpu"); added CPU us/request: ours" \
  "$(awk -v a="$fn_cpu" -v b="$fo_cpu" 'BEGIN { printf "%.1f", a - b }'), nginx" \
  "$(awk -v a="$nn_cpu" -v b="$no_cpu" 'BEGIN { printf "%.1f", a - b }'); added user us/request:" \
  "ours $(awk -v a="$fn_user" -v b="$fo_user" 'BEGIN { printf "%.1f", a - b }'), nginx" \
  "$(awk -v a="$nn_user" -v b="$no_user" 'BEGIN { printf "%.1f", a - b }')"
if [ "${IN_PROCESS:-1}" = 0 ]; then
  exit 0
fi
echo "in process, without the network (bench_observability_middleware), CPU ns per request:"
taskset -c "$PROXY_CPUS" "$BUILD/bench/observability/bench_observability_middleware" \
  --benchmark_min_time=1 2>/dev/null |
  awk 'BEGIN { split("off,JSON log,metrics,both", name, ",") }
       /^BM_Request/ { split($1, a, /[:\/]/); printf "  %-10s %s thread(s) %8s\n", name[a[3] + 1], a[5], $4 }'
