#!/usr/bin/env bash
# Builds the stage-pool tests with the thread sanitizer and runs them, among
# them the concurrent analysis of a 2,000-step trace against the sequential
# one. Exits non-zero on a failure or a sanitizer report. ctest runs it as
# "stage_pool_tsan" (build folder inside the main one); by hand it builds in
# build-tsan/. Optimised lightly and without debug information: the sanitized
# core library then compiles in about two minutes on two cores.
# Usage: scripts/tsan_stages.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsan}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
  -DKF_BUILD_BENCH=OFF -DKF_TSAN_TEST=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$dir" -j "${KF_JOBS:-2}" --target kf_stage_pool_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  "$dir/tests/kf_stage_pool_tests"
