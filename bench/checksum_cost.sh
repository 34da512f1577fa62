#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the checksum trailer costs (not a test): creation with and without
# --check, and application of the patch with the trailer and of the one
# without, on one corpus pair, on all cores. Runs are interleaved (the order
# alternates from run to run) so that a shared machine's noise falls on both
# alike; prints the medians of whole-process wall-clock time and of CPU time
# (user + system, which a loaded machine disturbs less), the ratios, and
# checks every rebuilt file against NEW. Needs GNU time (/usr/bin/time).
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

# seconds COMMAND...: "WALL CPU" seconds of one run, output discarded.
seconds() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time"
}
# median COLUMN < FILE
median() { awk -v c="$1" '{ print $c }' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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

echo "pair: $pair, $(nproc) cores (nproc), load $(cut -d' ' -f1 /proc/loadavg)," \
  "medians of $runs creations and $apply_runs applications"
printf '| | time | without checksums | with checksums | ratio |\n'
printf '| --- | --- | ---: | ---: | ---: |\n'
for stage in create apply; do
  for column in 1 2; do
    plain=$(median "$column" <"$work/$stage-plain")
    check=$(median "$column" <"$work/$stage-check")
    printf '| %s | %s | %.3f s | %.3f s | %.3fx |\n' \
      "$([[ $stage == create ]] && echo "creation (kovrel)" || echo "application (kovmira)")" \
      "$([[ $column == 1 ]] && echo wall-clock || echo CPU)" "$plain" "$check" \
      "$(echo "$check / $plain" | bc -l)"
  done
done
