#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/PERFORMANCE.md's whole-tool tables (not a test), in one run: runs
# bench/compare_peers.sh on corpus pairs, several times, on all cores and on
# a few, and prints Markdown tables of the medians: patch sizes of kovrel
# (classic default and --best, format 2 and format 2 --best), xdelta3 -9 -S
# djw and zstd -19 --long=31 --patch-from; creation time and peak memory of
# kovrel, kovrel --format=2, a baseline build, xdelta3 and zstd; application
# time and peak memory of kovmira on both formats, the baseline, zstd -d and
# xdelta3 -d; with the ratios kovrel/xdelta3, format 2/zstd, format 2/the
# smallest other patch and against the baseline, and a summary of them.
# Every rebuilt file is compared with NEW; a mismatch, failure or timeout
# shows in its cell and makes the exit status 1.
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
#     --skip LIST      space-separated PAIR@CPUS to leave out, e.g.
#                      "bun-bin@0,1" (or SKIP=...; none by default)
#     --zstd-runs N    runs in which zstd -19's creation is timed, the
#                      slowest command by far (or ZSTD_RUNS=...; default 1);
#                      later runs apply the patch of the last of them again
#     --no-best        leave out the --best patches (made once, in the first
#                      run on the first CPU list, for their sizes)
#     --timeout S      a command still running after S seconds is stopped
#                      and noted as TIMEOUT (or TIMEOUT=...; default 300)
#     --raw FILE       also keep the raw measurements in FILE
#     --from-raw FILE  no measuring: the tables of an earlier --raw FILE
#
# Runs are interleaved: each run measures every CPU list and pair once, and
# the order of the tools rotates from run to run, so noise on a shared
# machine falls on all tools alike. Commands run one at a time. Figures are
# whole-process wall-clock seconds and peak resident size; the load average
# is noted before every CPU list of every run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=build
baseline=${BASELINE:-}
runs=${RUNS:-3}
cpusets=${CPUSETS:-"all 0,1"}
pair_names=${PAIRS:-"esbuild-bin biome-bin bun-bin"}
corpus=${CORPUS:-}
limit=${TIMEOUT:-300}
skip=${SKIP:-}
zstd_runs=${ZSTD_RUNS:-1}
all=0 best=1 raw='' from_raw=''
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cpus) cpusets=$2; shift 2 ;;
    --pairs) pair_names=$2; shift 2 ;;
    --all) all=1; shift ;;
    --skip) skip=$2; shift 2 ;;
    --zstd-runs) zstd_runs=$2; shift 2 ;;
    --no-best) best=0; shift ;;
    --timeout) limit=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    --from-raw) from_raw=$2; shift 2 ;;
    -h | --help) sed -n '3,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) corpus=$1; shift ;;
  esac
done

