#!/usr/bin/env bash
# The cluster as an operator runs it (the quorvessa executable: bootstrap, start-data-node,
# deploy with the etcd provider), against the engine harness on the same origin:
#   1. HTTP/1.1 keep-alive requests/s and latency of a GET of 1 KiB through the data node and
#      through the harness (the origin, load generator and pinning of bench/forward), and the
#      ratio data node/harness (to beat: 0.95);
#   2. the time from the start of `quorvessa deploy` to the first answer the data node serves
#      for the deployed routes, on DEPLOY_ROUNDS fresh clusters (to beat: 10 s); the routes wait
#      in an etcd before the deploy.
# The data node and the harness run on the same pinned cores (both with the engine's default
# worker count) and are measured in turns; the origin (nginx) has cores of its own, the control
# node and the etcd CONTROL_CPUS, wrk others. The data node binds its fixed ping port :4545 as
# well. Outside CI; loopback only; every wait is bounded.
# Usage: bench/cluster/run.sh [BUILD_DIR]   (needs nginx, wrk, etcd, etcdctl, curl, taskset)
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
PROXY_CPUS=${PROXY_CPUS:-4,5}
BACKEND_CPUS=${BACKEND_CPUS:-6,7}
BACKEND_WORKERS=${BACKEND_WORKERS:-2}
CONTROL_CPUS=${CONTROL_CPUS:-6,7}
export LOAD_CPUS=${LOAD_CPUS:-0-3}
export LOAD_THREADS=${LOAD_THREADS:-4}
export CONNS=${CONNS:-64}
export DURATION=${DURATION:-10s}
export ROUNDS=${ROUNDS:-3}
DEPLOY_ROUNDS=${DEPLOY_ROUNDS:-3}
BACKEND_PORT=${BACKEND_PORT:-28780}
HARNESS_PORT=${HARNESS_PORT:-28781}
ENTRY_PORT=${ENTRY_PORT:-28782}
CONTROL_PORT=${CONTROL_PORT:-28783}  # its etcd member takes the next two
CONTROL_API_PORT=${CONTROL_API_PORT:-28786}
ETCD_PORT=${ETCD_PORT:-28787}  # and its peer port, the next one
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
bench_need nginx wrk curl taskset
for tool in etcd:etcd-server etcdctl:etcd-client; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "missing ${tool%%:*} (apt-get install -y ${tool##*:})"; exit 1; }
done
bench_build_targets "$BUILD" engine_harness quorvessa
HARNESS=${HARNESS:-"$BUILD/test/harness/engine_harness"}
QUORVESSA=${QUORVESSA:-"$(cd "$BUILD" && pwd)/pkg/cmd/quorvessa/quorvessa"}
for port in "$BACKEND_PORT" "$HARNESS_PORT" "$ENTRY_PORT" "$CONTROL_PORT" $((CONTROL_PORT + 1)) \
  $((CONTROL_PORT + 2)) "$CONTROL_API_PORT" "$ETCD_PORT" $((ETCD_PORT + 1)) 4545; do
  if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "port $port is taken: set BACKEND_PORT, HARNESS_PORT... to free ones (4545 is fixed)"
    exit 1
  fi
done
bench_init

# --- the origin, and the harness's configuration ---------------------------------------------
mkdir -p "$WORK/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/1k.txt"
bench_nginx_conf "$WORK/backend.conf" "$BACKEND_WORKERS" "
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
[backends.origin.servers.s1]
url = "http://127.0.0.1:$BACKEND_PORT"
[frontends.origin]
backend = "origin"
passHostHeader = true
  [frontends.origin.routes.all]
  rule = "PathPrefix:/"
CONF

# --- the same routes in an etcd, and the static configuration to deploy ---------------------
taskset -c "$CONTROL_CPUS" etcd --name bench --data-dir "$WORK/etcd" \
  --listen-client-urls "http://127.0.0.1:$ETCD_PORT" \
  --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
  --listen-peer-urls "http://127.0.0.1:$((ETCD_PORT + 1))" \
  --initial-advertise-peer-urls "http://127.0.0.1:$((ETCD_PORT + 1))" \
  --initial-cluster "bench=http://127.0.0.1:$((ETCD_PORT + 1))" >"$WORK/etcd.log" 2>&1 &
