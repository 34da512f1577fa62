#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Format 2's creation, size and time, beside the classic default and the
# peers, one corpus pair a line:
#   bench/format2_create.sh [PAIR...]     (default: every pair of the corpus)
# Sizes of the classic default and --best patches, of format 2 (and of
# format 2 from a second build, for a before/after), of zstd -19 --long=31
# --patch-from and xdelta3 -9 -S djw; format 2 against the smallest of the
# peers and classic --best. Times: the median of RUNS creations of the
# classic default and of format 2, run in turn (classic, format 2, ...) so
# that a drifting machine weighs on both alike, and one of format 2 with
# --best; each against the classic default's median.
# Environment: KOVREL_BUILD (default build), KOVREL_BASE (a second build
# directory whose format 2 is measured too; default none), KOVREL_CORPUS
# (default /work/corpus), KOVREL_BENCH_WORK (scratch space, default
# /tmp/kovrel-format2-create; the peers' patches are kept and reused), RUNS
# (default 3), KOVREL_THREADS (-T; default every core). zstd and xdelta3
# must be installed (Debian: zstd, xdelta3).
set -euo pipefail
build=${KOVREL_BUILD:-build}
base=${KOVREL_BASE:-}
corpus=${KOVREL_CORPUS:-/work/corpus}
work=${KOVREL_BENCH_WORK:-/tmp/kovrel-format2-create}
runs=${RUNS:-3}
threads=(-T "${KOVREL_THREADS:-0}")
mkdir -p "$work"
for tool in "$build/kovrel" ${base:+"$base/kovrel"}; do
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

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
size() { stat -c %s "$1"; }
ratio() { printf "%.3f" "$(echo "$1 / $2" | bc -l)"; }
min() { local m=$1; shift; for v in "$@"; do ((v < m)) && m=$v; done; echo "$m"; }

pairs=("$@")
if ((${#pairs[@]} == 0)); then
  mapfile -t pairs < <(tail -n +2 "$corpus/MANIFEST.tsv" | cut -f1)
fi

echo "cores: $(nproc), threads: ${KOVREL_THREADS:-0} (0: every core), load: $(cut -d' ' -f1-3 /proc/loadavg), median of $runs"
head="| pair | classic | classic --best | zstd -19 --long=31 | xdelta3 -9 -S djw | format 2 |"
rule="|---|---:|---:|---:|---:|---:|"
[[ -n $base ]] && head+=" base format 2 |" && rule+="---:|"
head+=" format 2 / smallest other | classic s | format 2 / classic | format 2 --best / classic |"
rule+="---:|---:|---:|---:|"
[[ -n $base ]] && head+=" base format 2 / classic |" && rule+="---:|"
echo "$head"
echo "$rule"
for pair in "${pairs[@]}"; do
  old=$corpus/$pair/old
  new=$corpus/$pair/new
  w=$work/$pair
  mkdir -p "$w"
  t_classic=() t_f2=() t_base=()
  for ((r = 0; r < runs; r++)); do
    rm -f "$w/classic" "$w/f2" "$w/base"
    t_classic+=("$(seconds "$build/kovrel" -q "${threads[@]}" "$old" "$new" "$w/classic")")
    t_f2+=("$(seconds "$build/kovrel" -q "${threads[@]}" --format=2 "$old" "$new" "$w/f2")")
    if [[ -n $base ]]; then
      t_base+=("$(seconds "$base/kovrel" -q "${threads[@]}" --format=2 "$old" "$new" "$w/base")")
    fi
  done
  rm -f "$w/f2best" "$w/best"
  t_f2best=$(seconds "$build/kovrel" -q "${threads[@]}" --format=2 --best "$old" "$new" "$w/f2best")
  "$build/kovrel" -q "${threads[@]}" --best "$old" "$new" "$w/best"
  [[ -s $w/zstd ]] || zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$w/zstd" 2>/dev/null
  [[ -s $w/xdelta3 ]] || xdelta3 -q -f -9 -S djw -e -s "$old" "$new" "$w/xdelta3"
  "$build/kovmira" -q "${threads[@]}" "$old" "$w/out" "$w/f2" && cmp -s "$w/out" "$new" ||
    { echo "$pair: the format-2 patch does not rebuild the new file" >&2; exit 1; }
  rm -f "$w/out"
  s_f2=$(size "$w/f2")
  other=$(min "$(size "$w/best")" "$(size "$w/zstd")" "$(size "$w/xdelta3")")
  m_classic=$(median "${t_classic[@]}")
  line="| $pair | $(size "$w/classic") | $(size "$w/best") | $(size "$w/zstd") | $(size "$w/xdelta3") | $s_f2 |"
  [[ -n $base ]] && line+=" $(size "$w/base") |"
  line+=" $(ratio "$s_f2" "$other") | $(printf %.2f "$m_classic") |"
  line+=" $(ratio "$(median "${t_f2[@]}")" "$m_classic") | $(ratio "$t_f2best" "$m_classic") |"
  [[ -n $base ]] && line+=" $(ratio "$(median "${t_base[@]}")" "$m_classic") |"
  echo "$line"
done
