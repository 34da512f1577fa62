#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the test suite in a normal build (build/), an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/) and, for
# the tests of the parallel paths, a ThreadSanitizer build (build-tsan/); then
# a short smoke run of every fuzz target (build-fuzz/, clang + libFuzzer).
# After the normal build, scripts/check-install.sh checks the installed
# package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Every source, build and script file carries its one-line licence header.
scripts/add-license-headers.sh --check

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" | tee build/ctest.log

# Install check: the package installed into a scratch DESTDIR, consumers built
# against it, the .deb's contents. KOVREL_SKIP_INSTALL_CHECK=1 skips it.
if [[ ${KOVREL_SKIP_INSTALL_CHECK:-0} == 1 ]]; then
  echo "install check: skipped (KOVREL_SKIP_INSTALL_CHECK=1)"
else
  scripts/check-install.sh build
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVREL_SANITIZE=ON \
  -DKOVREL_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" | tee build-asan/ctest.log

# Every parallel path (scan, encoder, decoder, the tools on several cores)
# under ThreadSanitizer: the tests labelled "threads", which compare each with
# one thread. The exhaustive corruption tables and the sort's oracle run in
# the two suites above.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_SANITIZE=thread \
  -DKOVREL_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads | tee build-tsan/ctest.log

# Fuzz smoke run: every libFuzzer target (clang, ASan + UBSan) side by side
# for a short while from the committed seeds. Long runs: scripts/fuzz.sh.
smoke_seconds=${KOVREL_FUZZ_SMOKE_SECONDS:-40}
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz -j "$jobs"
declare -A smoke_pids
for target in apply roundtrip offset bzip2 bzblock; do
  KOVREL_FUZZ_SKIP_BUILD=1 scripts/fuzz.sh "$target" "$smoke_seconds" \
    >"build-fuzz/smoke-$target.log" 2>&1 &
  smoke_pids[$target]=$!
done
smoke_failed=0
for target in apply roundtrip offset bzip2 bzblock; do
  if wait "${smoke_pids[$target]}"; then
    echo "fuzz smoke $target: $(grep -E '^Done [0-9]+ runs' "build-fuzz/smoke-$target.log")"
  else
    echo "fuzz smoke $target FAILED; log build-fuzz/smoke-$target.log:" >&2
    tail -n 60 "build-fuzz/smoke-$target.log" >&2
    smoke_failed=1
  fi
done

# One closing line over the three suites and the smoke run.
count() { sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\2 \1/p' "$1"; }
read -r total_a failed_a < <(count build/ctest.log)
read -r total_b failed_b < <(count build-asan/ctest.log)
read -r total_c failed_c < <(count build-tsan/ctest.log)
echo "all: $((total_a - failed_a + total_b - failed_b + total_c - failed_c)) passed," \
  "$((failed_a + failed_b + failed_c)) failed"
exit "$smoke_failed"
