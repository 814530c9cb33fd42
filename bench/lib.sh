# shellcheck shell=bash
# Shell helpers shared by the benchmark scripts (source it; it sets nothing off by itself).
# bench_init makes $WORK and the exit trap that stops every server started through bench_start.

bench_need() {  # tool... ; the apt line goes to the message
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "missing $tool (scripts/install-deps.sh installs every tool the benchmarks use)"
      exit 1
    }
  done
}

# Builds the benchmark's targets, unless BENCH_NO_BUILD is set (binaries given in BIN and the
# like, a tree being edited meanwhile).
bench_build_targets() {  # build_dir target...
  [[ -n ${BENCH_NO_BUILD:-} ]] && return 0
  local dir=$1
  shift
  cmake --build "$dir" --target "$@" >/dev/null
}

bench_init() {
  WORK=$(mktemp -d)
  PIDS=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# An nginx configuration: no access log, keep-alive without a request limit, temp files in a
# directory of their own. BODY goes into the http block.
bench_nginx_conf() {  # file workers body
  local dir="$1.d"
  mkdir -p "$dir"
  cat >"$1" <<CONF
worker_processes $2;
user root;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
$3
}
CONF
}

# A haproxy configuration in front of one backend: keep-alive both ways, X-Forwarded-For, the
# backend's connections reused always.
bench_haproxy_conf() {  # file threads port backend_port
  cat >"$1" <<CONF
global
  nbthread $2
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  option http-keep-alive
  option forwardfor
frontend fe
  bind 127.0.0.1:$3
  default_backend be
backend be
  http-reuse always
  server s1 127.0.0.1:$4
CONF
}

# The backend of the forwarding benchmarks: nginx serving $WORK/www/1k.txt (1 KiB) on PORT with
# two workers, its configuration in $WORK/backend.conf (started by the caller).
bench_backend_1k() {  # port
  mkdir -p "$WORK/www"
  head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/www/1k.txt"
  bench_nginx_conf "$WORK/backend.conf" 2 "
  open_file_cache max=100;
  server { listen 127.0.0.1:$1 backlog=4096; root $WORK/www; location = /status { stub_status; } }"
}

# The one-worker peers of the forwarding benchmarks in front of that backend, on PROXY_PORT:
# nginx ($WORK/proxy.conf, upstream keep-alive, no master process), haproxy ($WORK/haproxy.cfg)
# and the engine harness ($WORK/harness/); with "h2c", nginx and haproxy take cleartext HTTP/2.
bench_forward_peers_conf() {  # proxy_port backend_port [h2c]
  bench_nginx_conf "$WORK/proxy.conf" 1 "
  upstream backend { server 127.0.0.1:$2; keepalive 256; }
  server { listen 127.0.0.1:$1 backlog=4096 $([[ ${3:-} == h2c ]] && echo http2);
    location / { proxy_pass http://backend; proxy_http_version 1.1;
                 proxy_set_header Connection \"\"; proxy_set_header Host \$host;
                 proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; } }"
  sed -i '1i master_process off;' "$WORK/proxy.conf"
  bench_haproxy_conf "$WORK/haproxy.cfg" 1 "$1" "$2"
  [[ ${3:-} == h2c ]] && sed -i "s/bind 127.0.0.1:$1\$/& proto h2/" "$WORK/haproxy.cfg"
  mkdir -p "$WORK/harness"
  bench_harness_conf "$WORK/harness" "$1" "$2"
}

# The engine harness's two files in DIR for one origin: static.toml (an entry point on
# OURS_PORT, 256 idle upstream connections kept as the peers keep them; EXTRA lines before it)
# and dynamic.toml (every path to the origin, Host passed on).
bench_harness_conf() {  # dir ours_port origin_port [extra]
  cat >"$1/static.toml" <<CONF
logLevel = "ERROR"
defaultEntryPoints = ["http"]
maxIdleConnsPerHost = 256
${4:-}
[entryPoints.http]
address = "127.0.0.1:$2"
CONF
  cat >"$1/dynamic.toml" <<CONF
[backends.origin.servers.s1]
url = "http://127.0.0.1:$3"
[frontends.origin]
backend = "origin"
passHostHeader = true
  [frontends.origin.routes.all]
  rule = "PathPrefix:/"
CONF
}


# Starts a server pinned to CPUS and waits until PORT accepts connections.
bench_start() {  # cpus port command...
  local cpus=$1 port=$2
  shift 2
  taskset -c "$cpus" "$@" &
  PIDS+=($!)
  local _
  for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "no listener on $port: $*"
  exit 1
}
bench_start_nginx() {  # cpus port conf
  bench_start "$1" "$2" nginx -c "$3" -e "$3.d/error.log" -g 'daemon off;'
}
bench_stop_last() {
  local p=${PIDS[-1]}
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset 'PIDS[-1]'
}

