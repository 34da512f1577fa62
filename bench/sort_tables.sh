#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/PERFORMANCE.md's tables of the creator's stages alone (not a test), as
# Markdown: the engine's suffix sort on 1, 2, 4 and every core against the
# system libdivsufsort, on the corpus's old executables and on generated
# inputs (bench_suffix_array), and
# the delta scan's seconds per MiB on the twin-copy families next to random
# data at 1, 4 and 16 MiB (bench_scan --families).
#
#   bench/sort_tables.sh [--build DIR] [--part sort|scan] [CORPUS]
#     CORPUS       directory of PAIR/old (or CORPUS=...; /work/corpus when
#                  neither is given and it exists; without one, the generated
#                  inputs only)
#     --build DIR  build directory with bench_suffix_array and bench_scan
#                  (default build)
#     --part P     only the sort table (sort) or only the scan table (scan)
#   PAIRS="..."      the pairs whose old file is sorted (default
#                    "esbuild-bin biome-bin bun-bin")
#   SCAN_ARGS="..."  more options for bench_scan (e.g. "--threads 4")
#   FAMILIES="..."   the families of bench_scan --families, |-separated
#                    (default "random|twin random|twin period 9|twin period 100")
#   SIZES="..."      their sizes in MiB (default "1 4 16")
#   SCAN_TIMEOUT=S   seconds after which one family's scan is stopped
#                    (default 300); its cell then shows a lower bound, and
#                    its larger sizes are not run
#
# Each figure is one run, each family and size in a process of its own;
# wrap the script in taskset to limit the cores.
set -uo pipefail
build=build
corpus=${CORPUS:-}
pair_names=${PAIRS:-"esbuild-bin biome-bin bun-bin"}
part=all
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --part) part=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) corpus=$1; shift ;;
  esac
done
[[ -n $corpus || ! -d /work/corpus ]] || corpus=/work/corpus
for tool in bench_suffix_array bench_scan; do
  [[ -x $build/$tool ]] || { echo "no $build/$tool (--build DIR)" >&2; exit 2; }
done
files=()
for p in $pair_names; do
  if [[ -n $corpus && -r $corpus/$p/old ]]; then files+=("$corpus/$p/old"); else
    echo "skipping $p: no old file in the corpus" >&2; fi
