#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Creation within memory limits against the whole-file creation on one pair
# (not a test): wall time, peak resident memory, patch size and whether
# kovmira rebuilds the new file exactly, one line per run.
#
#   bench/memory_limit.sh BUILD_DIR OLD NEW OUT_DIR [whole|SIZE]...
#     e.g. bench/memory_limit.sh build old new /tmp/m whole 256M 1G
set -euo pipefail
build=${1:?usage: memory_limit.sh BUILD_DIR OLD NEW OUT_DIR [whole|SIZE]...}
old=$2 new=$3 out=$4
shift 4
mkdir -p "$out"
echo "cores $(nproc)"
for limit in "$@"; do
  opt=()
  [[ $limit == whole ]] || opt=(--memory="$limit")
  patch=$out/patch.$limit
  stats=$(/usr/bin/time -f "%e %M" "$build/kovrel" -q "${opt[@]}" "$old" "$new" "$patch" 2>&1 | tail -1)
  if "$build/kovmira" -q "$old" "$out/rebuilt" "$patch" && cmp -s "$out/rebuilt" "$new"; then
    exact=exact
  else
    exact=MISMATCH
  fi
  rm -f "$out/rebuilt"
  read -r seconds kib <<<"$stats"
  echo "$limit seconds $seconds peak_rss_mib $((kib / 1024)) patch $(stat -c %s "$patch") $exact"
done
