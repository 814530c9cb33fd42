#!/usr/bin/env bash
# The release build of the engine (the `release` preset): profile-guided optimisation trained by
# a benchmark load. Three steps in one build directory (the profile counts are found by the
# objects' paths, so both builds must be made in the same place):
#   1. configure with QV_PGO=generate and build the engine harness instrumented;
#   2. run it under the training load (bench/forward/train.sh: keep-alive GETs, connection churn,
#      cleartext HTTP/2, large answers and uploads through the whole engine), which writes the
#      counts when the harness exits;
#   3. configure with QV_PGO=use and build TARGETS (default: quorvessa and the engine harness)
#      with those counts.
# Usage: scripts/release-build.sh [BUILD_DIR] (default build-release; JOBS, default 3, jobs;
# TARGETS the targets of step 3). Needs what the benchmarks need (nginx, wrk, h2load, curl).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
JOBS=${JOBS:-3}
TARGETS=${TARGETS:-"quorvessa engine_harness"}
cmake --preset release -B "$BUILD" -DQV_PGO=generate
rm -rf "$BUILD/pgo"
cmake --build "$BUILD" -j "$JOBS" --target engine_harness
bench/forward/train.sh "$BUILD"
cmake --preset release -B "$BUILD" -DQV_PGO=use
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $TARGETS
echo "release build in $BUILD (profile: $BUILD/pgo)"
