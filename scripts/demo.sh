#!/usr/bin/env bash
# Builds the library, installs it into an installation tree inside the build folder and shows what
# a program that loads the installed library sees.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
root=build/release/install-tree
rm -rf "$root"
cmake --install build/release --prefix "$root" >/dev/null

lib="$root/bin/kelvix/libzqvelmora_bridge.so"
echo "Installed: $lib"
echo
echo "Identity records, as read by a program that loads the library:"
build/release/bin/velmora_bridge_library_info "$lib"
echo
echo "Run-time search path and needed libraries:"
readelf -d "$lib" | grep -E '\((RPATH|RUNPATH|SONAME|NEEDED)\)'
