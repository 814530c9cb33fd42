#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need. Idempotent: when
# every package is already present it does nothing and needs no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang lld clang-format
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev openssl
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libfmt-dev libre2-dev libpugixml-dev
  libraft-dev libuv1-dev libzookeeper-mt-dev libarchive-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcrypt-dev
  # The io_uring build of the workers (-DQV_IO_URING=ON).
  liburing-dev
  curl nghttp2-client python3
  # Coverage-guided fuzzing (-DQV_FUZZ=ON): a clang that builds against libstdc++ 12, and its
  # libFuzzer and sanitizer runtimes.
  clang-19 libclang-rt-19-dev
  # setpriv, to run a client as another user; taskset, to pin benchmark peers; pgrep, to find a
  # peer's worker processes.
  util-linux procps
  # zip, to build the Docker Enterprise client bundles of the bundle tests.
  zip
  # An independent Signature Version 4 signer that the AWS signer test compares against.
  python3-botocore
  # ip, to give the address tests and the partition tests network namespaces of their own.
  iproute2
  # nft, to cut a node of the partition tests off from the others.
  nftables
  # Peers that tests and benchmarks start themselves, on loopback, with their own data folders.
  nginx haproxy wrk apache2-utils
  etcd-server etcd-client zookeeper default-jre-headless prometheus
  # An ACME test CA and an authoritative name server that takes signed dynamic updates.
  pebble bind9 bind9-utils
  # The archive tests list the backup archives they write with these.
  tar unzip
  libopentracing-dev
  # CPU load for checking that timing-sensitive tests wait for conditions, not times.
  stress-ng
  # perf, which the system-call benchmark counts with; valgrind, whose callgrind counts the
  # instructions and simulated cache and branch misses per request (bench/forward).
  linux-perf valgrind
  # The Go library's own reader and writer of BoltDB files, built by the tests of ours offline.
  golang-go golang-github-coreos-bbolt-dev
  # The dashboard's fonts, embedded at build time, and the browser its test drives headless.
  fonts-open-sans chromium
  # A profile reader (go tool pprof) that the profile routes' test reads their output with.
  golang-go
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Server packages (nginx, haproxy, etcd, prometheus, bind9) start a system service when installed;
# the tests start their own instances, so no service may start. A policy-rc.d that refuses every start
# does that for the length of the install, unless the machine already has one.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [ -n "$own_policy" ]; then $sudo rm -f "$policy"; fi; }
trap cleanup EXIT
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Keep them from starting at the next boot too, where the init system allows it.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  for unit in nginx haproxy etcd prometheus prometheus-node-exporter zookeeper named; do
    $sudo systemctl disable --now "$unit" >/dev/null 2>&1 || true
  done
fi
