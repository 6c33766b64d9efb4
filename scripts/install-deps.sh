#!/usr/bin/env bash
# Installs the Debian packages that building KestrelFin needs.
# Safe to run again: packages already present are left alone.
# `install-deps.sh test` also installs what only the tests use (GoogleTest,
# Python, headless Chromium and its WebDriver); `install-deps.sh fuzz` the
# clang toolchain of scripts/fuzz.sh.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  nlohmann-json3-dev libfmt-dev
  libssl-dev libicu-dev zlib1g-dev libzstd-dev
  libsqlite3-dev libboost1.81-dev libcurl4-openssl-dev libarchive-dev
  libprotobuf-dev protobuf-compiler
  libtomlplusplus-dev
)
case "${1:-}" in
  "") ;;
  test)
    # The unit tests, the scripted checks and the dashboard page tests
    # (headless Chromium driven over WebDriver).
    packages+=(libgtest-dev libgmock-dev python3 chromium chromium-driver)
    ;;
  fuzz)
    # clang 16 is the first Debian clang that compiles libstdc++'s <expected>.
    packages+=(clang-16 libclang-rt-16-dev)
    ;;
  *)
    echo "install-deps.sh: unknown package set '$1' (expected test or fuzz)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
