#!/usr/bin/env bash
# The library's main job, end to end: builds it, installs it into an installation tree inside the
# build folder, shows what a loader of the installed library sees, and runs the example program,
# which starts a JVM with the example service and publishes, subscribes and unsubscribes through
# the bridge. The build's own output is shown only when a step fails.
#
# With --web [--port N] it runs the live web demonstration instead: the native web demo with the
# example web service, installed the same way, serving its page on http://127.0.0.1:N/ (8080 by
# default; 0 picks a free port) until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

web=false
port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    --web) web=true ;;
    --port)
      [ $# -ge 2 ] || { echo "demo.sh: --port needs a number" >&2; exit 2; }
      port=$2
      shift ;;
    *) echo "usage: scripts/demo.sh [--web [--port N]]" >&2; exit 2 ;;
  esac
  shift
done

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
  --target velmora_bridge velmora_demo velmora_web_demo velmora_bridge_library_info
root=build/release/install-tree
rm -rf "$root"
# The library with its headers and package, the stand-in of the host's library that the host's
# installation would otherwise provide, and the example program.
quietly cmake --install build/release --prefix "$root"
quietly cmake --install build/release --prefix "$root" --component velmora_bridge_host_stand_in
quietly cmake --install build/release --prefix "$root" --component velmora_bridge_examples

if $web; then
  echo "The live web demo (examples/web/), installed beside the library:"
  exec "$root/bin/kelvix/velmora_web_demo" --port "$port" \
    --class-path "$root/examples/velmora_web_service.jar"
fi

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
echo
echo "To see the whole road in a browser: scripts/demo.sh --web [--port N]"
