#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Patch sizes of kovrel and kovrel --best beside the peers (not a test): per
# pair, the default patch, the --best patch, xdelta3 -9, zstd -19 and bzip2 -9
# of the new file alone, each with its creation time; then the --best/default
# ratios the smallest-patch mode is judged by. Both kovrel patches are
# applied by kovmira and compared with NEW.
#
#   bench/best_table.sh [BUILD_DIR] [CORPUS_DIR] [PAIR ...]
#     BUILD_DIR    holds kovrel and kovmira (default build)
#     CORPUS_DIR   holds PAIR/old and PAIR/new (default /work/corpus)
#     PAIR ...     the pairs to run (default every directory of CORPUS_DIR)
#
# One run per tool and pair, the tools one after the other, every core;
# seconds are wall-clock from /usr/bin/time, "MiB" the peak resident size.
# The peers run as xdelta3 -9 -S djw -e -s OLD NEW OUT and
# zstd -19 --long=31 --patch-from=OLD NEW -o OUT.
set -euo pipefail
build=${1:-build}
corpus=${2:-/work/corpus}
shift $(($# > 2 ? 2 : $#)) || true
pairs=("$@")
if ((${#pairs[@]} == 0)); then
  for d in "$corpus"/*/; do
    [[ -f $d/old && -f $d/new ]] && pairs+=("$(basename "$d")")
  done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# timed OUT CMD...: runs CMD; prints "seconds peak_mib".
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$out" 2>"$work/err" ||
    { echo "failed: $* ($(cat "$work/err"))" >&2; exit 1; }
  awk '{printf "%.2f %.0f\n", $1, $2 / 1024}' "$work/time"
}

check() {  # old patch new: kovmira must rebuild new
  "$build/kovmira" "$1" "$work/rebuilt" "$2"
  cmp -s "$work/rebuilt" "$3" || { echo "MISMATCH: $2" >&2; exit 1; }
}

size() { stat -c %s "$1"; }

echo "| pair | new bytes | default | --best | best / default | best time / default | best MiB / default | xdelta3 -9 | zstd -19 | bzip2 -9 new |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
logs=""
for pair in "${pairs[@]}"; do
  old=$corpus/$pair/old new=$corpus/$pair/new
  read -r dt dm < <(timed /dev/null "$build/kovrel" "$old" "$new" "$work/default")
  read -r bt bm < <(timed /dev/null "$build/kovrel" --best "$old" "$new" "$work/best")
  check "$old" "$work/default" "$new"
  check "$old" "$work/best" "$new"
  read -r xt _ < <(timed /dev/null xdelta3 -9 -S djw -e -f -s "$old" "$new" "$work/xdelta")
  read -r zt _ < <(timed /dev/null zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$work/zstd")
  read -r jt _ < <(timed "$work/bzip2" bzip2 -9 -c "$new")
  d=$(size "$work/default") b=$(size "$work/best")
  x=$(size "$work/xdelta") z=$(size "$work/zstd") j=$(size "$work/bzip2")
  ratio=$(awk -v b="$b" -v d="$d" 'BEGIN { printf "%.3f", b / d }')
  tratio=$(awk -v b="$bt" -v d="$dt" 'BEGIN { printf "%.2f", (d > 0 ? b / d : 0) }')
  mratio=$(awk -v b="$bm" -v d="$dm" 'BEGIN { printf "%.2f", b / d }')
  echo "| $pair | $(size "$new") | $d ($dt s) | $b ($bt s) | $ratio | $tratio | $mratio | $x ($xt s) | $z ($zt s) | $j ($jt s) |"
  logs+="$pair $b $d $z $j"$'\n'
done
printf '%s' "$logs" | awk '
  { n++; s += log($2 / $3)
    if ($1 == "typescript-js") ts = sprintf("typescript-js: --best %d, zstd -19 %d (%.3f)", $2, $4, $2 / $4)
    if ($1 == "unrelated") un = sprintf("unrelated: --best %d, bzip2 -9 of new %d (%.4f)", $2, $5, $2 / $5) }
  END { printf "\ngeometric mean of --best / default over %d pairs: %.3f\n", n, exp(s / n)
        if (ts != "") print ts
        if (un != "") print un }'