done
status=0
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores (\`nproc\`), one run each."
echo
if [[ $part != scan ]]; then
"$build/bench_suffix_array" --generated "${files[@]}" >"$tmp" || status=1
echo "Suffix sort, MB/s of input: the system libdivsufsort on one thread, the"
echo "engine's copy on 1, 2, 4 and every core (its speed-up over the system"
echo "library), and the peak memory of the engine's sort:"
echo
# "  S MB  system L MB/s  engine  1T R (xF)  2T R (xF) ...  peak P MiB (+B)  ok NAME"
awk -v corpus="${corpus:-//}" '
  function num(v) { v += 0; return v >= 100 ? sprintf("%.0f", v) : v >= 1 ? sprintf("%.1f", v) : sprintf("%.2g", v) }
  $2 == "MB" && $3 == "system" {
    line = $0; sub(/^ +/, "", line); gsub(/\(x/, "x", line); gsub(/\(\+ */, "+", line); gsub(/\)/, "", line)
    k = split(line, f, / +/)
    if (!header) {
      printf "| input | MB | system, 1T |"
      for (i = 7; f[i] != "peak"; i += 3) printf " engine, %s |", f[i]
      printf " peak MiB |\n|---|---:|---:|"
      for (i = 7; f[i] != "peak"; i += 3) printf "---:|"
      printf "---:|\n"
      header = 1
    }
    cells = ""
    for (i = 7; f[i] != "peak"; i += 3) cells = cells sprintf(" %s (%s) |", num(f[i + 1]), f[i + 2])
    name = ""; for (j = i + 5; j <= k; ++j) name = name (j > i + 5 ? " " : "") f[j]
    sub("^" corpus "/", "", name); sub("^generated ", "", name)
    if (f[i + 4] != "ok") name = name " (" f[i + 4] ")"
    printf "| %s | %s | %s |%s %s |\n", name, f[1], num(f[4]), cells, f[i + 1]
    next
  }
  { print "    " $0 > "/dev/stderr" }' "$tmp"
echo
fi
[[ $part == sort ]] && exit $status

echo "Delta scan, seconds per MiB of new file (twin copies: old = A A', new = A'):"
echo
limit=${SCAN_TIMEOUT:-300}
IFS='|' read -ra families <<<"${FAMILIES:-random|twin random|twin period 9|twin period 100}"
: >"$tmp"
declare -A stopped=()
for size in ${SIZES:-1 4 16}; do
  for family in "${families[@]}"; do
    name="$family $size MiB"
    # bench_scan --only matches by substring: "random 4 MiB" runs "twin
    # random 4 MiB" too, and then that one is measured already.
    grep -q "^$name  *old " "$tmp" && continue
    if [[ -n ${stopped[$family]:-} ]]; then echo "$name old SKIPPED" >>"$tmp"; continue; fi
    # shellcheck disable=SC2086
    timeout -k 5 "$limit" "$build/bench_scan" --families --scan-only ${SCAN_ARGS:-} \
      --only "$name" >>"$tmp"
    rc=$?
    ((rc == 0)) && continue
    if ((rc != 124 && rc != 137)); then status=1; continue; fi
    for other in "${families[@]}"; do  # the ones this run did not reach
      [[ "$other $size MiB" == *"$name"* ]] || continue
      grep -q "^$other $size MiB  *old " "$tmp" && continue
      echo "$other $size MiB old TIMEOUT" >>"$tmp"
      stopped[$other]=1
    done
  done
done
# "NAME 4 MiB  old ... | sort S s | search ... | scan R MB/s T s X s/MiB, ..."
awk -F'|' -v limit="$limit" '
  {
    split($1, head, " old "); name = head[1]
    if (!match(name, / [0-9]+ MiB *$/)) { print "    " $0 > "/dev/stderr"; next }
    size = substr(name, RSTART + 1); sub(/ MiB *$/, "", size); family = substr(name, 1, RSTART - 1)
    if ($0 ~ /old TIMEOUT/) timed_out = 1
    per = $0 ~ /old TIMEOUT/ ? sprintf("> %.3g", limit / size) : $0 ~ /old SKIPPED/ ? "not run" : ""
    for (i = 2; i <= NF; ++i) if ($i ~ /s\/MiB/) { n = split($i, w, " "); for (j = 1; j <= n; ++j) if (w[j] ~ /^s\/MiB/) per = w[j - 1] }
    if (!(family in seen)) { seen[family] = 1; families[++nf] = family }
    if (!(size in sizes)) { sizes[size] = 1; order[++ns] = size }
    cell[family, size] = per
  }
  END {
    line = "| family |"; rule = "|---|"
    for (s = 1; s <= ns; ++s) { line = line " " order[s] " MiB |"; rule = rule "---:|" }
    line = line " / random, at the largest size run |"; rule = rule "---:|"
    print line; print rule
    for (f = 1; f <= nf; ++f) {
      line = "| " families[f] " |"
      for (s = 1; s <= ns; ++s) line = line " " cell[families[f], order[s]] " |"
      q = "-"
      for (s = ns; s >= 1 && q == "-"; --s) {
        r = cell["random", order[s]]; v = cell[families[f], order[s]]
        if (r !~ /^[0-9.]+$/ || r <= 0) continue
        if (v ~ /^[0-9.]+$/) q = sprintf("%.1f", v / r)
        if (v ~ /^> /) q = sprintf("> %.3g", substr(v, 3) / r)
        if (q != "-") q = q " (" order[s] " MiB)"
      }
      print line " " q " |"
    }
    if (timed_out) printf "\n\"> N\": stopped after %d s, so more than N seconds per MiB; larger sizes of that family not run.\n", limit
  }' "$tmp"
exit $status
