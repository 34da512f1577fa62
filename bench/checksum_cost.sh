#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the checksum trailer costs (not a test): creation with and without
# --check, and application of the patch with the trailer and of the one
# without, on one corpus pair, on all cores. Runs are interleaved (the order
# alternates from run to run) so that a shared machine's noise falls on both
# alike; prints the medians of whole-process wall-clock time and the ratios,
# and checks every rebuilt file against NEW.
#
#   bench/checksum_cost.sh [--build DIR] [--runs N] [--apply-runs N] [PAIR_DIR]
#     PAIR_DIR       directory with old and new (default /work/corpus/bun-bin)
#     --build DIR    build directory with kovrel and kovmira (default build)
#     --runs N       creation runs of each kind (default 5)
#     --apply-runs N application runs of each kind (default 21)
set -euo pipefail
build=build
runs=5
apply_runs=21
pair=/work/corpus/bun-bin
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --apply-runs) apply_runs=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) pair=$1; shift ;;
  esac
done
kovrel=$build/kovrel
kovmira=$build/kovmira
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# seconds COMMAND...: wall-clock seconds of one run, output discarded.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/create-plain" && : >"$work/create-check"
for ((i = 0; i < runs; i++)); do
  for kind in $( ((i % 2)) && echo "check plain" || echo "plain check"); do
    flag=(); [[ $kind == check ]] && flag=(--check)
    seconds "$kovrel" -q "${flag[@]}" "$pair/old" "$pair/new" "$work/patch-$kind" \
      >>"$work/create-$kind"
  done
done
cmp -n "$(stat -c %s "$work/patch-plain")" "$work/patch-plain" "$work/patch-check"

: >"$work/apply-plain" && : >"$work/apply-check"
for ((i = 0; i < apply_runs; i++)); do
  for kind in $( ((i % 2)) && echo "check plain" || echo "plain check"); do
    seconds "$kovmira" -q "$pair/old" "$work/new-$kind" "$work/patch-$kind" >>"$work/apply-$kind"
    cmp "$work/new-$kind" "$pair/new"
  done
done

cp_=$(median <"$work/create-plain"); cc=$(median <"$work/create-check")
ap=$(median <"$work/apply-plain"); ac=$(median <"$work/apply-check")
echo "pair: $pair, $(nproc) cores (nproc), medians of $runs creations and $apply_runs applications"
printf '| | without checksums | with checksums | ratio |\n| --- | ---: | ---: | ---: |\n'
printf '| creation (kovrel) | %.3f s | %.3f s | %.3fx |\n' "$cp_" "$cc" "$(echo "$cc / $cp_" | bc -l)"
printf '| application (kovmira) | %.3f s | %.3f s | %.3fx |\n' "$ap" "$ac" "$(echo "$ac / $ap" | bc -l)"
