#!/usr/bin/env bash
# The library's main job, end to end: builds it, installs it into an installation tree inside the
# build folder, shows what a loader of the installed library sees, and runs the example program,
# which starts a JVM with the example service and publishes, subscribes and unsubscribes through
# the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target velmora_bridge velmora_demo velmora_bridge_library_info >/dev/null
root=build/release/install-tree
rm -rf "$root"
cmake --install build/release --prefix "$root" >/dev/null
cmake --install build/release --prefix "$root" --component examples >/dev/null

lib="$root/bin/kelvix/libzqvelmora_bridge.so"
echo "Installed: $lib"
echo
echo "Identity records, as read by a program that loads the installed library:"
build/release/bin/velmora_bridge_library_info "$lib"
echo
echo "Run-time search path and needed libraries:"
readelf -d "$lib" | grep -E '\((RPATH|RUNPATH|SONAME|NEEDED)\)'
echo
echo "The example program (examples/velmora_demo.cpp), installed beside the library:"
"$root/bin/kelvix/velmora_demo" "$root/examples/velmora_bridge_example.jar"
