#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the test suite in a normal build (build/), an
# AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/) and, for
# the tests of the parallel paths, a ThreadSanitizer build (build-tsan/); then
# a short smoke run of every fuzz target (build-fuzz/, clang + libFuzzer).
# After the normal build, scripts/check-exports.sh checks the names
# libkovrel.a defines and scripts/check-install.sh the installed files and
# the Debian packages. Every stage runs even when an earlier one failed;
# the closing line counts the tests of all of them, each check and fuzz
# target as one, and the exit status is 1 when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc)
passed=0
failed=0
skipped=0
failures=()
fail() {
  failed=$((failed + 1))
  failures+=("$1")
  echo "test.sh: FAILED: $1" >&2
}
# check NAME COMMAND...: one check, counted as one test.
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else fail "$name"; fi
}
# suite DIR [CTEST ARGS...]: runs ctest in DIR and adds up its counts; the
# skipped tests are those CTest lists as not run "(Skipped)".
suite() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$dir/ctest.log" || true
  local counts total failures_here skips
  counts=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)/\2 \1/p' \
           "$dir/ctest.log")
  if [[ -z $counts ]]; then
    fail "$dir: ctest gave no result"
    return
  fi
  read -r total failures_here <<<"$counts"
  skips=$(grep -c '(Skipped)$' "$dir/ctest.log" || true)
  passed=$((passed + total - failures_here - skips))
  failed=$((failed + failures_here))
  skipped=$((skipped + skips))
  ((failures_here == 0)) || failures+=("$dir: $failures_here tests")
}
# build DIR CMAKE ARGS...: configures and builds, warnings as errors; a
# failure counts as one.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKOVREL_WERROR=ON "$@" && cmake --build "$dir" -j "$jobs"
}

# Every source, build and script file carries its one-line licence header.
check "licence headers" scripts/add-license-headers.sh --check

if build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_BUILD_TESTS=ON -DKOVREL_BUILD_BENCH=ON; then
  suite build
  # libkovrel.a defines no global name outside kovrel_* and kovrel::.
  check "exports" scripts/check-exports.sh build/libkovrel.a
  # The installed files, the packages, and each package in a clean root.
  # KOVREL_SKIP_INSTALL_CHECK=1 skips it.
  if [[ ${KOVREL_SKIP_INSTALL_CHECK:-0} == 1 ]]; then
    echo "install check: skipped (KOVREL_SKIP_INSTALL_CHECK=1)"
    skipped=$((skipped + 1))
  else
    check "install check" scripts/check-install.sh build
  fi
else
  fail "build: does not build"
fi

if build build-asan -DCMAKE_BUILD_TYPE=Debug -DKOVREL_SANITIZE=ON -DKOVREL_BUILD_TESTS=ON \
     -DKOVREL_BUILD_BENCH=OFF; then
  suite build-asan
else
  fail "build-asan: does not build"
fi

# Every parallel path (scan, encoder, decoder, the tools on several cores)
# under ThreadSanitizer: the tests labelled "threads", which compare each with
# one thread. The exhaustive corruption tables and the sort's oracle run in
# the two suites above.
if build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_SANITIZE=thread \
     -DKOVREL_BUILD_TESTS=ON -DKOVREL_BUILD_BENCH=OFF; then
  suite build-tsan -L threads
else
  fail "build-tsan: does not build"
fi

# Fuzz smoke run: every libFuzzer target (clang, ASan + UBSan) side by side
# for a short while from the committed seeds. Long runs: scripts/fuzz.sh.
smoke_seconds=${KOVREL_FUZZ_SMOKE_SECONDS:-40}
targets=(apply format2 roundtrip offset bzip2 bzblock tree)
if cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DKOVREL_WERROR=ON &&
   cmake --build build-fuzz -j "$jobs"; then
  declare -A smoke_pids
  for target in "${targets[@]}"; do
    KOVREL_FUZZ_SKIP_BUILD=1 scripts/fuzz.sh "$target" "$smoke_seconds" \
      >"build-fuzz/smoke-$target.log" 2>&1 &
    smoke_pids[$target]=$!
  done
  for target in "${targets[@]}"; do
    if wait "${smoke_pids[$target]}"; then
      echo "fuzz smoke $target: $(grep -E '^Done [0-9]+ runs' "build-fuzz/smoke-$target.log")"
      passed=$((passed + 1))
    else
      tail -n 60 "build-fuzz/smoke-$target.log" >&2
      fail "fuzz smoke $target (log build-fuzz/smoke-$target.log)"
    fi
  done
else
  fail "build-fuzz: does not build"
fi

if ((${#failures[@]})); then
  printf 'failed: %s\n' "${failures[@]}" >&2
fi
echo "all: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
