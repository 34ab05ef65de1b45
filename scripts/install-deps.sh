#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need, and only those that
# are missing. Safe to run again. Needs root (or sudo) when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ binutils pkg-config
  clang libclang-rt-14-dev
  libboost-thread-dev libpoco-dev libtbb-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
# The package lists may be empty or stale: if a package cannot be found or fetched, refresh the
# lists and try once more.
if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
