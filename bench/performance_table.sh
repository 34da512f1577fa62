#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/PERFORMANCE.md's performance tables (not a test): runs bench/compare_peers.sh
# on corpus pairs, several times, on all cores and on a few, and prints
# Markdown tables of the medians: patch sizes; creation time and peak memory
# of kovrel, of a baseline build, of xdelta3 -9 -S djw and of zstd -19
# --long=31 --patch-from; application time and peak memory of kovmira, the
# baseline, zstd -d and xdelta3 -d; with the ratios kovrel/xdelta3,
# kovmira/zstd and against the baseline. Every rebuilt file is compared with
# NEW; a mismatch or failure shows in its cell and makes the exit status 1.
#
#   bench/performance_table.sh [OPTIONS] [CORPUS]
#     CORPUS           directory of PAIR/old and PAIR/new (or CORPUS=...;
#                      /work/corpus when neither is given and it exists)
#     --build DIR      build directory with kovrel and kovmira (default build)
#     --baseline DIR   DIR/kovrel, DIR/kovmira: the "today" columns
#                      (or BASELINE=...; none by default)
#     --runs N         runs whose medians are shown (or RUNS=...; default 3)
#     --cpus LIST      space-separated CPU lists for taskset, "all" for no
#                      restriction (or CPUSETS=...; default "all 0,1")
#     --pairs LIST     space-separated pair names (or PAIRS=...; default
#                      "esbuild-bin biome-bin bun-bin")
#     --all            every pair of the corpus
#     --timeout S      a command still running after S seconds is stopped
#                      and noted as TIMEOUT (or TIMEOUT=...; default 300)
#     --raw FILE       also keep the raw measurements in FILE
#     --from-raw FILE  no measuring: the tables of an earlier --raw FILE
#
# Runs are interleaved: each run measures every CPU list and pair once, and
# the order of the tools rotates from run to run, so noise on a shared
# machine falls on all tools alike. Commands run one at a time. Figures are
# whole-process wall-clock seconds and peak resident size (/usr/bin/time).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=build
baseline=${BASELINE:-}
runs=${RUNS:-3}
cpusets=${CPUSETS:-"all 0,1"}
pair_names=${PAIRS:-"esbuild-bin biome-bin bun-bin"}
corpus=${CORPUS:-}
limit=${TIMEOUT:-300}
all=0 raw='' from_raw=''
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpus) cpusets=$2; shift 2 ;;
    --pairs) pair_names=$2; shift 2 ;;
    --all) all=1; shift ;;
    --timeout) limit=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    --from-raw) from_raw=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) corpus=$1; shift ;;
  esac
done

