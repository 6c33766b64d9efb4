#!/usr/bin/env bash
# Installs what building needs and builds the kestrelfin executable (the
# tests are left to scripts/test.sh, which also builds the benches with
# KF_BUILD_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKF_BUILD_TESTS=OFF -DKF_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)" --target kestrelfin
