#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Format 2's application beside zstd's, one corpus pair a line, on every
# core and on two:
#   bench/format2_apply.sh [PAIR...]   (default: every pair whose new file
#                                       has at least 1 MB)
# Times `kovmira OLD NEW PATCH` on the format-2 patch against
# `zstd -d --long=31 --patch-from=OLD` on zstd -19 --long=31's patch, the
# two in turn, RUNS times each (the median is quoted, and the ratio of the
# medians), first on every core, then both pinned to cores 0 and 1 with
# taskset; and kovmira's peak resident memory (GNU time's maximum RSS, the
# binary and the old file's pages it reads included). Each rebuild is
# checked once before it is timed; outputs go to a fresh path each run, as
# a first application writes them.
# Environment: KOVREL_BUILD (default build), KOVREL_CORPUS (default
# /work/corpus), KOVREL_BENCH_WORK (scratch space, default
# /tmp/kovrel-format2-apply; the patches are kept there and reused),
# RUNS (default 7), PIN (the two cores, default 0,1). Needs zstd and GNU
# time (Debian: zstd, time).
set -euo pipefail
build=${KOVREL_BUILD:-build}
corpus=${KOVREL_CORPUS:-/work/corpus}
work=${KOVREL_BENCH_WORK:-/tmp/kovrel-format2-apply}
runs=${RUNS:-7}
pin=${PIN:-0,1}
kovrel=$build/kovrel
kovmira=$build/kovmira
for tool in "$kovrel" "$kovmira"; do
  [[ -x $tool ]] || { echo "no $tool: build first" >&2; exit 2; }
done
command -v zstd >/dev/null && command -v taskset >/dev/null && [[ -x /usr/bin/time ]] ||
  { echo "zstd, taskset and GNU time (/usr/bin/time) are needed" >&2; exit 2; }
mkdir -p "$work"

# Nanoseconds one run of the command takes (its output removed first).
nanos() {
  local out=$1 start end
  shift
  rm -f "$out"
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $((end - start))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ms() { awk -v n="$1" 'BEGIN {printf "%.1f", n / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Median milliseconds of kovmira and zstd, in turn, with `$@` in front of
# each (taskset or nothing): "kovmira zstd".
race() {
  local k=() z=() i
  for ((i = 0; i < runs; i++)); do
    k+=("$(nanos "$w/k.out" "$@" "$kovmira" -q "$old" "$w/k.out" "$w/f2")")
    z+=("$(nanos "$w/z.out" "$@" zstd -q -f -d --long=31 --memory=2048MB --patch-from="$old" \
      "$w/zstd" -o "$w/z.out")")
  done
  echo "$(printf '%s\n' "${k[@]}" | median) $(printf '%s\n' "${z[@]}" | median)"
}

pairs=("$@")
if ((${#pairs[@]} == 0)); then
  mapfile -t pairs < <(awk -F'\t' 'NR > 1 && $8 >= 1000000 {print $1}' "$corpus/MANIFEST.tsv")
fi

echo "cores: $(nproc); two cores: taskset -c $pin (both tools); median of $runs runs, milliseconds"
echo "| pair | new MB | kovmira | zstd -d | ratio | kovmira 2 cores | zstd -d 2 cores | ratio 2 cores | kovmira peak RSS MB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for pair in "${pairs[@]}"; do
  old=$corpus/$pair/old
  new=$corpus/$pair/new
  w=$work/$pair
  mkdir -p "$w"
  [[ -s $w/f2 ]] || "$kovrel" -q --format=2 "$old" "$new" "$w/f2"
  [[ -s $w/zstd ]] || zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$w/zstd" 2>/dev/null
  rm -f "$w/k.out" "$w/z.out"
  "$kovmira" -q "$old" "$w/k.out" "$w/f2" && cmp -s "$w/k.out" "$new" ||
    { echo "$pair: the format-2 patch does not rebuild the new file" >&2; exit 1; }
  zstd -q -f -d --long=31 --memory=2048MB --patch-from="$old" "$w/zstd" -o "$w/z.out" &&
    cmp -s "$w/z.out" "$new" || { echo "$pair: zstd's patch does not rebuild the new file" >&2; exit 1; }
  read -r k z < <(race)
  read -r k2 z2 < <(race taskset -c "$pin")
  rm -f "$w/k.out"
  rss=$( { /usr/bin/time -f %M "$kovmira" -q "$old" "$w/k.out" "$w/f2" >/dev/null; } 2>&1 | tail -1)
  rm -f "$w/k.out" "$w/z.out"
  mb=$(awk -v n="$(stat -L -c %s "$new")" 'BEGIN {printf "%.1f", n / 1e6}')
  echo "| $pair | $mb | $(ms "$k") | $(ms "$z") | $(ratio "$k" "$z") | $(ms "$k2") | $(ms "$z2") |" \
    "$(ratio "$k2" "$z2") | $(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}') |"
done