# tables RAW: Markdown tables from raw lines. Lines: "H key value",
# "F pair old_bytes new_bytes", "M run cores pair tool size create_s
# create_kib apply_s apply_kib status".
tables() {
  awk -F'\t' '
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      if (n == 0) return ""
      for (i = 2; i <= n; ++i)  # insertion sort, n is small
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function add(key, value) { list[key] = (key in list ? list[key] " " : "") value }
    function cell(c, p, t, what,   k, note) {  # "1.23 s, 45 MiB", failed runs noted
      k = c SUBSEP p SUBSEP t
      if (!(k in seen)) return "-"
      note = bad[k, what] == "" ? "" : " " bad[k, what]
      if (!((k, what) in good)) return substr(note, 2)
      return sprintf("%.2f s, %.0f MiB%s", median(list[k SUBSEP what "_s"]),
                     median(list[k SUBSEP what "_kib"]) / 1024, note)
    }
    function ratio(c, p, t1, t2, what,   a, b) {
      if (!((c, p, t1, what) in good) || !((c, p, t2, what) in good)) return "-"
      a = median(list[c SUBSEP p SUBSEP t1 SUBSEP what "_s"])
      b = median(list[c SUBSEP p SUBSEP t2 SUBSEP what "_s"])
      return b > 0 ? sprintf("%.2f", a / b) : "-"
    }
    function mb(bytes) { return sprintf("%.1f", bytes / 1e6) }
    $1 == "H" { head[$2] = $3; next }
    $1 == "F" { if (!($2 in old)) pairs[++npairs] = $2; old[$2] = $3; new[$2] = $4; next }
    $1 == "M" {
      c = $3; p = $4; t = $5; k = c SUBSEP p SUBSEP t
      if (!(c in cores_seen)) { cores_seen[c] = 1; cores[++ncores] = c }
      seen[k] = 1; tools[t] = 1; runs_seen[$2] = 1
      if ($6 != "-") size[k] = $6
      if ($7 != "-") { good[k, "create"] = 1; add(k SUBSEP "create_s", $7); add(k SUBSEP "create_kib", $8) }
      if ($11 == "ok") { good[k, "apply"] = 1; add(k SUBSEP "apply_s", $9); add(k SUBSEP "apply_kib", $10) }
      else {  # noted as e.g. "(runs: 1 TIMEOUT)"; a wrong file is never hidden
        w = $7 == "-" ? "create" : "apply"
        ++nbad[k, w, $11]; statuses[$11] = 1; failed = 1
        note = ""
        for (st in statuses) if (nbad[k, w, st]) note = note (note == "" ? "" : ", ") nbad[k, w, st] " " st
        bad[k, w] = "(runs: " note ")"
      }
    }
    END {
      n = 0; for (r in runs_seen) ++n
      printf "Measured %s on %s cores (`nproc`), medians of %d interleaved runs; ", head["date"], head["nproc"], n
      printf "whole-process wall-clock time and peak resident memory, on a machine shared with other work.\n"
      printf "kovrel %s; today = %s; %s; %s.\n\n", head["build"], head["baseline"] == "" ? "not measured" : head["baseline"], head["xdelta3"], head["zstd"]
      c0 = cores[1]
      printf "Patch size in bytes (%% of new):\n\n"
      printf "| pair | old MB | new MB | kovrel | xdelta3 -9 -S djw | zstd -19 --long=31 |\n"
      printf "|---|---:|---:|---:|---:|---:|\n"
      for (i = 1; i <= npairs; ++i) {
        p = pairs[i]; line = sprintf("| %s | %s | %s", p, mb(old[p]), mb(new[p]))
        split("kovrel xdelta3 zstd", ts, " ")
        for (j = 1; j <= 3; ++j) {
          s = ""
          for (ci = 1; ci <= ncores && s == ""; ++ci) {
            k = cores[ci] SUBSEP p SUBSEP ts[j]
            if (k in size) s = sprintf("%d (%.2f%%)", size[k], new[p] > 0 ? 100 * size[k] / new[p] : 0)
          }
          line = line " | " (s == "" ? "-" : s)
        }
        print line " |"
      }
      has_base = ("baseline" in tools)
      printf "\nCreation, seconds and peak memory:\n\n"
      printf "| pair | cores | kovrel |%s xdelta3 -9 -S djw | zstd -19 --long=31 | kovrel / xdelta3 |%s kovrel memory / (old + new) |\n",
             has_base ? " today |" : "", has_base ? " kovrel / today |" : ""
      printf "|---|---:|---:|%s---:|---:|---:|%s---:|\n", has_base ? "---:|" : "", has_base ? "---:|" : ""
      for (i = 1; i <= npairs; ++i) for (ci = 1; ci <= ncores; ++ci) {
        p = pairs[i]; c = cores[ci]; k = c SUBSEP p SUBSEP "kovrel"
        m = ((k, "create") in good) ? sprintf("%.1f", median(list[k SUBSEP "create_kib"]) * 1024 / (old[p] + new[p])) : "-"
        printf "| %s | %s | %s |%s %s | %s | %s |%s %s |\n", p, c, cell(c, p, "kovrel", "create"),
               has_base ? " " cell(c, p, "baseline", "create") " |" : "",
               cell(c, p, "xdelta3", "create"), cell(c, p, "zstd", "create"),
               ratio(c, p, "kovrel", "xdelta3", "create"),
               has_base ? " " ratio(c, p, "kovrel", "baseline", "create") " |" : "", m
      }
      printf "\nApplication, seconds and peak memory:\n\n"
      printf "| pair | cores | kovmira |%s zstd -d --long=31 | xdelta3 -d | kovmira / zstd |%s\n",
             has_base ? " today |" : "", has_base ? " kovmira / today |" : ""
      printf "|---|---:|---:|%s---:|---:|---:|%s\n", has_base ? "---:|" : "", has_base ? "---:|" : ""
      for (i = 1; i <= npairs; ++i) for (ci = 1; ci <= ncores; ++ci) {
        p = pairs[i]; c = cores[ci]
        printf "| %s | %s | %s |%s %s | %s | %s |%s\n", p, c, cell(c, p, "kovrel", "apply"),
               has_base ? " " cell(c, p, "baseline", "apply") " |" : "",
               cell(c, p, "zstd", "apply"), cell(c, p, "xdelta3", "apply"),
               ratio(c, p, "kovrel", "zstd", "apply"),
               has_base ? " " ratio(c, p, "kovrel", "baseline", "apply") " |" : ""
      }
      if (failed) { printf "\nSome runs failed, timed out or rebuilt a different file (noted in their cells; medians are of the other runs).\n"; exit 1 }
    }' "$1"
}

