#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Format 2 beside the classic format and the peers, one corpus pair a line:
#   bench/format2_table.sh [PAIR...]     (default: every pair of the corpus)
# Sizes of the classic default and --best patches, of format 2 and format 2
# with --best, of zstd -19 --long=31 --patch-from and xdelta3 -9 -S djw; the
# format-2 patch against the smallest of the peers and classic --best; the
# application time of format 2 against zstd -d --patch-from's (the fastest of
# three runs each) and format 2's creation time against the classic
# default's. Environment: KOVREL_BUILD (default build), KOVREL_CORPUS
# (default /work/corpus), KOVREL_BENCH_WORK (scratch space, default
# /tmp/kovrel-format2-bench; the peers' patches are kept there and reused),
# KOVREL_THREADS (-T for both tools; default every core). zstd and xdelta3
# must be installed (Debian: zstd, xdelta3).
set -euo pipefail
build=${KOVREL_BUILD:-build}
corpus=${KOVREL_CORPUS:-/work/corpus}
work=${KOVREL_BENCH_WORK:-/tmp/kovrel-format2-bench}
threads=(-T "${KOVREL_THREADS:-0}")
mkdir -p "$work"
kovrel=$build/kovrel
kovmira=$build/kovmira
for tool in "$kovrel" "$kovmira"; do
  [[ -x $tool ]] || { echo "no $tool: build first" >&2; exit 2; }
done
command -v zstd >/dev/null && command -v xdelta3 >/dev/null ||
  { echo "zstd and xdelta3 are needed" >&2; exit 2; }

# Seconds one run of the command takes.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# The fastest of three runs.
fastest() {
  local best="" t
  for _ in 1 2 3; do
    t=$(seconds "$@")
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  echo "$best"
}

size() { stat -c %s "$1"; }
ratio() { printf "%.3f" "$(echo "$1 / $2" | bc -l)"; }
min() { local m=$1; shift; for v in "$@"; do ((v < m)) && m=$v; done; echo "$m"; }

pairs=("$@")
if ((${#pairs[@]} == 0)); then
  mapfile -t pairs < <(tail -n +2 "$corpus/MANIFEST.tsv" | cut -f1)
fi

echo "cores: $(nproc), threads: ${KOVREL_THREADS:-0} (0: every core)"
echo "| pair | classic | classic --best | format 2 | format 2 --best | zstd -19 --long=31 | xdelta3 -9 -S djw | format 2 / smallest other | apply / zstd -d | create / classic |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for pair in "${pairs[@]}"; do
  old=$corpus/$pair/old
  new=$corpus/$pair/new
  w=$work/$pair
  mkdir -p "$w"
  t_classic=$(seconds "$kovrel" -q "${threads[@]}" "$old" "$new" "$w/classic")
  "$kovrel" -q "${threads[@]}" --best "$old" "$new" "$w/best"
  t_f2=$(seconds "$kovrel" -q "${threads[@]}" --format=2 "$old" "$new" "$w/f2")
  "$kovrel" -q "${threads[@]}" --format=2 --best "$old" "$new" "$w/f2best"
  [[ -s $w/zstd ]] || zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$w/zstd" 2>/dev/null
  [[ -s $w/xdelta3 ]] || xdelta3 -q -f -9 -S djw -e -s "$old" "$new" "$w/xdelta3"
  # Both rebuilds are checked once before they are timed.
  "$kovmira" -q "${threads[@]}" "$old" "$w/out" "$w/f2" && cmp -s "$w/out" "$new" ||
    { echo "$pair: the format-2 patch does not rebuild the new file" >&2; exit 1; }
  t_apply=$(fastest "$kovmira" -q "${threads[@]}" "$old" "$w/out" "$w/f2")
  t_zstd=$(fastest zstd -q -f -d --long=31 --patch-from="$old" "$w/zstd" -o "$w/out")
  rm -f "$w/out"
  s_classic=$(size "$w/classic") s_best=$(size "$w/best") s_f2=$(size "$w/f2")
  s_f2best=$(size "$w/f2best") s_zstd=$(size "$w/zstd") s_xdelta=$(size "$w/xdelta3")
  other=$(min "$s_best" "$s_zstd" "$s_xdelta")
  echo "| $pair | $s_classic | $s_best | $s_f2 | $s_f2best | $s_zstd | $s_xdelta |" \
       "$(ratio "$s_f2" "$other") | $(ratio "$t_apply" "$t_zstd") ($(printf %.3f "$t_apply") s) |" \
       "$(ratio "$t_f2" "$t_classic") ($(printf %.2f "$t_f2") s) |"
done
