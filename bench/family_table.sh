#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Creation time of the generated families (bench/make_families.sh) as a
# Markdown table (not a test): each family on every core and on one, for
# this build and optionally a baseline, with each time's ratio to the random
# pair's on the same cores and tool, and the peak memory against the bound
# 5 x old + new + 96 MB. Runs are interleaved: each run measures every
# family, core count and tool once; the medians are shown. Every patch is
# applied and compared with NEW.
#
#   bench/family_table.sh [--build DIR] [--baseline DIR] [--runs N] FAMILIES
#     FAMILIES        directory of FAMILY/old and FAMILY/new (make_families.sh)
#     --build DIR     build directory with kovrel and kovmira (default build)
#     --baseline DIR  DIR/kovrel for the "baseline" columns (default: none)
#     --runs N        runs whose medians are shown (default 3)
#     --one-core CPU  the CPU of the one-core runs (default 0)
set -euo pipefail
build=build baseline='' runs=3 cpu=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --one-core) cpu=$2; shift 2 ;;
    *) break ;;
  esac
done
dir=${1:?usage: family_table.sh [--build DIR] [--baseline DIR] [--runs N] FAMILIES}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
tools=(kovrel)
[[ -n $baseline ]] && tools+=(baseline)
raw=$tmp/raw
for ((r = 0; r < runs; r++)); do
  for fam in "$dir"/*/; do
    name=$(basename "$fam")
    for cores in all 1; do
      for tool in "${tools[@]}"; do
        bin=$build/kovrel
        [[ $tool == baseline ]] && bin=$baseline/kovrel
        pin=()
        [[ $cores == 1 ]] && pin=(taskset -c "$cpu")
        out=$tmp/$name.$tool.$cores.patch
        /usr/bin/time -f "%e %M" -o "$tmp/time" "${pin[@]}" "$bin" -q "$fam/old" "$fam/new" "$out"
        read -r secs kib <"$tmp/time"
        ok=ok
        "$build/kovmira" "$fam/old" "$tmp/rebuilt" "$out" && cmp -s "$tmp/rebuilt" "$fam/new" || ok=MISMATCH
        echo "$name $cores $tool $secs $kib $(stat -c %s "$fam/old") $(stat -c %s "$fam/new") $ok" >>"$raw"
      done
    done
  done
done
python3 - "$raw" "${tools[@]}" <<'PY'
import statistics, sys
raw, tools = sys.argv[1], sys.argv[2:]
rows = {}
for line in open(raw):
    name, cores, tool, secs, kib, old, new, ok = line.split()
    r = rows.setdefault((name, cores, tool), {"t": [], "m": [], "old": int(old), "new": int(new), "ok": True})
    r["t"].append(float(secs)); r["m"].append(int(kib)); r["ok"] &= ok == "ok"
med = {k: (statistics.median(v["t"]), statistics.median(v["m"])) for k, v in rows.items()}
names = sorted({k[0] for k in rows}, key=lambda n: (n != "random", n))
head = "| family | cores |"
rule = "|---|---:|"
for t in tools:
    head += f" {t} | {t} / random |"
    rule += "---:|---:|"
head += " kovrel memory / bound |"
rule += "---:|"
print(head); print(rule)
bad = False
for n in names:
    for cores in ("all", "1"):
        line = f"| {n} | {cores} |"
        for t in tools:
            secs, kib = med[(n, cores, t)]
            base = med.get(("random", cores, t), (secs, 0))[0]
            ok = rows[(n, cores, t)]["ok"]
            bad |= not ok
            line += f" {secs:.2f} s, {kib / 1024:.0f} MiB{'' if ok else ' MISMATCH'} | {secs / base if base else 0:.2f} |"
        r = rows[(n, cores, "kovrel")]
        bound = 5 * r["old"] + r["new"] + 96e6
        line += f" {med[(n, cores, 'kovrel')][1] * 1024 / bound:.2f} |"
        print(line)
sys.exit(1 if bad else 0)
PY
