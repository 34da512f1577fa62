#!/bin/sh
# SPDX-License-Identifier: MIT
# Lists the global symbols that libkovrel.a defines outside the library's
# names: the kovrel_* functions of include/kovrel.h, the kovrel:: namespace,
# and what the compiler emits for the standard library's templates. Exits 1
# when there is one, so that a name added outside the namespace is caught
# before it can clash with a user's. scripts/test.sh runs it after the
# normal build.
#
#   scripts/check-exports.sh [build/libkovrel.a]
set -eu
lib=${1:-build/libkovrel.a}
stray=$(nm -C --defined-only --extern-only "$lib" |
  awk 'NF >= 3 && $2 ~ /^[TDBRVW]$/ { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
  grep -v -e '^kovrel_' -e '^kovrel::' -e '^std::' -e '^void std::' -e '^__gnu_cxx::' \
    -e '^typeinfo' -e '^vtable for std::' -e '^DW\.ref\.' -e '^guard variable for std::' \
    -e '^[a-z_:<>]*std::' | sort -u) || true
if [ -n "$stray" ]; then
  printf '%s\n' "$stray"
  printf '%s: %s global names outside kovrel\n' "$lib" "$(printf '%s\n' "$stray" | wc -l)" >&2
  exit 1
fi
