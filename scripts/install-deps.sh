#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need, and only those that
# are missing, then the Node.js packages of the browser tests (npm ci, from the committed lock
# file). Safe to run again. Needs root (or sudo) when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ binutils pkg-config
  # scripts/test.sh shares the compiles of its release trees through ccache.
  ccache
  clang libclang-rt-14-dev
  libboost-thread-dev libpoco-dev libtbb-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless
  # The .deb packages: their Depends from dpkg-shlibdeps (which CPack runs through file), and
  # their check with lintian.
  dpkg-dev file lintian
  # The API reference (the docs.api test and the packages' HTML).
  doxygen
  # The example web service runs on Debian's Jetty 9.4 (the extra package brings its WebSocket).
  libjetty9-java libjetty9-extra-java
  # The web demonstration's tests: Debian's browser and its driver, fonts for the page's
  # characters, and Python for the test's stalled socket.
  chromium chromium-driver fonts-noto-color-emoji fonts-wqy-microhei python3
)
# Node.js and npm drive the browser tests. An installed node (from any package) is kept as it is:
# Debian's npm package would conflict with a node that brings its own npm.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# The package lists may be empty or stale: if a package cannot be found or fetched, refresh the
# lists and try once more.
if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# The browser tests' client library, exactly as the lock file names it; installed again only when
# the lock file has changed since the last install. Never run by the tests themselves.
web=tests/web
if [ ! -f "$web/node_modules/.package-lock.json" ] ||
   [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  echo "install-deps: npm ci in $web"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
