#!/usr/bin/env bash
# Builds every configuration named in CMakePresets.json that CI runs and runs the whole CTest suite
# in each. Then, in release builds only, the ways a host's build takes the library:
#   generators    fresh trees with Unix Makefiles (configured without a build type, which must give
#                 Release) and with Ninja Multi-Config, each built with parallel jobs and tested:
#                 in the Makefiles tree the tests that run builds of their own with its generator
#                 (label build: the consumers, the packages, the library alone, the configure
#                 checks), in the Multi-Config tree, whose programs lie in folders per
#                 configuration, every test but the web demonstration's; neither runs the parent
#                 projects, which name generators of their own, nor the quick start's tree, a
#                 fresh tree of the release preset;
#   jdks          the JVM tests (and the fault tests, whose test double follows the JNI function
#                 table of the JDK's jni.h, and the web demonstration's tests) once more for every
#                 JDK in /usr/lib/jvm besides Debian's OpenJDK 17, one build each;
#   reproducible  the library file and its debug file from two build folders with the same
#                 SOURCE_DATE_EPOCH must be the same bytes;
#   demo          scripts/demo.sh must run the example program, and cpack and cmake --install must
#                 work in the tree it leaves; on a copy of the tree with a broken source it must
#                 show the build's progress and the error.
# VELMORA_BRIDGE_PRESETS and VELMORA_BRIDGE_CHECKS choose a subset (docs/building.md, "Quick test
# subset"). The web demonstration's tests wait out the service's deadlines, so in each tree they run
# in slots of their own beside its other tests. Where ccache is installed, the release trees
# share their compiles through it. Ends with a table: per configuration the tests passed and failed and the wall time, and
# the whole run's time. Exits non-zero if any build, test or check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
presets=(${VELMORA_BRIDGE_PRESETS-release asan tsan fuzz})
checks=(${VELMORA_BRIDGE_CHECKS-generators jdks reproducible demo})
reference_jdk=/usr/lib/jvm/java-17-openjdk-amd64
failed=()

