#!/usr/bin/env bash
# Instructions per proxied keep-alive GET, a CPU figure that other load on the machine does not
# move: each proxy (ours: router, round robin, forwarder; nginx proxy_pass; haproxy) runs alone
# with one worker under callgrind in front of the same nginx backend serving 1 KiB; after a
# warm-up its counters are zeroed, REQUESTS requests on CONNS connections go through it (h2load
# in HTTP/1.1 mode), and its user-space instructions over them are divided by the requests.
# Kernel time (system calls) is not in the figure. Outside CI.
# MODE=h2c: the clients speak cleartext HTTP/2 (prior knowledge, STREAMS streams in flight on each
# connection) and each proxy forwards over HTTP/1.1.
# The engine harness (the whole engine: entry point chain, router, frontend and backend chains,
# balancer, forwarder) is measured the same way on one worker, as "harness".
# MODE=churn: every request on a connection of its own (ab's HTTP/1.0 requests, closed after the
# answer), so that the figure is the cost of a client connection's whole life: accept, set-up,
# one request, tear-down. The upstream connections stay pooled.
# Beside each figure, the upstream connections each proxy opened per request over the counted
# ones (the backend's accepted connections): a pool that holds fewer idle connections than the
# requests in flight closes and opens them, and that work is in the figure (MAX_IDLE_CONNS sizes
# ours, see stack.h).
# KEEP_PROFILES=DIR keeps each callgrind profile there. PRELOAD=LIBRARY runs ours and the harness
# with that library preloaded (another allocator, say).
# CACHE_SIM=1 also simulates the caches and the branch predictor (valgrind's cache and branch
# simulation, the same machine model as cachegrind's, here counted only over the measured
# requests): per request, first-level instruction and data misses, last-level misses and
# mispredicted conditional and indirect branches, for the proxies, then the TOP functions
# (default 10) of ours and of nginx by all those misses together. No hardware counters needed,
# so the load of the machine does not move the figures.
# Usage: bench/forward/instructions.sh [BUILD_DIR]   (needs nginx, haproxy, h2load, ab, valgrind)
set -euo pipefail
BUILD=${1:-build}
REQUESTS=${REQUESTS:-20000}
CONNS=${CONNS:-16}
MODE=${MODE:-h1}
STREAMS=${STREAMS:-32}
BACKEND_PORT=${BACKEND_PORT:-28190}
PROXY_PORT=${PROXY_PORT:-28191}
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/../lib.sh"
bench_need nginx haproxy h2load valgrind callgrind_control curl
[[ $MODE == churn ]] && bench_need ab
bench_build_targets "$BUILD" bench_forward_server engine_harness
BIN=${BIN:-"$BUILD/bench/forward/bench_forward_server"}
HARNESS=${HARNESS:-"$BUILD/test/harness/engine_harness"}
bench_init
SIM=()
[[ -n ${CACHE_SIM:-} ]] && SIM=(--cache-sim=yes --branch-sim=yes)

bench_backend_1k "$BACKEND_PORT"
bench_forward_peers_conf "$PROXY_PORT" "$BACKEND_PORT" "$([[ $MODE == h2c ]] && echo h2c)"
bench_start_nginx "${BACKEND_CPUS:-6,7}" "$BACKEND_PORT" "$WORK/backend.conf"

URL="http://127.0.0.1:$PROXY_PORT/1k.txt"
if [[ $MODE == h2c ]]; then
  export H2C=1  # ours serves cleartext HTTP/2 too
  load() { h2load -n "$1" -c "$CONNS" -m "$STREAMS" -t 1 "$URL" | awk '/^requests:/ {print $8}'; }
elif [[ $MODE == churn ]]; then
  load() {
    ab -q -n "$1" -c "$CONNS" "$URL" 2>/dev/null |
      awk '/^Complete requests:/ {c = $3} /^Failed requests:/ {f = $3} END {print c - f}'
  }
else
  load() { h2load --h1 -n "$1" -c "$CONNS" -t 1 "$URL" | awk '/^requests:/ {print $8}'; }
fi
load1() { h2load --h1 -n 1 -c 1 "$URL" | awk '/^status codes:/ {print $3 + 0}'; }
accepted() { curl -s "http://127.0.0.1:$BACKEND_PORT/status" | awk 'NR == 3 {print $1}'; }
measure() {  # name command... -> "name instructions_per_request requests dials_per_request"
  local name=$1 pid out ok a0 a1
  shift
  local -a pre=()
  [[ -n ${PRELOAD:-} && ($name == ours || $name == harness) ]] && pre=(env "LD_PRELOAD=$PRELOAD")
  "${pre[@]}" valgrind --tool=callgrind "${SIM[@]}" --compress-strings=no --compress-pos=no --callgrind-out-file="$WORK/$name.%p.out" "$@" 2>>"$WORK/$name.log" &
  pid=$!
  PIDS+=("$pid")
  for _ in $(seq 400); do
    (exec 3<>/dev/tcp/127.0.0.1/"$PROXY_PORT") 2>/dev/null && break
    sleep 0.05
  done
  # Until the proxy answers with the backend's file (the harness loads its routes after it
  # listens).
  for _ in $(seq 100); do
    [[ $(load1) == 1 ]] && break
    sleep 0.1
  done
  load 2000 >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  a0=$(accepted)
  ok=$(load "$REQUESTS")
  callgrind_control -d "$pid" >/dev/null 2>&1
  a1=$(accepted)
  out=$(ls -t "$WORK/$name.$pid.out".* 2>/dev/null | head -1)
  bench_stop_last
  [[ -n ${KEEP_PROFILES:-} ]] && cp "$out" "$KEEP_PROFILES/$name.callgrind"
  cp "$out" "$WORK/$name.profile"
  echo "$ok" >"$WORK/$name.requests"
  # (the status requests are accepted connections too: one each)
  awk -v n="$ok" -v name="$name" -v d=$((a1 - a0 - 1)) '/^summary:/ || /^totals:/ { t = $2 }
    END { printf "%s %.0f %d %.3f\n", name, t / n, n, d / n }' "$out"
}
# PROXIES picks which are measured (an A/B of one build needs only its own).
PROXIES=${PROXIES:-"ours nginx haproxy harness"}
for p in $PROXIES; do
  case $p in
    ours) measure ours "$BIN" "$PROXY_PORT" 1 "http://127.0.0.1:$BACKEND_PORT" ;;
    nginx) measure nginx nginx -c "$WORK/proxy.conf" -e "$WORK/proxy.conf.d/error.log" -g 'daemon off;' ;;
    haproxy) measure haproxy haproxy -f "$WORK/haproxy.cfg" ;;
    harness)
      [[ -x $HARNESS ]] &&
        measure harness "$HARNESS" --workers 1 "$WORK/harness/static.toml" "$WORK/harness/dynamic.toml"
      ;;
  esac