# tables RAW: Markdown tables from raw lines. Lines: "H key value",
# "F pair old_bytes new_bytes", "L run cores load_average", "M run cores
# pair tool size create_s create_kib apply_s apply_kib status" (create_s
# "=" where an earlier run's patch was applied again).
tables() {
  awk -F'\t' -f - "$1" <<'AWK'
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      if (n == 0) return ""
      for (i = 2; i <= n; ++i)  # insertion sort, n is small
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function add(key, value) { list[key] = (key in list ? list[key] " " : "") value }
    function secs(c, p, t, what) { return median(list[c SUBSEP p SUBSEP t SUBSEP what "_s"]) }
    function cell(c, p, t, what,   k, note, v) {  # "1.23 s, 45 MiB", failed runs noted
      k = c SUBSEP p SUBSEP t
      if (!(k in seen)) return "-"
      note = bad[k, what] == "" ? "" : " " bad[k, what]
      if (!((k, what) in good)) return note == "" ? "-" : substr(note, 2)  # "-": no patch to apply
      v = secs(c, p, t, what)
      return sprintf(v < 1 ? "%.3f s, %.0f MiB%s" : "%.2f s, %.0f MiB%s", v,
                     median(list[k SUBSEP what "_kib"]) / 1024, note)
    }
    function has(c, p, t, what) { return (c, p, t, what) in good }
    function ratio(c, p, t1, t2, what,   b) {  # time of t1 / time of t2, noted for the summary
      if (!has(c, p, t1, what) || !has(c, p, t2, what)) return "-"
      b = secs(c, p, t2, what)
      if (b <= 0) return "-"
      r = secs(c, p, t1, what) / b
      sum_log[c, t1, t2, what] += log(r); ++count[c, t1, t2, what]
      if (!((c, t1, t2, what) in top) || r > top[c, t1, t2, what]) { top[c, t1, t2, what] = r; top_pair[c, t1, t2, what] = p }
      if (!((c, t1, t2, what) in low) || r < low[c, t1, t2, what]) { low[c, t1, t2, what] = r; low_pair[c, t1, t2, what] = p }
      if (new[p] >= 1e6) { big_log[c, t1, t2, what] += log(r); ++big_count[c, t1, t2, what]
        if (!((c, t1, t2, what) in big_top) || r > big_top[c, t1, t2, what]) { big_top[c, t1, t2, what] = r; big_top_pair[c, t1, t2, what] = p } }
      return sprintf("%.2f", r)
    }
    function summary(c, t1, t2, what, big,   k) {  # "gmean 0.42 (0.21 biome-bin to 1.52 edits)"
      k = c SUBSEP t1 SUBSEP t2 SUBSEP what
      if (big) return big_count[k] ? sprintf("%.2f (at most %.2f, %s)", exp(big_log[k] / big_count[k]), big_top[k], big_top_pair[k]) : "-"
      return count[k] ? sprintf("%.2f (%.2f %s to %.2f %s)", exp(sum_log[k] / count[k]),
                                low[k], low_pair[k], top[k], top_pair[k]) : "-"
    }
    function mb(bytes) { return sprintf("%.1f", bytes / 1e6) }
    function sized(p, t,   ci, k) {  # the patch size of p by t on any CPU list, or ""
      for (ci = 1; ci <= ncores; ++ci) { k = cores[ci] SUBSEP p SUBSEP t; if (k in size) return size[k] }
      return ""
    }
    function size_cell(p, t,   s) {
      s = sized(p, t)
      if (s != "") return s
      return (cores[1] SUBSEP p SUBSEP t) in seen ? "failed" : "-"
    }
    $1 == "H" { head[$2] = $3; next }
    $1 == "F" { if (!($2 in old)) pairs[++npairs] = $2; old[$2] = $3; new[$2] = $4; next }
    $1 == "L" { if (load_min == "" || $4 + 0 < load_min) load_min = $4 + 0; if ($4 + 0 > load_max) load_max = $4 + 0; next }
    $1 == "M" {
      c = $3; p = $4; t = $5; k = c SUBSEP p SUBSEP t
      if (!(c in cores_seen)) { cores_seen[c] = 1; cores[++ncores] = c }
      seen[k] = 1; tools[t] = 1; runs_seen[$2] = 1
      if ($6 != "-") {
        for (kk in size) { split(kk, f, SUBSEP); if (f[2] == p && f[3] == t && size[kk] != $6) drift[p SUBSEP t] = 1 }
        size[k] = $6
      }
      if ($7 != "-" && $7 != "=") { good[k, "create"] = 1; add(k SUBSEP "create_s", $7); add(k SUBSEP "create_kib", $8) }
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
      printf "Measured %s on %s cores (`nproc`, %s), medians of %d interleaved runs", head["date"], head["nproc"], head["cpu"] == "" ? "?" : head["cpu"], n
      if (head["minutes"] != "") printf " (the whole run: %s min)", head["minutes"]
      printf "; whole-process wall-clock time and peak resident memory, on a machine shared with other work"
      if (load_max != "") printf " (load average %.1f to %.1f)", load_min, load_max
      printf ".\nkovrel %s; today = %s; %s; %s", head["build"], head["baseline"] == "" ? "not measured" : head["baseline"], head["xdelta3"], head["zstd"]
      if (head["zstd_runs"] != "") printf "; zstd -19 creation timed in %s run(s), its patch applied in all", head["zstd_runs"]
      if (head["skip"] != "") printf "; left out: %s", head["skip"]
      printf ".\n\n"

      has_best = ("best" in tools); has_best2 = ("format2-best" in tools)
      printf "Patch size in bytes (format 2 as %% of new); \"smallest other\" is the smallest of xdelta3, zstd%s:\n\n", has_best ? " and kovrel --best" : ""
      printf "| pair | old MB | new MB | kovrel |%s format 2 |%s xdelta3 -9 -S djw | zstd -19 --long=31 | format 2 / kovrel | format 2 / smallest other |%s\n",
             has_best ? " kovrel --best |" : "", has_best2 ? " format 2 --best |" : "", has_best2 ? " format 2 --best / smallest other |" : ""
      printf "|---|---:|---:|---:|%s---:|%s---:|---:|---:|---:|%s\n", has_best ? "---:|" : "", has_best2 ? "---:|" : "", has_best2 ? "---:|" : ""
      for (i = 1; i <= npairs; ++i) {
        p = pairs[i]; d = sized(p, "kovrel"); f2 = sized(p, "format2"); f2b = sized(p, "format2-best")
        other = ""
        split("xdelta3 zstd best", ts, " ")
        for (j = 1; j <= 3; ++j) { s = sized(p, ts[j]); if (s != "" && (other == "" || s + 0 < other + 0)) other = s }
        fcell = f2 == "" ? size_cell(p, "format2") : sprintf("%d (%.2f%%)", f2, new[p] > 0 ? 100 * f2 / new[p] : 0)
        printf "| %s | %s | %s | %s |%s %s |%s %s | %s | %s | %s |%s\n", p, mb(old[p]), mb(new[p]), size_cell(p, "kovrel"),
               has_best ? " " size_cell(p, "best") " |" : "", fcell, has_best2 ? " " size_cell(p, "format2-best") " |" : "",
               size_cell(p, "xdelta3"), size_cell(p, "zstd"),
               (f2 != "" && d > 0) ? sprintf("%.3f", f2 / d) : "-",
               (f2 != "" && other > 0) ? sprintf("%.3f", f2 / other) : "-",
               has_best2 ? " " ((f2b != "" && other > 0) ? sprintf("%.3f", f2b / other) : "-") " |" : ""
        if (f2 != "" && d >= 1024) { f2_log += log(f2 / d); ++f2_n }
        if (f2b != "" && d >= 1024) { f2b_log += log(f2b / d); ++f2b_n }
        if (f2 != "" && other > 0) { ++o_n; if (f2 <= 0.95 * other) ++o_95; if (f2 <= other) ++o_1 }
      }
      if (f2_n) {
        printf "\nFormat 2 / kovrel, geometric mean over the %d pairs whose classic patch is at least 1 KiB: %.3f", f2_n, exp(f2_log / f2_n)
        if (f2b_n) printf " (format 2 --best: %.3f)", exp(f2b_log / f2b_n)
        printf "; format 2 at most 0.95 of the smallest other patch on %d of %d pairs, at most 1.0 on %d.\n", o_95, o_n, o_1
      }
      for (kk in drift) { split(kk, f, SUBSEP); printf "\nWARNING: %s's patch of %s differs between CPU lists or runs.\n", f[2], f[1]; failed = 1 }

      has_base = ("baseline" in tools)
      printf "\nCreation, seconds and peak memory:\n\n"
      printf "| pair | cores | kovrel | format 2 |%s xdelta3 -9 -S djw | zstd -19 --long=31 | kovrel / xdelta3 | format 2 / xdelta3 | format 2 / kovrel |%s kovrel memory / (old + new) |\n",
             has_base ? " today |" : "", has_base ? " kovrel / today |" : ""
      printf "|---|---:|---:|---:|%s---:|---:|---:|---:|---:|%s---:|\n", has_base ? "---:|" : "", has_base ? "---:|" : ""
      for (i = 1; i <= npairs; ++i) for (ci = 1; ci <= ncores; ++ci) {
        p = pairs[i]; c = cores[ci]; k = c SUBSEP p SUBSEP "kovrel"
        if (!((k) in seen) && !((c SUBSEP p SUBSEP "format2") in seen)) continue
        m = ((k, "create") in good) ? sprintf("%.1f", median(list[k SUBSEP "create_kib"]) * 1024 / (old[p] + new[p])) : "-"
        printf "| %s | %s | %s | %s |%s %s | %s | %s | %s | %s |%s %s |\n", p, c, cell(c, p, "kovrel", "create"),
               cell(c, p, "format2", "create"), has_base ? " " cell(c, p, "baseline", "create") " |" : "",
               cell(c, p, "xdelta3", "create"), cell(c, p, "zstd", "create"),
               ratio(c, p, "kovrel", "xdelta3", "create"), ratio(c, p, "format2", "xdelta3", "create"),
               ratio(c, p, "format2", "kovrel", "create"),
               has_base ? " " ratio(c, p, "kovrel", "baseline", "create") " |" : "", m
      }
      printf "\nApplication, seconds and peak memory:\n\n"
      printf "| pair | cores | kovmira | format 2 |%s zstd -d --long=31 | xdelta3 -d | kovmira / zstd | format 2 / zstd | format 2 / kovmira |%s\n",
             has_base ? " today |" : "", has_base ? " kovmira / today |" : ""
      printf "|---|---:|---:|---:|%s---:|---:|---:|---:|---:|%s\n", has_base ? "---:|" : "", has_base ? "---:|" : ""
      for (i = 1; i <= npairs; ++i) for (ci = 1; ci <= ncores; ++ci) {
        p = pairs[i]; c = cores[ci]
        if (!((c SUBSEP p SUBSEP "kovrel") in seen) && !((c SUBSEP p SUBSEP "format2") in seen)) continue
        printf "| %s | %s | %s | %s |%s %s | %s | %s | %s | %s |%s\n", p, c, cell(c, p, "kovrel", "apply"),
               cell(c, p, "format2", "apply"), has_base ? " " cell(c, p, "baseline", "apply") " |" : "",
               cell(c, p, "zstd", "apply"), cell(c, p, "xdelta3", "apply"),
               ratio(c, p, "kovrel", "zstd", "apply"), ratio(c, p, "format2", "zstd", "apply"),
               ratio(c, p, "format2", "kovrel", "apply"),
               has_base ? " " ratio(c, p, "kovrel", "baseline", "apply") " |" : ""
      }
      printf "\nThe ratios in brief: geometric mean over the pairs (lowest and highest); for application also over the pairs whose new file is at least 1 MB (and the highest):\n\n"
      printf "| cores | kovrel / xdelta3 create | format 2 / xdelta3 create | format 2 / kovrel create | kovmira / zstd apply | format 2 / zstd apply | format 2 / zstd apply, new >= 1 MB |\n"
      printf "|---:|---:|---:|---:|---:|---:|---:|\n"
      for (ci = 1; ci <= ncores; ++ci) {
        c = cores[ci]
        printf "| %s | %s | %s | %s | %s | %s | %s |\n", c, summary(c, "kovrel", "xdelta3", "create"),
               summary(c, "format2", "xdelta3", "create"), summary(c, "format2", "kovrel", "create"),
               summary(c, "kovrel", "zstd", "apply"), summary(c, "format2", "zstd", "apply"),
               summary(c, "format2", "zstd", "apply", 1)
      }
      if (failed) { printf "\nSome runs failed, timed out or rebuilt a different file (noted in their cells; medians are of the other runs).\n"; exit 1 }
    }
AWK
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

tools=(kovrel format2 xdelta3 zstd)
[[ -n $baseline ]] && tools=(kovrel format2 baseline xdelta3 zstd)
for tool in xdelta3 zstd; do
  command -v $tool >/dev/null || echo "$tool not installed: its columns stay empty" >&2
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=${raw:-$work/raw}
: >"$out"
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null)
src=$(git -C "${src:-$here}" describe --always --dirty 2>/dev/null) || src=''
[[ -n $src ]] || src='?'
started=$SECONDS
{
  printf 'H\tdate\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'H\tnproc\t%s\n' "$(nproc)"
  printf 'H\tcpu\t%s\n' "$(sed -n '/^model name/{s/^[^:]*: *//p;q}' /proc/cpuinfo)"
  printf 'H\tbuild\t%s\n' "$src"
  printf 'H\tbaseline\t%s\n' "$baseline"
  printf 'H\txdelta3\t%s\n' "$(xdelta3 -V 2>&1 | sed -n '1s/^Xdelta version \([^,]*\).*/xdelta3 \1/p')"
  printf 'H\tzstd\t%s\n' "$(zstd -V 2>/dev/null | sed -n 's/.* \(v[0-9.]*\).*/zstd \1/p')"
  printf 'H\tzstd_runs\t%s\n' "$zstd_runs"
  printf 'H\tskip\t%s\n' "$skip"
  for p in "${pairs[@]}"; do
    printf 'F\t%s\t%s\t%s\n' "$p" "$(stat -Lc %s "$corpus/$p/old")" "$(stat -Lc %s "$corpus/$p/new")"
  done
} >>"$out"