# The summary table: one row per configuration (a preset, a tree of a check, or a check without
# tests), with the tests that passed and failed in it, its wall time and its result.
table=()
row_name=""
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
finish_row() {
  [ -n "$row_name" ] || return 0
  local passed=- failed_tests=-
  if [ "$row_counted" = yes ]; then
    passed=$row_passed
    failed_tests=$row_failed
  fi
  table+=("$(printf '%-34s %7s %7s %9s  %s' "$row_name" "$passed" "$failed_tests" \
    "$(minutes $((SECONDS - row_start)))" "$row_status")")
  row_name=""
}
# A check that has trees of its own begins a row for each; the row of the check's name then only
# held the place and is dropped.
begin_row() {
  [ "${row_placeholder-}" = yes ] || finish_row
  row_name=$1 row_start=$SECONDS row_passed=0 row_failed=0 row_counted=no row_status=ok
  row_placeholder=no
}
# Adds the counts of passed and failed tests in a ctest log to the row, and marks the row failed
# when ctest's exit status (the second argument) is not zero.
count_log() {
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    row_failed=$((row_failed + BASH_REMATCH[1]))
    row_passed=$((row_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    row_counted=yes
  fi
  [ "$2" -eq 0 ] || row_status=FAILED
  return "$2"
}

# Runs ctest with the arguments and adds its counts of passed and failed tests to the row.
counted_ctest() {
  local log status=0
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || status=$?
  count_log "$log" $status || true
  rm -f "$log"
  return $status
}

# Runs the tests of a built tree (the first argument): the web demonstration's tests in slots of
# their own (as many as there are processors, and at least the second argument), beside the others
# (all, or those that the remaining arguments choose) in as many slots as there are processors.
# The web tests spend most of their time waiting out the service's deadlines (a body's 30 s, a
# silent socket's 20 s, the idle timeouts), so in the same slots they would leave the processors
# idle for minutes on a machine with few. They are the tests of the tree's tests/web folder, where
# CTest keeps their logs apart; their output follows once both runs are done.
tests_with_web_beside() {
  local dir=$1 least_web_slots=$2 web_log web_pid="" web_status=0 status=0
  shift 2
  web_log=$(mktemp)
  if grep -qs '^add_test' "$dir/tests/web/CTestTestfile.cmake"; then
    ctest --test-dir "$dir/tests/web" -j $((jobs > least_web_slots ? jobs : least_web_slots)) \
      --output-on-failure --timeout 900 --no-tests=error >"$web_log" 2>&1 &
    web_pid=$!
  fi
  counted_ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 --no-tests=error \
    -LE web "$@" || status=$?
  if [ -n "$web_pid" ]; then
    wait "$web_pid" || web_status=$?
    echo "--- the web demonstration's tests in $dir ---"
    cat "$web_log"
    count_log "$web_log" $web_status || status=1
  fi
  rm -f "$web_log"
  return $status
}

# ccache, where it is installed, shares the compiles of the release trees (the release preset's,
# the generators' and the JDKs'), which compile most units from the same inputs. Its cache is
# build/ccache. It hashes neither the working folder nor the -ffile-prefix-map options, which name
# each tree but map it to the same name, so that the objects are the same bytes anyway; paths stay
# absolute, so that the per-folder compiles of Unix Makefiles find Ninja's results. The sanitizer
# presets and the reproducible check's trees do not use it.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  unset CCACHE_BASEDIR
  export CCACHE_DIR=$PWD/build/ccache CCACHE_NOHASHDIR=1 CCACHE_IGNOREOPTIONS='-ffile-prefix-map=*'
  export CCACHE_MAXSIZE=2G
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  begin_row "preset $preset"
  preset_launcher=()
  [ "$preset" = release ] && preset_launcher=("${launcher[@]}")
  cmake --preset "$preset" "${preset_launcher[@]}" >/dev/null
  # The release preset's tests run in build/release with the settings of its test preset (an
  # output on failure, the timeout, no tests an error), which tests_with_web_beside gives.
  preset_tests=(counted_ctest --preset "$preset" -j "$jobs")
  # Beside the release tree's several minutes of other tests, two web slots at least.
  [ "$preset" = release ] && preset_tests=(tests_with_web_beside build/release 2)
  if ! cmake --build --preset "$preset" -j "$jobs" || ! "${preset_tests[@]}"; then
    failed+=("$preset")
    row_status=FAILED
  fi
done

# A fresh release tree in build/ci-<name>, configured with the remaining arguments.
fresh_tree() {
  local dir=build/ci-$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" "${launcher[@]}" "$@" >/dev/null
}

# The tests whose outcome does not depend on the generator of the tree they are registered in: the
# web demonstration's (they run in the release preset's tree and the JDKs'), the parent projects,
# each a fresh build of the source tree with the generator it names, and the quick start's tree,
# a fresh tree of the release preset. The Makefiles tree compiles every unit from the same inputs
# as the release preset's (ccache finds them), so of the rest it runs those that build with its
# generator.
not_generator=(-LE web -E '^(velmora_bridge_parent_|velmora_bridge_quick_start_tree$)')

check_generators() {
  # Unix Makefiles without a build type. The demonstration alone first: on a fresh tree it needs
  # the library built before it.
  begin_row "generators: Unix Makefiles"
  fresh_tree makefiles -G "Unix Makefiles" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON || return 1
  local dir=build/ci-makefiles
  if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$dir/CMakeCache.txt" ||
     ! grep -q -- '-O3 -DNDEBUG.*src/JSONObject.cpp' "$dir/compile_commands.json"; then
    echo "test.sh: a configure without a build type does not build Release" >&2
    return 1
  fi
  cmake --build "$dir" -j "$jobs" --target velmora_demo || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  counted_ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 -L '^build$' \
    "${not_generator[@]}" || return 1

  begin_row "generators: Ninja Multi-Config"
  fresh_tree multi-config -G "Ninja Multi-Config" || return 1
  dir=build/ci-multi-config
  cmake --build "$dir" --config Release -j "$jobs" || return 1
  counted_ctest --test-dir "$dir" -C Release -j "$jobs" --output-on-failure --timeout 900 \
    "${not_generator[@]}" || return 1
}

check_jdks() {
  local reference others=() jdk real ran=("$reference_jdk")
  reference=$(realpath "$reference_jdk")
  for jdk in /usr/lib/jvm/*/; do
    jdk=${jdk%/}
    real=$(realpath "$jdk")
    [ -x "$jdk/bin/javac" ] && [ -f "$jdk/include/jni.h" ] || continue
    [ "$real" = "$reference" ] && continue
    case " ${others[*]-} " in *" $real "*) continue ;; esac
    others+=("$real")
  done
  if [ ${#others[@]} -eq 0 ]; then
    echo "test.sh: no JDK besides $reference_jdk is installed; the JVM tests ran on it alone"
    return 0
  fi
  local status=0 name dir
  for jdk in "${others[@]}"; do
    name=$(basename "$jdk")
    dir=build/ci-jdk-$name
    echo "--- JVM tests on $jdk ---"
    begin_row "jdks: $name"
    # Beside the JVM and fault tests alone, about a minute's work, four web slots at least.
    if JAVA_HOME="$jdk" fresh_tree "jdk-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DVELMORA_BRIDGE_BUILD_BENCHMARKS=OFF &&
       grep -q "^JAVA_INCLUDE_PATH:PATH=$jdk/include\$" "$dir/CMakeCache.txt" &&
       cmake --build "$dir" -j "$jobs" &&
       tests_with_web_beside "$dir" 4 -L '^(jvm|fault)$'; then
      ran+=("$jdk")
    else
      echo "test.sh: the JVM tests failed on $jdk" >&2
      row_status=FAILED
      status=1
    fi
  done
  echo "test.sh: JVM tests ran on: ${ran[*]} (on the first in the presets)"
  return $status
}

check_reproducible() {
  # Two folders that differ in name and depth; the library target alone.
  local epoch other status=0 file
  epoch=$(git log -1 --format=%ct 2>/dev/null || echo 1767225600)
  other=$(mktemp -d)
  local dirs=(build/ci-reproducible "$other/elsewhere/reproducible")
  for dir in "${dirs[@]}"; do
    rm -rf "$dir"
    SOURCE_DATE_EPOCH=$epoch cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELMORA_BRIDGE_BUILD_TESTS=OFF -DVELMORA_BRIDGE_BUILD_BENCHMARKS=OFF \
      -DVELMORA_BRIDGE_BUILD_EXAMPLES=OFF >/dev/null &&
      SOURCE_DATE_EPOCH=$epoch cmake --build "$dir" -j "$jobs" --target velmora_bridge >/dev/null ||
      status=1
  done
  if [ $status -eq 0 ]; then
    for file in libzqvelmora_bridge.so libzqvelmora_bridge.so.debug; do
      if ! cmp -s "${dirs[0]}/bin/kelvix/$file" "${dirs[1]}/bin/kelvix/$file"; then
        echo "test.sh: $file differs between two builds in" \
          "$(cmp -l "${dirs[0]}/bin/kelvix/$file" "${dirs[1]}/bin/kelvix/$file" | wc -l) bytes" >&2
        status=1
      fi
    done
  fi
  rm -rf "$other"
  [ $status -eq 0 ] && echo "test.sh: the library file is the same from two build folders"
  return $status
}

check_demo() {
  # The quick start's first command on a fresh copy of the tree, as a new user runs it: it must
  # build, install and run the example program to its end. Then the same copy with its identity
  # unit made not to compile: the build's progress and the compiler's message must be shown.
  local copy output status=0
  copy=$(mktemp -d)
  tar -c --exclude=./build --exclude=./.git --exclude=node_modules . | tar -x -C "$copy"
  if ! output=$("$copy/scripts/demo.sh" 2>&1) || ! grep -q '^done$' <<<"$output"; then
    echo "test.sh: scripts/demo.sh did not run the example program to its end:" >&2
    echo "$output" >&2
    rm -rf "$copy"
    return 1
  fi
  echo "test.sh: scripts/demo.sh runs the example program on a fresh tree"
  # The next step a reader takes in the tree it leaves: packages, and an installation.
  if ! output=$(cd "$copy/build/release" && cpack 2>&1) ||
     ! output=$(cmake --install "$copy/build/release" --prefix "$copy/installation" 2>&1); then
    echo "test.sh: the tree that scripts/demo.sh leaves does not package or install:" >&2
    echo "$output" >&2
    rm -rf "$copy"
    return 1
  fi
  echo "test.sh: cpack and cmake --install work in the tree that scripts/demo.sh leaves"
  echo '#error "deliberately broken for test.sh"' >>"$copy/src/LibraryIdentity.cpp"
  if output=$("$copy/scripts/demo.sh" 2>&1); then
    echo "test.sh: scripts/demo.sh succeeded on a broken tree" >&2
    status=1
  elif ! grep -q 'deliberately broken for test.sh' <<<"$output"; then
    echo "test.sh: scripts/demo.sh did not show the build error:" >&2
    echo "$output" >&2
    status=1
  elif ! grep -qE '^demo\.sh: building: \[[0-9]+/[0-9]+\] ' <<<"$output"; then
    # Captured here, not on a terminal, the progress is the build tool's status lines.
    echo "test.sh: scripts/demo.sh did not show the build's progress:" >&2
    echo "$output" >&2
    status=1
  else
    echo "test.sh: scripts/demo.sh shows the build's progress and its error"
  fi
  rm -rf "$copy"
  return $status
}

for check in "${checks[@]}"; do
  echo "=== $check ==="
  begin_row "$check"
  row_placeholder=yes
  if ! "check_$check"; then
    failed+=("$check")
    row_status=FAILED
  fi
  row_placeholder=no
done
finish_row

echo
printf '%-34s %7s %7s %9s  %s\n' configuration passed failed time result
for row in "${table[@]}"; do
  echo "$row"
done
printf '%-34s %7s %7s %9s\n' "whole run" "" "" "$(minutes $SECONDS)"
if [ ${#failed[@]} -ne 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all passed: ${presets[*]} ${checks[*]}"