bench_us() {  # wrk latency ("812.00us", "1.23ms", "2.00s") -> microseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /us$/) n *= 1;
                         else if (v ~ /s$/) n *= 1000000; printf "%.0f", n }'
}
bench_median() {  # numbers... -> the median (the lower middle one of an even count)
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Runs wrk against URL after a 2 s warm-up, ROUNDS times (default 3), pinned to LOAD_CPUS, and
# prints the medians of the rounds: "rps p50_us p99_us", then the non-2xx answers and socket
# errors summed over all rounds, then the requests of all runs (warm-up included). A header line
# to send goes in WRK_HEADER ("Connection: close"), a wrk Lua script in WRK_SCRIPT. Every wrk
# output is appended to $WORK/wrk.txt.
bench_wrk() {  # url
  local threads=${LOAD_THREADS:-4} conns=${CONNS:-64} rounds=${ROUNDS:-3}
  local -a extra=()
  if [[ -n ${WRK_HEADER:-} ]]; then extra=(-H "$WRK_HEADER"); fi
  if [[ -n ${WRK_SCRIPT:-} ]]; then extra+=(-s "$WRK_SCRIPT"); fi
  local rps=() p50=() p99=() bad=0 errs=0 out _ total
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$conns" -d2s "${extra[@]}" "$1")
  total=$(echo "$out" | awk '/requests in/ {print $1}')
  for _ in $(seq "$rounds"); do
    out=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION:-10s}" --latency \
      "${extra[@]}" "$1")
    echo "$out" >>"$WORK/wrk.txt"
    total=$((total + $(echo "$out" | awk '/requests in/ {print $1}')))
    rps+=("$(echo "$out" | awk '/^Requests\/sec/ {print $2}')")
    p50+=("$(bench_us "$(echo "$out" | awk '$1=="50%" {print $2}')")")
    p99+=("$(bench_us "$(echo "$out" | awk '$1=="99%" {print $2}')")")
    bad=$((bad + $(echo "$out" | awk '/Non-2xx/ {n = $NF} END {print n + 0}')))
    errs=$((errs + $(echo "$out" | awk -F'[ ,]+' '/Socket errors/ {
      for (i = 1; i < NF; i++) if ($i ~ /^(connect|read|write|timeout)$/) n += $(i + 1) } END {print n + 0}')))
  done
  echo "$(bench_median "${rps[@]}") $(bench_median "${p50[@]}") $(bench_median "${p99[@]}") $bad $errs $total"
}

# Sums an awk program's figure over a process and its child processes (nginx's workers).
bench_proc_sum() {  # pid file program
  local p t=0
  for p in "$1" $(pgrep -P "$1"); do
    t=$((t + $(awk "$3" "/proc/$p/$2")))
  done
  echo "$t"
}
# User CPU time in clock ticks.
bench_utime() { bench_proc_sum "$1" stat '{print $14}'; }
# User and system CPU time in clock ticks: "user system".
bench_cpu_ticks() { echo "$(bench_proc_sum "$1" stat '{print $14}') $(bench_proc_sum "$1" stat '{print $15}')"; }
# CPU per unit between two readings of bench_cpu_ticks: "user_us system_us total_us".
bench_cpu_per() {  # "user0 sys0" "user1 sys1" units
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    if (n <= 0) { print "- - -"; exit }
    u = (y[1] - x[1]) * 1e6 / hz / n; s = (y[2] - x[2]) * 1e6 / hz / n
    printf "%.1f %.1f %.1f\n", u, s, u + s }'
}
# Resident memory in KiB.
bench_rss_kib() { bench_proc_sum "$1" status '/^VmRSS:/ {print $2}'; }
# Bytes of resident memory per idle keep-alive connection of the server PID: CONNS connections
# of the idle client, each answered once and then left idle; the server's resident memory
# difference over them (the kernel's socket buffers are not in it). Prints "-" when the client
# fails.
bench_idle_bytes() {  # pid client port conns [tls|h2c|"slow PATH"]
  local pid=$1 client=$2 port=$3 conns=$4 before after line
  local -a mode
  read -ra mode <<<"${5:-}"
  # One connection first, so that the per-worker pools and caches exist before the baseline.
  echo | taskset -c "$LOAD_CPUS" "$client" "$port" 1 "${mode[@]}" >/dev/null
  sleep 0.5
  before=$(bench_rss_kib "$pid")
  coproc IDLE_CL { taskset -c "$LOAD_CPUS" "$client" "$port" "$conns" "${mode[@]}"; }
  read -r line <&"${IDLE_CL[0]}" || line=""
  if [[ $line != ready ]]; then
    wait "$IDLE_CL_PID" 2>/dev/null || true
    echo "-"
    return
  fi
  sleep 1
  after=$(bench_rss_kib "$pid")
  # Closing the client's input lets it go.
  # shellcheck disable=SC1083,SC2093
  exec {IDLE_CL[1]}>&-
  wait "$IDLE_CL_PID" 2>/dev/null || true
  awk -v a="$after" -v b="$before" -v n="$conns" 'BEGIN { printf "%.0f", (a - b) * 1024 / n }'
}
bench_us_per_req() {  # ticks requests -> microseconds of user CPU per request
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n == 0) print "-"; else printf "%.1f", t / hz * 1e6 / n }'
}

bench_ratio() {  # a b -> a/b with two decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'
}
