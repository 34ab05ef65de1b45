#!/usr/bin/env bash
# The library's main job, end to end: builds it, installs it into an installation tree inside the
# build folder, shows what a loader of the installed library sees, and runs the example program,
# which starts a JVM with the example service and publishes, subscribes and unsubscribes through
# the bridge. Each step shows its progress as it goes (on a terminal one line that it updates, the
# build tool's status among them; elsewhere the build tool's status lines), and the whole output of
# a step that fails.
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

# What the quick start builds and installs into build/release/install-tree: every file that the
# install rules take (velmora_bridge_installable), so that cmake --install and cpack work in the
# tree it leaves as after a whole build, and the program that reads the identity records; the
# library with its debug file, headers and package, the delivery library (which the web demo
# registers its native method with), the test kit, the publisher, the stand-in of the host's library that the
# host's installation would otherwise provide, and the example programs. The test
# velmora_bridge_quick_start_tree makes the same tree from these two lists and packages it.
build_targets=(velmora_bridge_installable velmora_bridge_library_info)
install_components=(velmora_bridge_runtime velmora_bridge_debug_info velmora_bridge_development velmora_bridge_delivery velmora_bridge_testing velmora_bridge_publisher velmora_bridge_host_stand_in velmora_bridge_examples)

scripts/install-deps.sh

log=$(mktemp)
trap 'rm -f "$log" "$log.status"' EXIT
# On a terminal a step's progress is one line, rewritten in place and cut to the terminal's width:
# CMake's messages while it configures, the build tool's status ("[12/40] Building CXX object ...")
# while it builds. Elsewhere only the build tool's status lines are shown, one per line, so that a
# log gets no carriage returns.
if [ -t 1 ]; then
  width=$(tput cols 2>/dev/null || echo 80)
  [ "$width" -gt 20 ] 2>/dev/null || width=80
  progress() { printf '\r\033[K%s' "${1:0:$((width - 1))}"; }
  finished() { printf '\r\033[K%s\n' "$1"; }
else
  progress() { [[ $1 =~ :\ \[[0-9]+/[0-9]+\]\  ]] && echo "$1" || true; }
  finished() { echo "$1"; }
fi
# Runs the step (a name, then the command) with its output kept aside and its progress shown; when
# it fails, shows all of its output and stops. The command runs in the foreground, so that Ctrl-C
# stops it with the script.
step() {
  local name=$1 line status
  shift
  progress "demo.sh: $name"
  { status=0; "$@" 2>&1 || status=$?; echo "$status" >"$log.status"; } | tee "$log" |
  while IFS= read -r line; do
    case $line in
      '['[0-9]*/[0-9]*'] '* | '-- '*) progress "demo.sh: $name: $line" ;;
    esac
  done
  status=$(cat "$log.status")
  if [ "$status" -ne 0 ]; then
    finished "demo.sh: $name: failed"
    cat "$log" >&2
    echo "demo.sh: failed ($status): $*" >&2
    exit 1
  fi
  finished "demo.sh: $name: done"
}

step "configuring" cmake --preset release
step "building" cmake --build --preset release -j "$(nproc)" --target "${build_targets[@]}"
root=build/release/install-tree
rm -rf "$root"
for component in "${install_components[@]}"; do
  step "installing $component" cmake --install build/release --prefix "$root" --component "$component"
done
echo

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
