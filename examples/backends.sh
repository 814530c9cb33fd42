# shellcheck shell=bash
# The two demo backends of the examples, sourced by run.sh and cluster.sh: Debian's nginx with a
# configuration of its own in DIR, answering on 127.0.0.1:8081 ("backend a") and :8082
# ("backend b"). Sets NGINX_PID; the caller stops it.

start_demo_backends() {  # dir
  local dir=$1 user=""
  command -v nginx >/dev/null ||
    { echo "nginx is missing: install the package nginx (scripts/install-deps.sh)"; exit 1; }
  if [[ $(id -u) -eq 0 ]]; then user="user root;"; fi
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
$user
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:8081; location / { return 200 "hello from backend a: \$request_uri\n"; } }
  server { listen 127.0.0.1:8082; location / { return 200 "hello from backend b: \$request_uri\n"; } }
}
CONF
  nginx -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' &
  # shellcheck disable=SC2034 # the sourcing script stops it
  NGINX_PID=$!
  local _
  for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/8082) 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "the demo backends did not start: $(tail -3 "$dir/error.log" 2>/dev/null)"
  exit 1
}
