#!/usr/bin/env bash
# `make run`: the examples served through a one-node cluster on loopback. A bootstrap node (the
# cluster's control node, with the cluster API and the dashboard on), a data node joined with the
# token the bootstrap printed, a plain etcd holding examples/dynamic.kv, the static configuration
# examples/cluster.toml deployed with its etcd provider, and the two demo backends. State,
# sockets and logs live in a temporary folder that goes with the script. It prints how to reach
# everything once the data node serves the examples; Ctrl-C (or SIGTERM) stops every process it
# started, by PID.
# Usage: examples/cluster.sh [BUILD_DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
QUORVESSA=$(cd "$BUILD" 2>/dev/null && pwd)/pkg/cmd/quorvessa/quorvessa
[[ -x $QUORVESSA ]] ||
  { echo "no $BUILD/pkg/cmd/quorvessa/quorvessa: build it first (make build)"; exit 1; }
need() {  # program package
  command -v "$1" >/dev/null ||
    { echo "$1 is missing: install the package $2 (scripts/install-deps.sh)"; exit 1; }
}
need etcd etcd-server
need etcdctl etcd-client
need curl curl
# shellcheck source=examples/backends.sh
. "$HERE/backends.sh"

# The control node's cluster port and its etcd member's two ports, its control API, the cluster
# API (dashboard) and the data nodes' metrics, the data node's entry point and its ping, the
# examples' etcd, the demo backends.
CONTROL=127.0.0.1:4242
CONTROL_API=127.0.0.1:55055
DASHBOARD=127.0.0.1:8080
METRICS=127.0.0.1:4646
ENTRY=127.0.0.1:8000
ETCD=127.0.0.1:12379
ETCD_PEER=127.0.0.1:12380
for port in 4242 4243 4244 55055 8080 4646 8000 4545 12379 12380 8081 8082; do
  if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    echo "port $port on 127.0.0.1 is taken (another make run?): free it first"
    exit 1
  fi
done

