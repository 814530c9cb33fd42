#!/usr/bin/env bash
# Requests/s and latency through a data node's proxy-server task against the engine harness,
# both in front of the same nginx backend serving a 1 KiB file, with wrk (HTTP/1.1 keep-alive):
#   1. the data node without a rate limit, and the ratio to the harness (to beat: 0.95);
#   2. the data node with a cluster-wide rate limit too high to refuse: every request asks the
#      control node over the rate-limit stream; the cost per request is the difference of the
#      median latencies, and of the inverse throughputs.
# The cluster (quorvessa-testnode processes: control node, data node, etcd) and the harness run
# on the same cores; the data node binds :80, :4545 and :8484. Outside CI; loopback only.
# Usage: bench/datanode/run.sh [BUILD_DIR]   (needs nginx, wrk, taskset)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
PROXY_CPUS=${PROXY_CPUS:-4,5}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
LOAD_CPUS=${LOAD_CPUS:-0-3}
BACKEND_PORT=${BACKEND_PORT:-28680}
HARNESS_PORT=${HARNESS_PORT:-28681}
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_need nginx wrk taskset
bench_build_targets "$BUILD" engine_harness bench_datanode_cluster quorvessa-testnode
HARNESS=${HARNESS:-"$BUILD/test/harness/engine_harness"}
CLUSTER=${CLUSTER:-"$BUILD/bench/datanode/bench_datanode_cluster"}
bench_init
mkdir -p "$WORK/www"
head -c 1024 /dev/urandom >"$WORK/www/1k.bin"
bench_nginx_conf "$WORK/backend.conf" 2 "
  open_file_cache max=100;
  server { listen 127.0.0.1:$BACKEND_PORT; root $WORK/www; }"
bench_start_nginx "$BACKEND_CPUS" "$BACKEND_PORT" "$WORK/backend.conf"

cat >"$WORK/static.toml" <<CONF
logLevel = "ERROR"
defaultEntryPoints = ["http"]
[entryPoints.http]
address = "127.0.0.1:$HARNESS_PORT"
CONF
cat >"$WORK/dynamic.toml" <<CONF
[backends.b.servers.s1]
url = "http://127.0.0.1:$BACKEND_PORT"
[frontends.f]
backend = "b"
passHostHeader = true
  [frontends.f.routes.r]
  rule = "PathPrefix:/"
CONF
bench_start "$PROXY_CPUS" "$HARNESS_PORT" "$HARNESS" "$WORK/static.toml" "$WORK/dynamic.toml" \
  2>"$WORK/harness.log"
read -r h_rps h_p50 h_p99 h_bad h_err _ < <(bench_wrk "http://127.0.0.1:$HARNESS_PORT/1k.bin")
bench_stop_last

# The cluster prints "ready" once the data node serves the frontend.
cluster() {  # extra flag...
  taskset -c "$PROXY_CPUS" "$CLUSTER" "$BACKEND_PORT" /1k.bin "$@" >"$WORK/cluster.out" \
    2>"$WORK/cluster.log" &
  PIDS+=($!)
  local _
  for _ in $(seq 600); do
    grep -q '^ready' "$WORK/cluster.out" 2>/dev/null && return 0
    kill -0 "${PIDS[-1]}" 2>/dev/null || break
    sleep 0.2
  done
  echo "the cluster did not get ready:"
  tail -20 "$WORK/cluster.log"
  exit 1
}
cluster
read -r d_rps d_p50 d_p99 d_bad d_err _ < <(bench_wrk "http://127.0.0.1:80/1k.bin")
bench_stop_last
cluster --ratelimit
read -r r_rps r_p50 r_p99 r_bad r_err _ < <(bench_wrk "http://127.0.0.1:80/1k.bin")
bench_stop_last

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "proxy cores $PROXY_CPUS, backend cores $BACKEND_CPUS, load cores $LOAD_CPUS, 1 KiB file"
row() { printf '%-34s %12s %10s %10s %8s %7s\n' "$@"; }
row "HTTP/1.1 keep-alive (wrk)" "req/s" "p50 us" "p99 us" "non-2xx" "errors"
row "engine harness" "$h_rps" "$h_p50" "$h_p99" "$h_bad" "$h_err"
row "data node" "$d_rps" "$d_p50" "$d_p99" "$d_bad" "$d_err"
row "data node, cluster rate limit" "$r_rps" "$r_p50" "$r_p99" "$r_bad" "$r_err"
row "ratio data node/harness" "$(bench_ratio "$d_rps" "$h_rps")"
echo "cost of the rate-limit round trip per request: $(awk -v a="$r_p50" -v b="$d_p50" \
  'BEGIN {printf "%.0f", a - b}') us of median latency, $(awk -v a="$r_rps" -v b="$d_rps" \
  'BEGIN {printf "%.1f", 1e6 / a - 1e6 / b}') us of throughput (1/rps)"
