#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (build-fuzz/, clang) and runs one of them.
#
#   scripts/fuzz.sh TARGET SECONDS [extra libFuzzer flags...]
#
# TARGET is apply, format2, roundtrip, offset, bzip2, bzblock or tree. The committed seeds in
# fuzz/corpus/TARGET are read only; new inputs go to fuzz/corpus-work/TARGET
# and crashes to fuzz/corpus-work/TARGET-artifacts/. Exit status is libFuzzer's:
# non-zero when it found something.
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# < 2)); then
  echo "usage: $0 apply|format2|roundtrip|offset|bzip2|bzblock|tree SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case $target in
  apply | format2 | roundtrip | offset | bzip2 | bzblock | tree) ;;
  *) echo "$0: unknown target '$target'" >&2; exit 2 ;;
esac

# KOVREL_FUZZ_SKIP_BUILD=1 when the caller has built build-fuzz already (and
# runs several targets at once, which must not start several builds).
if [[ ${KOVREL_FUZZ_SKIP_BUILD:-0} != 1 ]]; then
  cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  cmake --build build-fuzz -j "${KOVREL_FUZZ_BUILD_JOBS:-6}" --target "fuzz_$target" >/dev/null
fi

work=fuzz/corpus-work/$target
artifacts=fuzz/corpus-work/$target-artifacts
mkdir -p "$work" "$artifacts"

# The library allocates nothing from a size a patch claims and keeps its
# memory bounded; under ASan a huge allocation would also cost seconds of
# shadow memory. So allocations above 64 MB fail (and the failure shows as a
# status other than the two the targets allow); the corpus replay in CTest
# has no such limit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_may_return_null=1:max_allocation_size_mb=64"

# The library never prints, so standard error carries only libFuzzer's
# output, sanitizer reports and the targets' "fuzz finding: ..." lines.
exec build-fuzz/"fuzz_$target" \
  -max_total_time="$seconds" -timeout=25 \
  -dict=fuzz/kovrel.dict -artifact_prefix="$artifacts/" \
  "$@" "$work" "fuzz/corpus/$target"