WORK=$(mktemp -d /tmp/quorvessa-run-XXXXXX)
BOOT_PID="" DATA_PID="" ETCD_PID="" NGINX_PID=""
# SIGTERM, then up to `seconds` for its end, then SIGKILL; returns its status. Names what it
# stops when given a name.
stop_pid() {  # pid seconds [name]
  local pid=$1 _ status=0
  [[ -n $pid ]] || return 0
  [[ -z ${3:-} ]] || echo "Stopping the $3 (PID $pid)..."
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}
cleanup() {
  local status=0
  trap '' INT TERM
  # The data node first, so that the control node sees it leave.
  stop_pid "$DATA_PID" 30 "data node" || status=1
  stop_pid "$BOOT_PID" 90 "control node" || status=1
  stop_pid "$ETCD_PID" 10 || true
  stop_pid "$NGINX_PID" 10 || true
  if ((status != 0)) && [[ -d $WORK ]]; then
    echo "a node did not stop cleanly; the end of its logs:"
    tail -n 5 "$WORK"/data.log "$WORK"/boot.log 2>/dev/null || true
  fi
  rm -rf "$WORK"
  return "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to `seconds` for `text` in the log of a process that still runs.
wait_log() {  # pid log text seconds what
  local _
  for _ in $(seq $(($4 * 10))); do
    grep -qF "$3" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "$3" "$2" 2>/dev/null && return 0
  echo "$5 did not start; the end of $2:"
  tail -n 20 "$2"
  exit 1
}

"$QUORVESSA" bootstrap --listen="$CONTROL" --advertise="$CONTROL" --statedir="$WORK/control" \
  --quorvessasocket="$WORK/quorvessa.sock" --quorvessactlapi.address="$CONTROL_API" \
  --quorvessactlapi.socket="$WORK/quorvessactl.sock" --mtlscertsoutputdir="$WORK/mtls" \
  --api.address="$DASHBOARD" --api.metrics.address="$METRICS" >"$WORK/boot.log" 2>&1 &
BOOT_PID=$!
wait_log "$BOOT_PID" "$WORK/boot.log" "Bootstrap node initialized successfully" 120 \
  "the bootstrap node"
TOKEN=$(sed -n 's/.*start-data-node .* --token="\([0-9a-f]*\)".*/\1/p' "$WORK/boot.log")
[[ -n $TOKEN ]] ||
  { echo "the bootstrap node printed no data-node token: see $WORK/boot.log"; exit 1; }

# The token goes in through the deploy.toml of the node's working folder, which every command
# reads: on the command line every local user could read it.
mkdir -m 700 "$WORK/join"
(umask 077 && printf 'token = "%s"\n' "$TOKEN" >"$WORK/join/deploy.toml")
(cd "$WORK/join" && exec "$QUORVESSA" start-data-node --peeraddresses="$CONTROL" \
  --statedir="$WORK/data") >"$WORK/data.log" 2>&1 &
DATA_PID=$!
wait_log "$DATA_PID" "$WORK/data.log" "Data-node initialized successfully." 120 "the data node"

etcd --name examples --data-dir "$WORK/etcd" --listen-client-urls "http://$ETCD" \
  --advertise-client-urls "http://$ETCD" --listen-peer-urls "http://$ETCD_PEER" \
  --initial-advertise-peer-urls "http://$ETCD_PEER" --initial-cluster "examples=http://$ETCD_PEER" \
  >"$WORK/etcd.log" 2>&1 &
ETCD_PID=$!
etcdctl() { ETCDCTL_API=3 command etcdctl --endpoints="$ETCD" "$@"; }
for _ in $(seq 100); do
  etcdctl endpoint health >/dev/null 2>&1 && break
  kill -0 "$ETCD_PID" 2>/dev/null || break
  sleep 0.1
done
etcdctl endpoint health >/dev/null 2>&1 ||
  { echo "etcd did not start:"; tail -n 10 "$WORK/etcd.log"; exit 1; }
# One transaction: the provider never sees half of the configuration.
{ echo; grep -v '^#' "$HERE/dynamic.kv" | awk 'NF == 2 { print "put", $1, $2 }'; echo; echo; } |
  etcdctl txn >/dev/null

start_demo_backends "$WORK"

"$QUORVESSA" deploy --configfile="$HERE/cluster.toml" --quorvessasocket="$WORK/quorvessa.sock" \
  >"$WORK/deploy.log" 2>&1 || { echo "deploy failed:"; cat "$WORK/deploy.log"; exit 1; }
served=""
for _ in $(seq 600); do
  if curl -sf -m 2 "http://$ENTRY/hello" 2>/dev/null | grep -q '^hello from backend'; then
    served=1
    break
  fi
  kill -0 "$DATA_PID" 2>/dev/null || break
  sleep 0.1
done
[[ -n $served ]] ||
  { echo "the data node does not serve the examples:"; tail -n 20 "$WORK/data.log"; exit 1; }

cat <<TEXT
Quorvessa runs on loopback: a control node (PID $BOOT_PID, cluster port $CONTROL) and a data node
(PID $DATA_PID) serve examples/ from an etcd (PID $ETCD_PID, $ETCD) in front of two demo backends
(127.0.0.1:8081, :8082, nginx PID $NGINX_PID):
  curl http://$ENTRY/hello        alternates between backend a and backend b
  curl http://$ENTRY/b            backend b only
  curl http://127.0.0.1:4545/ping        the data node's ping
  http://$DASHBOARD/dashboard/   the dashboard; the cluster's metrics on http://$METRICS/metrics
Routes are keys under /korvane in that etcd; the control node takes every change by itself:
  ETCDCTL_API=3 etcdctl --endpoints=$ETCD put /korvane/frontends/onlyb/routes/b/rule PathPrefix:/bee
  $QUORVESSA list-nodes -s $WORK/quorvessa.sock
Logs in $WORK (removed at the end). Ctrl-C stops everything.
TEXT

stopping=""
trap 'stopping=1' INT TERM
while [[ -z $stopping ]]; do
  for pid in "$BOOT_PID" "$DATA_PID" "$ETCD_PID" "$NGINX_PID"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "process $pid ended by itself; stopping the others"
      tail -n 5 "$WORK"/data.log "$WORK"/boot.log
      exit 1
    fi
  done
  wait -n "$BOOT_PID" "$DATA_PID" "$ETCD_PID" "$NGINX_PID" 2>/dev/null || true
done
trap - EXIT
if cleanup; then
  echo "Stopped."
  exit 0
fi
exit 1