done >"$WORK/figures"
figure() { awk -v n="$1" '$1 == n { print $2 }' "$WORK/figures"; }
o=$(figure ours) n=$(figure nginx) h=$(figure haproxy) e=$(figure harness)
printf '%-30s %14s %10s %14s\n' "GET /1k.txt, $MODE, $CONNS conns" "instr/request" "requests" \
  "upstream/req"
awk '{ printf "%-30s %14s %10s %14s\n", $1, $2, $3, $4 }' "$WORK/figures"
if [[ -n $o && -n $n ]]; then
  printf '%-30s %14s\n' "ours/nginx" "$(bench_ratio "$o" "$n")"
fi
if [[ -n $o && -n $h ]]; then
  printf '%-30s %14s\n' "ours/haproxy" "$(bench_ratio "$o" "$h")"
fi
if [[ -n $e && -n $n ]]; then
  printf '%-30s %14s\n' "harness/nginx" "$(bench_ratio "$e" "$n")"
fi

[[ -n ${CACHE_SIM:-} ]] || exit 0
# Misses per request: the profile's totals over the requests.
EVENTS="Ir I1mr ILmr Dr D1mr DLmr Dw D1mw DLmw Bc Bcm Bi Bim"
echo
printf '%-10s' "per req"
for e in $EVENTS; do printf ' %8s' "$e"; done
printf '\n'
for name in ours harness nginx haproxy; do
  [[ -s $WORK/$name.profile ]] || continue
  awk -v n="$(cat "$WORK/$name.requests")" -v name="$name" -v want="$EVENTS" '
    /^events:/ { for (i = 2; i <= NF; i++) col[$i] = i - 1 }
    /^summary:/ || /^totals:/ { for (i = 2; i <= NF; i++) t[i - 1] = $i }
    END { printf "%-10s", name; k = split(want, w, " ")
          for (j = 1; j <= k; j++) printf " %8.1f", t[col[w[j]]] / n; printf "\n" }' "$WORK/$name.profile"
done
echo "(I1mr/D1mr/D1mw: first-level misses; ILmr/DLmr/DLmw: last-level; Bcm/Bim: mispredicted"
echo " conditional/indirect branches; Ir instructions, Dr/Dw data reads/writes, Bc/Bi branches)"
# The functions with the most misses, their own (exclusive) counts per request.
top() {  # name
  local n
  n=$(cat "$WORK/$1.requests")
  callgrind_annotate --inclusive=no --threshold=100 --show=Ir,I1mr,D1mr,D1mw,DLmr,DLmw,Bcm,Bim \
    "$WORK/$1.profile" 2>/dev/null | awk -v n="$n" -v top="${TOP:-10}" -v name="$1" '
    function num(s) { gsub(/,/, "", s); return s + 0 }
    # rows: 8 counts (each followed by its percentage in parentheses), then file:function
    /PROGRAM TOTALS/ { line = $0; gsub(/\([^)]*\)/, "", line); split(line, f, " "); total = num(f[1]) }
    /^ *[0-9,]+ / && $0 ~ /:/ {
      line = $0; gsub(/\([^)]*\)/, "", line); k = split(line, f, " ")
      # (the thread entries and the event loop are shown with what they call: not a function
      # of their own that costs this much)
      if (k < 9 || num(f[1]) > total * 0.3) next
      fn = f[9]; for (i = 10; i <= k; i++) fn = fn " " f[i]
      sub(/^[^:]*:/, "", fn); sub(/ \[.*$/, "", fn)
      r++; for (i = 1; i <= 8; i++) v[r, i] = num(f[i]); fname[r] = fn
      miss[r] = v[r, 2] + v[r, 3] + v[r, 4] + v[r, 7] + v[r, 8]
    }
    END {
      for (i = 1; i <= r; i++) order[i] = i
      for (i = 1; i <= r; i++) for (j = i + 1; j <= r; j++)
        if (miss[order[j]] > miss[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      printf "\n%s: top %d functions by misses per request (I1 + D1 + mispredicts)\n", name, top
      printf "%8s %6s %6s %6s %6s %6s %6s  %s\n", "Ir", "I1mr", "D1mr", "D1mw", "LLm", "Bcm", "Bim", "function"
      for (i = 1; i <= top && i <= r; i++) { o = order[i]
        printf "%8.1f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f  %s\n", v[o,1]/n, v[o,2]/n, v[o,3]/n,
          v[o,4]/n, (v[o,5]+v[o,6])/n, v[o,7]/n, v[o,8]/n, substr(fname[o], 1, 90) }
    }'
}
for name in harness ours nginx; do
  [[ -s $WORK/$name.profile ]] && top "$name"
done
