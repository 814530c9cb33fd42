#!/usr/bin/env bash
# `make run-harness`: two demo backends (Debian's nginx with a configuration of its own) and the
# engine harness on examples/static.toml and examples/dynamic.toml, all on loopback, without a
# cluster. Ctrl-C stops both.
# Usage: examples/run.sh [BUILD_DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
HARNESS="$BUILD/test/harness/engine_harness"
[[ -x $HARNESS ]] || { echo "no $HARNESS: build it first (make build)"; exit 1; }
# shellcheck source=examples/backends.sh
. "$HERE/backends.sh"

WORK=$(mktemp -d)
NGINX_PID=""
HARNESS_PID=""
cleanup() {
  if [[ -n $HARNESS_PID ]]; then
    kill "$HARNESS_PID" 2>/dev/null || true
    wait "$HARNESS_PID" 2>/dev/null || true
  fi
  if [[ -n $NGINX_PID ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

start_demo_backends "$WORK"

# In the background, so that the banner can name this harness's own process; a background
# command of a script ignores Ctrl-C, so the interrupt is passed on as SIGTERM.
"$HARNESS" "$HERE/static.toml" "$HERE/dynamic.toml" &
HARNESS_PID=$!
trap 'kill -TERM "$HARNESS_PID" 2>/dev/null || true' INT TERM

cat <<TEXT
The engine (PID $HARNESS_PID) runs on http://127.0.0.1:8000/ in front of two demo backends (127.0.0.1:8081, :8082):
  curl http://127.0.0.1:8000/hello        alternates between backend a and backend b
  curl http://127.0.0.1:8000/b            backend b only
  curl http://127.0.0.1:8001/ping         ping; http://127.0.0.1:8001/metrics for Prometheus
Edit $HERE/dynamic.toml: the harness watches it and takes every saved change by itself.
Ctrl-C stops everything.
TEXT
status=0
while kill -0 "$HARNESS_PID" 2>/dev/null; do
  wait "$HARNESS_PID" || status=$?
done
HARNESS_PID=""
exit "$status"
