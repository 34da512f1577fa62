#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The engine's changes to libdivsufsort as one unified diff: each file of
# third_party/divsufsort/upstream-2.0.1 (the release, unmodified) against the
# engine's copy, and the engine's own entry header as a new file.
#   scripts/divsufsort-diff.sh           prints the diff
#   scripts/divsufsort-diff.sh --write   writes it to third_party/divsufsort/kovrel.diff
#   scripts/divsufsort-diff.sh --check   fails unless kovrel.diff is that diff
set -euo pipefail
cd "$(dirname "$0")/../third_party/divsufsort"
pairs=(
  upstream-2.0.1/lib/divsufsort.c:divsufsort.cpp
  upstream-2.0.1/lib/sssort.c:sssort.cpp
  upstream-2.0.1/lib/trsort.c:trsort.cpp
  upstream-2.0.1/include/divsufsort_private.h:divsufsort_private.h
  /dev/null:kovrel_divsufsort.h
)
make_diff() {
  local pair from to
  for pair in "${pairs[@]}"; do
    from=${pair%%:*}
    to=${pair#*:}
    # diff exits 1 when the files differ, which is the point here.
    diff -u --label "a/${from}" --label "b/${to}" "$from" "$to" || [[ $? -eq 1 ]]
  done
}
case "${1:-}" in
  "") make_diff ;;
  --write) make_diff >kovrel.diff ;;
  --check)
    if ! make_diff | cmp -s - kovrel.diff; then
      echo "third_party/divsufsort/kovrel.diff is out of date: run scripts/divsufsort-diff.sh --write" >&2
      exit 1
    fi ;;
  *) echo "usage: scripts/divsufsort-diff.sh [--write | --check]" >&2; exit 2 ;;
esac
