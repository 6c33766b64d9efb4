#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the unit tests.
# KF_ASAN_TESTS=ON (as CI sets it) also builds the chosen suites with the
# address and undefined-behaviour sanitizers and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKF_BUILD_TESTS=ON -DKF_BUILD_BENCH=ON \
  -DKF_ASAN_TESTS="${KF_ASAN_TESTS:-OFF}"
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