PIDS+=($!)
kv() { ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$ETCD_PORT" "$@"; }
for _ in $(seq 100); do kv endpoint health >/dev/null 2>&1 && break; sleep 0.1; done
printf '\nput %s %s\nput %s %s\nput %s %s\nput %s %s\n\n\n' \
  /korvane/backends/origin/servers/s1/url "http://127.0.0.1:$BACKEND_PORT" \
  /korvane/frontends/origin/backend origin /korvane/frontends/origin/passHostHeader true \
  /korvane/frontends/origin/routes/all/rule PathPrefix:/ | kv txn >/dev/null
cat >"$WORK/deploy.toml" <<CONF
defaultEntryPoints = ["http"]
providersThrottleDuration = "100ms"
[quorvessaLog]
korvane = "ERROR"
[entryPoints.http]
address = "127.0.0.1:$ENTRY_PORT"
[etcd]
endpoint = "127.0.0.1:$ETCD_PORT"
prefix = "/korvane"
watch = true
useAPIV3 = true
CONF

# --- one fresh cluster: a bootstrap node and a data node ----------------------------------
wait_line() {  # pid log text
  local _
  for _ in $(seq 1200); do
    grep -qF "$3" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  echo "no \"$3\" in $2:"
  tail -n 20 "$2"
  exit 1
}
start_cluster() {  # round
  local d="$WORK/cluster$1" token
  mkdir -p "$d/join"
  taskset -c "$CONTROL_CPUS" "$QUORVESSA" bootstrap --listen="127.0.0.1:$CONTROL_PORT" \
    --advertise="127.0.0.1:$CONTROL_PORT" --statedir="$d/control" --quorvessasocket="$d/q.sock" \
    --mtlscertsoutputdir="$d/mtls" \
    --quorvessactlapi.address="127.0.0.1:$CONTROL_API_PORT" \
    --quorvessactlapi.socket="$d/ctl.sock" >"$d/boot.log" 2>&1 &
  PIDS+=($!)
  wait_line "${PIDS[-1]}" "$d/boot.log" "Bootstrap node initialized successfully"
  token=$(sed -n 's/.*start-data-node .* --token="\([0-9a-f]*\)".*/\1/p' "$d/boot.log")
  # The token reaches the data node through the deploy.toml of its working folder.
  (umask 077 && printf 'token = "%s"\n' "$token" >"$d/join/deploy.toml")
  (cd "$d/join" && exec taskset -c "$PROXY_CPUS" "$QUORVESSA" start-data-node \
    --peeraddresses="127.0.0.1:$CONTROL_PORT" --statedir="$d/data") >"$d/data.log" 2>&1 &
  PIDS+=($!)
  wait_line "${PIDS[-1]}" "$d/data.log" "Data-node initialized successfully."
  CLUSTER_DIR=$d
}
stop_cluster() {
  bench_stop_last  # the data node
  bench_stop_last  # the bootstrap node
}
served() {
  [[ $(curl -s -o /dev/null -m 1 -w '%{http_code}' "http://127.0.0.1:$ENTRY_PORT/1k.txt") == 200 ]]
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds from the start of the deploy to the first 200 through the data node, and of the
# deploy command alone.
timed_deploy() {
  local t0 t1 t2 _
  t0=$(now_ms)
  "$QUORVESSA" deploy --configfile="$WORK/deploy.toml" --quorvessasocket="$CLUSTER_DIR/q.sock" \
    >"$CLUSTER_DIR/deploy.log" 2>&1 ||
    { echo "deploy failed: $(cat "$CLUSTER_DIR/deploy.log")" >&2; exit 1; }
  t1=$(now_ms)
  t2=$t1
  # Bounded at a minute, and over once the proxy server gave up (a port taken, say).
  until served || ((t2 - t1 > 60000)) || grep -q "will not be restarted" "$CLUSTER_DIR/data.log"; do
    sleep 0.01
    t2=$(now_ms)
  done
  t2=$(now_ms)
  served || {
    echo "the data node never served the deployed routes:" >&2
    tail -n 20 "$CLUSTER_DIR/data.log" >&2
    exit 1
  }
  echo "$((t2 - t0)) $((t1 - t0))"
}
ms_s() { awk -v m="$1" 'BEGIN { printf "%.2f", m / 1000 }'; }

# The harness beside the first cluster's data node, on the same cores, the two measured in
# turns, one run each, so that a change of the machine's other load weighs on both alike; the
# medians of the ROUNDS runs of each. The one not measured idles meanwhile.
median_of() {  # field runs...
  local f=$1
  shift
  bench_median "$(printf '%s\n' "$@" | awk -v f="$f" '{ print $f }')"
}
sum_of() {  # field runs...
  local f=$1
  shift
  printf '%s\n' "$@" | awk -v f="$f" '{ n += $f } END { print n + 0 }'
}
compare() {
  bench_start "$PROXY_CPUS" "$HARNESS_PORT" "$HARNESS" "$WORK/static.toml" "$WORK/dynamic.toml" \
    2>"$WORK/harness.log"
  local h=() d=() _ i
  for _ in $(seq "$ROUNDS"); do
    h+=("$(ROUNDS=1 bench_wrk "http://127.0.0.1:$HARNESS_PORT/1k.txt")")
    d+=("$(ROUNDS=1 bench_wrk "http://127.0.0.1:$ENTRY_PORT/1k.txt")")
  done
  bench_stop_last
  for i in 1 2 3; do
    H[i]=$(median_of "$i" "${h[@]}")
    D[i]=$(median_of "$i" "${d[@]}")
  done
  for i in 4 5; do
    H[i]=$(sum_of "$i" "${h[@]}")
    D[i]=$(sum_of "$i" "${d[@]}")
  done
}

declare -a H D
deploy_ms=() command_ms=()
for round in $(seq "$DEPLOY_ROUNDS"); do
  start_cluster "$round"
  times=$(timed_deploy)
  read -r total command <<<"$times"
  deploy_ms+=("$total") command_ms+=("$command")
  if ((round == 1)); then
    compare
  fi
  stop_cluster
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "proxy cores $PROXY_CPUS, origin nginx cores $BACKEND_CPUS, control node and etcd cores" \
  "$CONTROL_CPUS, wrk cores $LOAD_CPUS (-t$LOAD_THREADS -c$CONNS), median of $ROUNDS x $DURATION"
row() { printf '%-32s %10s %9s %9s %8s %7s\n' "$@"; }
row "GET /1k.txt, keep-alive" "req/s" "p50 us" "p99 us" "non-2xx" "errors"
row "engine harness" "${H[1]}" "${H[2]}" "${H[3]}" "${H[4]}" "${H[5]}"
row "cluster data node" "${D[1]}" "${D[2]}" "${D[3]}" "${D[4]}" "${D[5]}"
ratio=$(bench_ratio "${D[1]}" "${H[1]}")
worst=$(printf '%s\n' "${deploy_ms[@]}" | sort -n | tail -1)
echo "deploy to the first request served, $DEPLOY_ROUNDS fresh clusters: median" \
  "$(ms_s "$(bench_median "${deploy_ms[@]}")") s, worst $(ms_s "$worst") s (the deploy command" \
  "itself: median $(ms_s "$(bench_median "${command_ms[@]}")") s)"
verdict() { awk -v v="$1" "BEGIN { print (v $2) ? \"met\" : \"MISSED\" }"; }
echo "goals: throughput data node/harness $ratio (>= 0.95) $(verdict "$ratio" '>= 0.95');" \
  "deploy to first request $(ms_s "$worst") s (< 10 s) $(verdict "$worst" '< 10000')"
