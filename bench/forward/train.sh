#!/usr/bin/env bash
# The training load of the profile-guided release build (scripts/release-build.sh): the
# instrumented engine harness of BUILD_DIR, one worker, in front of an nginx origin, runs what
# the benchmarks measure: keep-alive GETs on 64 and on 16 connections, connection churn,
# cleartext HTTP/2 in, 1 MiB answers and 10 MiB uploads; then it is stopped with SIGTERM, and
# its exit writes the profile counts. Loopback only; about half a minute.
# Usage: bench/forward/train.sh BUILD_DIR   (needs nginx, wrk, h2load, curl)
set -euo pipefail
BUILD=$1
HERE=$(cd "$(dirname "$0")/.." && pwd)
ORIGIN_PORT=${ORIGIN_PORT:-28380}
OURS_PORT=${OURS_PORT:-28381}
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_need nginx wrk h2load curl
HARNESS="$BUILD/test/harness/engine_harness"
bench_init

mkdir -p "$WORK/www/files"
head -c $((1 << 20)) /dev/zero | tr '\0' 'x' >"$WORK/www/files/1m.bin"
bench_nginx_conf "$WORK/origin.conf" 2 "
  server { listen 127.0.0.1:$ORIGIN_PORT backlog=4096; root $WORK/www;
    location / { return 200 'hello world'; }
    location /files/ { }
    location /upload { client_max_body_size 20m; client_body_buffer_size 16m;
                       proxy_pass http://127.0.0.1:$ORIGIN_PORT/sink; }
    location /sink { client_max_body_size 20m; return 200 'ok'; } }"
bench_start_nginx "${ORIGIN_CPUS:-6,7}" "$ORIGIN_PORT" "$WORK/origin.conf"
mkdir -p "$WORK/harness"
bench_harness_conf "$WORK/harness" "$OURS_PORT" "$ORIGIN_PORT"
bench_start "${PROXY_CPUS:-4}" "$OURS_PORT" "$HARNESS" --workers 1 "$WORK/harness/static.toml" \
  "$WORK/harness/dynamic.toml" >"$WORK/harness.log" 2>&1
pid=${PIDS[-1]}
URL="http://127.0.0.1:$OURS_PORT"
for _ in $(seq 200); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$URL/") == 200 ]] && break
  sleep 0.05
done
run() { taskset -c "${LOAD_CPUS:-0-3}" "$@" >/dev/null; }
run wrk -t4 -c64 -d8s "$URL/"
run wrk -t2 -c16 -d4s "$URL/"
run wrk -t2 -c16 -d3s -H "Connection: close" "$URL/"
run h2load -c 16 -m 32 -t 2 -D 3 "$URL/"
run wrk -t2 -c16 -d3s "$URL/files/1m.bin"
run wrk -t2 -c8 -d3s -s "$HERE/harness/upload.lua" "$URL/upload"
kill -TERM "$pid"
wait "$pid" || true
unset 'PIDS[-1]'
echo "trained: $(find "$BUILD/pgo" -name '*.gcda' 2>/dev/null | wc -l) profiles in $BUILD/pgo"
