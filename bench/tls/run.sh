#!/usr/bin/env bash
# Full and resumed TLS handshakes per second on our HTTPS entry point against nginx, both
# with the same certificate and pinned to the same cores. Each handshake is followed by one
# small GET (openssl s_time -www), new connection every time; several s_time clients run in
# parallel on the load cores. Prints the figures and the ratios. Outside CI.
# Usage: bench/tls/run.sh [BUILD_DIR]   (needs nginx, openssl, taskset, bc)
# Knobs: SERVER_CPUS, LOAD_CPUS, WORKERS, CLIENTS, DURATION (s), KEY (rsa:2048 | ec)
set -euo pipefail
BUILD=${1:-build}
SERVER_CPUS=${SERVER_CPUS:-4,5}
LOAD_CPUS=${LOAD_CPUS:-0-3}
WORKERS=${WORKERS:-2}
CLIENTS=${CLIENTS:-8}
SECONDS_PER_RUN=${DURATION:-10}
KEY=${KEY:-rsa:2048}
OURS_PORT=${OURS_PORT:-28190}
NGINX_PORT=${NGINX_PORT:-28191}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx openssl taskset bc
cmake --build "$BUILD" --target bench_tls_server >/dev/null
BIN="$BUILD/bench/tls/bench_tls_server"
bench_init

if [[ $KEY == ec ]]; then
  KEYOPT=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
else
  KEYOPT=(-newkey "$KEY")
fi
# s_time sends no server name: the certificate is chosen by the local address.
openssl req -x509 "${KEYOPT[@]}" -nodes -days 2 -subj /CN=bench.test \
  -addext "subjectAltName=DNS:bench.test,IP:127.0.0.1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

bench_nginx_conf "$WORK/nginx.conf" "$WORKERS" "
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    location / { default_type text/plain; return 200 \"hello world\"; }
  }"
bench_start_nginx "$SERVER_CPUS" "$NGINX_PORT" "$WORK/nginx.conf"
bench_start "$SERVER_CPUS" "$OURS_PORT" "$BIN" "$OURS_PORT" "$WORKERS" "$WORK/cert.pem" \
  "$WORK/key.pem" 2>"$WORK/ours.log"

# port, mode (-new | -reuse), protocol flag, seconds -> handshakes per second over all clients
s_time_run() {
  local port=$1 mode=$2 proto=$3 secs=$4 i total=0 n clients=()
  for i in $(seq "$CLIENTS"); do
    taskset -c "$LOAD_CPUS" openssl s_time -connect "127.0.0.1:$port" "$mode" "$proto" \
      -www / -time "$secs" >"$WORK/s_time.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  for i in $(seq "$CLIENTS"); do
    n=$(awk '/connections in [0-9]+ real seconds/ {print $1; exit}' "$WORK/s_time.$i")
    total=$((total + ${n:-0}))
  done
  echo "$total / $secs" | bc -l
}

printf 'server cores %s (%s workers), %s s_time clients on cores %s, key %s, %ss per run\n' \
  "$SERVER_CPUS" "$WORKERS" "$CLIENTS" "$LOAD_CPUS" "$KEY" "$SECONDS_PER_RUN"
printf '%-26s %14s %14s %8s\n' "handshakes/s" "ours" "nginx" "ratio"
for proto in -tls1_3 -tls1_2; do
  for mode in -new -reuse; do
    s_time_run "$OURS_PORT" "$mode" "$proto" 2 >/dev/null  # warm-up
    s_time_run "$NGINX_PORT" "$mode" "$proto" 2 >/dev/null
    ours=$(s_time_run "$OURS_PORT" "$mode" "$proto" "$SECONDS_PER_RUN")
    theirs=$(s_time_run "$NGINX_PORT" "$mode" "$proto" "$SECONDS_PER_RUN")
    label="${proto#-} $([[ $mode == -new ]] && echo full || echo resumed)"
    printf '%-26s %14.0f %14.0f %8.2f\n' "$label" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
  done
done
