#!/usr/bin/env bash
# The library's main job, end to end: builds it, installs it into an installation tree inside the
# build folder, shows what a loader of the installed library sees, and runs the example program,
# which starts a JVM with the example service and publishes, subscribes and unsubscribes through
# the bridge. The build's own output is shown only when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Runs the command with its output kept aside; when it fails, shows that output and stops.
quietly() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo.sh: failed: $*" >&2
    exit 1
  fi
}

quietly cmake --preset release
quietly cmake --build --preset release -j "$(nproc)" \
  --target velmora_bridge velmora_demo velmora_bridge_library_info
root=build/release/install-tree
rm -rf "$root"
# The library with its headers and package, the stand-in of the host's library that the host's
# installation would otherwise provide, and the example program.
quietly cmake --install build/release --prefix "$root"
quietly cmake --install build/release --prefix "$root" --component velmora_bridge_host_stand_in
quietly cmake --install build/release --prefix "$root" --component velmora_bridge_examples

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
