#!/usr/bin/env bash
# The README's tables of the creator's stages alone (not a test), as
# Markdown: the library suffix sort against the prefix-doubling sort on the
# corpus's old executables and on generated inputs (bench_suffix_array), and
# the delta scan's seconds per MiB on the twin-copy families next to random
# data at 1, 4 and 16 MiB (bench_scan --families).
#
#   bench/sort_tables.sh [--build DIR] [CORPUS]
#     CORPUS       directory of PAIR/old (or CORPUS=...; /work/corpus when
#                  neither is given and it exists; without one, the generated
#                  inputs only)
#     --build DIR  build directory with bench_suffix_array and bench_scan
#                  (default build)
#   PAIRS="..."      the pairs whose old file is sorted (default
#                    "esbuild-bin biome-bin bun-bin")
#   SCAN_ARGS="..."  more options for bench_scan (e.g. "--threads 4")
#
# Each figure is one run; wrap the script in taskset to limit the cores.
set -uo pipefail
build=build
corpus=${CORPUS:-}
pair_names=${PAIRS:-"esbuild-bin biome-bin bun-bin"}
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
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
echo "Suffix sort, MB/s of input (the library sort's peak memory):"
echo
echo "| input | MB | library sort | doubling sort | speed-up | peak MiB |"
echo "|---|---:|---:|---:|---:|---:|"
"$build/bench_suffix_array" --generated "${files[@]}" >"$tmp" || status=1
# "  S MB  library L MB/s  doubling D MB/s  xR  peak P MiB  ok NAME"
awk -v corpus="${corpus:-//}" '
  function num(v) { v += 0; return v >= 100 ? sprintf("%.0f", v) : v >= 1 ? sprintf("%.1f", v) : sprintf("%.2g", v) }
  { sub(/MB\/s +x +/, "MB/s x") }  # the speed-up is printed "x  12.3"
  $2 == "MB" && $3 == "library" {
    name = ""; for (i = 14; i <= NF; ++i) name = name (i > 14 ? " " : "") $i
    sub("^" corpus "/", "", name); sub("^generated ", "", name)
    if ($13 != "ok") name = name " (" $13 ")"
    printf "| %s | %s | %s | %s | %s | %s |\n", name, $1, num($4), num($7), num(substr($9, 2)), $11
    next
  }
  { print "    " $0 > "/dev/stderr" }' "$tmp"
echo
echo "Delta scan, seconds per MiB of new file (twin copies: old = A A', new = A'):"
echo
# shellcheck disable=SC2086
"$build/bench_scan" --families --scan-only ${SCAN_ARGS:-} >"$tmp" || status=1
# "NAME 4 MiB  old ... | sort S s | search ... | scan R MB/s T s X s/MiB, ..."
awk -F'|' '
  {
    split($1, head, " old "); name = head[1]
    if (!match(name, / [0-9]+ MiB *$/)) { print "    " $0 > "/dev/stderr"; next }
    size = substr(name, RSTART + 1); sub(/ MiB *$/, "", size); family = substr(name, 1, RSTART - 1)
    per = ""
    for (i = 2; i <= NF; ++i) if ($i ~ /s\/MiB/) { n = split($i, w, " "); for (j = 1; j <= n; ++j) if (w[j] ~ /^s\/MiB/) per = w[j - 1] }
    if (!(family in seen)) { seen[family] = 1; families[++nf] = family }
    if (!(size in sizes)) { sizes[size] = 1; order[++ns] = size }
    cell[family, size] = per
  }
  END {
    line = "| family |"; rule = "|---|"
    for (s = 1; s <= ns; ++s) { line = line " " order[s] " MiB |"; rule = rule "---:|" }
    line = line " largest / random |"; rule = rule "---:|"
    print line; print rule
    last = order[ns]
    for (f = 1; f <= nf; ++f) {
      line = "| " families[f] " |"
      for (s = 1; s <= ns; ++s) line = line " " cell[families[f], order[s]] " |"
      r = cell["random", last]
      line = line " " (r > 0 ? sprintf("%.1f", cell[families[f], last] / r) : "-") " |"
      print line
    }
  }' "$tmp"
exit $status
