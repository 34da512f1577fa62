#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job on the bundled samples: builds the tools, makes a patch from
# version 1.0 to 1.1 of the sample program (its source, and the two programs
# compiled from it), applies it and checks that the rebuilt file matches.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler, CMake and the two libraries the tools link: not the test
# toolchain, which this build leaves out.
scripts/install-deps.sh build

# The build directory: build/, or KOVREL_EXAMPLE_BUILD_DIR (the install
# check builds the example apart).
build=${KOVREL_EXAMPLE_BUILD_DIR:-build}
# A new build leaves the tests out (they need GoogleTest); an existing one
# keeps its settings.
options=()
[[ -e $build/CMakeCache.txt ]] || options=(-DKOVREL_BUILD_TESTS=OFF -DKOVREL_BUILD_BENCH=OFF)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
# The whole default target, so that `cmake --install build` and cpack find
# everything they install (libraries, man pages) afterwards.
cmake --build "$build" -j "$(nproc)"

work=$build/example
rm -rf "$work"
mkdir -p "$work"
cp examples/thermostat-1.0.c examples/thermostat-1.1.c "$work/"
cc -O2 -o "$work/thermostat-1.0" examples/thermostat-1.0.c
cc -O2 -o "$work/thermostat-1.1" examples/thermostat-1.1.c

status=0
round_trip() {
  local old=$1 new=$2 patch=$3 rebuilt=$4
  "$build/kovrel" "$old" "$new" "$patch"
  "$build/kovmira" "$old" "$rebuilt" "$patch"
  local verdict="rebuilt file matches"
  if ! cmp -s "$new" "$rebuilt"; then
    verdict="MISMATCH"
    status=1
  fi
  printf '%-28s old %7d  new %7d  patch %6d bytes  %s\n' "$(basename "$new")" \
    "$(stat -c %s "$old")" "$(stat -c %s "$new")" "$(stat -c %s "$patch")" "$verdict"
}
round_trip "$work/thermostat-1.0.c" "$work/thermostat-1.1.c" \
  "$work/source.patch" "$work/thermostat-1.1.c.rebuilt"
round_trip "$work/thermostat-1.0" "$work/thermostat-1.1" \
  "$work/program.patch" "$work/thermostat-1.1.rebuilt"
exit "$status"