first_cpus=${cpusets%% *}
for ((run = 1; run <= runs; ++run)); do
  # Rotate the order of the tools from run to run.
  shift_by=$(((run - 1) % ${#tools[@]}))
  order=("${tools[@]:shift_by}" "${tools[@]:0:shift_by}")
  reuse=''
  ((run > zstd_runs)) && reuse=zstd
  for cpus in $cpusets; do
    if [[ $cpus == all ]]; then pin=() cores=$(nproc); else
      pin=(taskset -c "$cpus") cores=$(taskset -c "$cpus" nproc); fi
    printf 'L\t%s\t%s\t%s\n' "$run" "$cores" "$(cut -d' ' -f1 /proc/loadavg)" >>"$out"
    for p in "${pairs[@]}"; do
      [[ " $skip " == *" $p@$cpus "* ]] && continue
      list=$(IFS=,; echo "${order[*]}")
      # The --best patches only for their sizes: once, after the others.
      ((best && run == 1)) && [[ $cpus == "$first_cpus" ]] && list+=,best,format2-best
      echo "run $run/$runs, $cores cores, $p: $list ($((SECONDS - started)) s so far)" >&2
      "${pin[@]}" "$here/compare_peers.sh" --tsv --name "$p" --tools "$list" --timeout "$limit" \
        --keep "$work/patches-$cores" --reuse "$reuse" \
        ${baseline:+--baseline "$baseline"} "$build" "$corpus/$p/old" "$corpus/$p/new" |
        sed "s/^/M\t$run\t$cores\t/" >>"$out"
    done
  done
done
printf 'H\tminutes\t%s\n' "$(awk -v s=$((SECONDS - started)) 'BEGIN { printf "%.1f", s / 60 }')" >>"$out"
tables "$out"