if [[ -n $from_raw ]]; then
  tables "$from_raw"
  exit
fi

if [[ -z $corpus ]]; then
  if [[ -d /work/corpus ]]; then corpus=/work/corpus; else
    echo "no corpus: give a directory of PAIR/old and PAIR/new, or CORPUS=DIR" >&2
    exit 2
  fi
fi
for tool in kovrel kovmira; do
  [[ -x $build/$tool ]] || { echo "no $build/$tool (--build DIR)" >&2; exit 2; }
  [[ -z $baseline || -x $baseline/$tool ]] || { echo "no $baseline/$tool (--baseline DIR)" >&2; exit 2; }
done
if ((all)); then
  pair_names=$(for d in "$corpus"/*/; do
    [[ -f $d/old && -f $d/new ]] && basename "$d"; done)
fi
pairs=()
for p in $pair_names; do
  if [[ -r $corpus/$p/old && -r $corpus/$p/new ]]; then pairs+=("$p"); else
    echo "skipping $p: no $corpus/$p/old and new" >&2; fi
done
((${#pairs[@]})) || { echo "no pairs in $corpus" >&2; exit 2; }

tools=(kovrel xdelta3 zstd)
[[ -n $baseline ]] && tools=(kovrel baseline xdelta3 zstd)
for tool in xdelta3 zstd; do
  command -v $tool >/dev/null || echo "$tool not installed: its columns stay empty" >&2
done

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
out=${raw:-$tmp}
: >"$out"
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
src=$(git -C "${src:-$here}" describe --always --dirty 2>/dev/null) || src=''
[[ -n $src ]] || src='?'
{
  printf 'H\tdate\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'H\tnproc\t%s\n' "$(nproc)"
  printf 'H\tbuild\t%s\n' "$src"
  printf 'H\tbaseline\t%s\n' "$baseline"
  printf 'H\txdelta3\t%s\n' "$(xdelta3 -V 2>&1 | sed -n '1s/^Xdelta version \([^,]*\).*/xdelta3 \1/p')"
  printf 'H\tzstd\t%s\n' "$(zstd -V 2>/dev/null | sed -n 's/.* \(v[0-9.]*\).*/zstd \1/p')"
  for p in "${pairs[@]}"; do
    printf 'F\t%s\t%s\t%s\n' "$p" "$(stat -Lc %s "$corpus/$p/old")" "$(stat -Lc %s "$corpus/$p/new")"
  done
} >>"$out"

for ((run = 1; run <= runs; ++run)); do
  # Rotate the order of the tools from run to run.
  shift_by=$(((run - 1) % ${#tools[@]}))
  order=("${tools[@]:shift_by}" "${tools[@]:0:shift_by}")
  list=$(IFS=,; echo "${order[*]}")
  for cpus in $cpusets; do
    if [[ $cpus == all ]]; then pin=() cores=$(nproc); else
      pin=(taskset -c "$cpus") cores=$(taskset -c "$cpus" nproc); fi
    for p in "${pairs[@]}"; do
      echo "run $run/$runs, $cores cores, $p: $list" >&2
      "${pin[@]}" "$here/compare_peers.sh" --tsv --name "$p" --tools "$list" --timeout "$limit" \
        ${baseline:+--baseline "$baseline"} "$build" "$corpus/$p/old" "$corpus/$p/new" |
        sed "s/^/M\t$run\t$cores\t/" >>"$out"
    done
  done
done
tables "$out"
