#!/usr/bin/env bash
# `make run`: two demo backends (Debian's nginx with a configuration of its own) and the engine
# harness on examples/static.toml and examples/dynamic.toml, all on loopback. Ctrl-C stops
# both.
# Usage: examples/run.sh [BUILD_DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
HARNESS="$BUILD/test/harness/engine_harness"
[[ -x $HARNESS ]] || { echo "no $HARNESS: build it first (make build)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is missing: run scripts/install-deps.sh"; exit 1; }

WORK=$(mktemp -d)
NGINX_PID=""
cleanup() {
  if [[ -n $NGINX_PID ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

user=""
if [[ $(id -u) -eq 0 ]]; then user="user root;"; fi
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
$user
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WORK/body; proxy_temp_path $WORK/proxy; fastcgi_temp_path $WORK/fcgi;
  uwsgi_temp_path $WORK/uwsgi; scgi_temp_path $WORK/scgi;
  server { listen 127.0.0.1:8081; location / { return 200 "hello from backend a: \$request_uri\n"; } }
  server { listen 127.0.0.1:8082; location / { return 200 "hello from backend b: \$request_uri\n"; } }
}
CONF
nginx -c "$WORK/nginx.conf" -e "$WORK/error.log" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/8082) 2>/dev/null; then break; fi
  sleep 0.05
done

cat <<TEXT
The engine runs on http://127.0.0.1:8000/ in front of two demo backends (127.0.0.1:8081, :8082):
  curl http://127.0.0.1:8000/hello        alternates between backend a and backend b
  curl http://127.0.0.1:8000/b            backend b only
  curl http://127.0.0.1:8001/ping         ping; http://127.0.0.1:8001/metrics for Prometheus
Edit $HERE/dynamic.toml: the harness watches it and takes every saved change by itself.
Ctrl-C stops everything.
TEXT
"$HARNESS" "$HERE/static.toml" "$HERE/dynamic.toml"
