#!/usr/bin/env bash
# Installs the Debian packages that building and testing KestrelFin needs.
# Safe to run again: packages already present are left alone.
# `install-deps.sh fuzz` also installs the clang toolchain of scripts/fuzz.sh.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libfmt-dev
  libssl-dev libicu-dev zlib1g-dev
  libsqlite3-dev libboost1.81-dev libcurl4-openssl-dev libarchive-dev
  libprotobuf-dev protobuf-compiler
  libtomlplusplus-dev
  python3
  # The dashboard page tests: headless Chromium driven over WebDriver.
  chromium chromium-driver
)
if [ "${1:-}" = "fuzz" ]; then
  # clang 16 is the first Debian clang that compiles libstdc++'s <expected>.
  packages+=(clang-16 libclang-rt-16-dev)
fi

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
