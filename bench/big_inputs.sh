#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The big-input benchmark (not a test): for each pair directory (old.img and
# new.img, as bench/make_image_pair.sh makes them), patch creation by kovrel
# on the whole files, kovrel --memory, xdelta3 and zstd --patch-from, run one
# after the other in the same run so that the shared machine's noise falls on
# all alike; prints one markdown table with each tool's patch size, wall and
# CPU time and peak memory of creation, their ratios to xdelta3's, the
# application's time and memory, and whether the rebuilt file is exactly the
# new one.
#
#   bench/big_inputs.sh [PAIR_DIR ...]   (default /work/big/images/{1g,3g,8g})
#
# Environment:
#   KOVREL, KOVMIRA  the binaries (default ./build/kovrel, ./build/kovmira)
#   MEMORY           the memory bound of the bounded runs (default 2G): kovrel
#                    --memory=MEMORY and xdelta3 -B (whose maximum is 2 GiB)
#   TOOLS            which runs, in order (default kovrel,kovrel-memory,xdelta3,zstd)
#   ROUNDS           rounds of all runs, interleaved; the table has medians (default 1)
#   TIMEOUT          seconds before a command is stopped (default 7200)
#   TMPDIR           where the patches go, one at a time
#
# The runs:
#   kovrel          kovrel OLD NEW P; skipped with a note when its need, about
#                   5 x old + new bytes of memory, exceeds MemAvailable, and
#                   noted when the build refuses files past 2 GiB ("File too
#                   large")
#   kovrel-memory   kovrel --memory=MEMORY OLD NEW P; skipped with a note when
#                   the build has no --memory
#   xdelta3         xdelta3 -9 -B MEMORY -e -s OLD NEW P (-B at most 2 GiB: a
#                   source window of that size, so older matches are lost
#                   when old is bigger), applied by xdelta3 -d -B MEMORY -s OLD
#   zstd            zstd --patch-from=OLD --long=31 -19 -T0, applied by zstd -d
#                   --long=31 --patch-from=OLD: its window is at most 2 GiB
#                   (--long=31), and zstd 1.5.4 refuses files past 2 GB ("Can't
#                   handle files larger than 2 GB": noted as a skip); it holds
#                   old and new in memory and more (see its peak memory)
# Each patch is applied to standard output and compared with NEW by cmp, so
# no rebuilt file is written. For kovrel-memory the last column also says
# when its peak memory went above MEMORY and how its patch compares in size
# with the whole-file one. Times are /usr/bin/time's: wall-clock, CPU is
# user + system, memory the peak resident size of the process.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kovrel=${KOVREL:-./build/kovrel}
kovmira=${KOVMIRA:-./build/kovmira}
memory=${MEMORY:-2G}
tools=${TOOLS:-kovrel,kovrel-memory,xdelta3,zstd}
rounds=${ROUNDS:-1}
limit=${TIMEOUT:-7200}
if (($# == 0)); then set -- /work/big/images/1g /work/big/images/3g /work/big/images/8g; fi

to_bytes() {
  case $1 in
    *[Kk]) echo $((${1%?} << 10)) ;;
    *[Mm]) echo $((${1%?} << 20)) ;;
    *[Gg]) echo $((${1%?} << 30)) ;;
    *[Tt]) echo $((${1%?} << 40)) ;;
    *) echo "$1" ;;
  esac
}
mem_bytes=$(to_bytes "$memory")
xd_window=$((mem_bytes < 2147483648 ? mem_bytes : 2147483648))
available() { awk '/^MemAvailable:/ { printf "%.0f\n", $2 * 1024 }' /proc/meminfo; }
gib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1073741824 }'; }
has_memory_option=0
"$kovrel" --help 2>&1 | grep -q -- --memory && has_memory_option=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=$work/results.tsv
: >"$results"

# timed FILE CMD...: runs CMD under /usr/bin/time and timeout, its standard
# output to the file named by $out (or cmp with $compare), its standard error
# to $work/err; writes "wall cpu peak_kib" to FILE.
timed() {
  local file=$1; shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" timeout -k 10 "$limit" "$@" 2>"$work/err"
  local rc=$?
  awk '/^[0-9.]+ [0-9.]+ [0-9.]+ [0-9]+$/ { printf "%s %.2f %s\n", $1, $2 + $3, $4 }' \
    "$work/time" >"$file"
  return $rc
}

why() {  # the reason a command failed, from its standard error and status
  local rc=$1
  if grep -q 'File too large' "$work/err"; then
    echo "skipped: this build refuses files past 2 GiB"
  elif grep -q "Can't handle files larger than 2 GB" "$work/err"; then
    echo "skipped: zstd --patch-from takes no file past 2 GB"
  elif ((rc == 124 || rc == 137)); then
    echo "TIMEOUT after $limit s"
  else
    echo "FAILED ($rc): $(grep -v '^Command ' "$work/err" | head -1 | tr '\t|' '  ' | cut -c1-100)"
  fi
}

run() {  # pair round tool
  local pair=$1 round=$2 tool=$3 old=$1/old.img new=$1/new.img patch=$work/patch
  local create=() apply=()
  case $tool in
    kovrel)
      local need=$((5 * $(stat -c %s "$old") + $(stat -c %s "$new"))) avail
      avail=$(available)
      if ((need > avail)); then
        note "$pair" "$round" "$tool" "skipped: needs about $(gib "$need") GiB (5 x old + new), $(gib "$avail") GiB available"
        return
      fi
      create=("$kovrel" "$old" "$new" "$patch")
      apply=("$kovmira" "$old" - "$patch") ;;
    kovrel-memory)
      if ((!has_memory_option)); then
        note "$pair" "$round" "$tool" "skipped: this build has no --memory"
        return
      fi
      create=("$kovrel" "--memory=$memory" "$old" "$new" "$patch")
      apply=("$kovmira" "$old" - "$patch") ;;
    xdelta3)
      create=(xdelta3 -9 -B "$xd_window" -f -e -s "$old" "$new" "$patch")
      apply=(xdelta3 -d -B "$xd_window" -c -s "$old" "$patch") ;;
    zstd)
      create=(zstd -q -f --patch-from="$old" --long=31 -19 -T0 "$new" -o "$patch")
      apply=(zstd -q -d -c --long=31 --patch-from="$old" "$patch") ;;
    *) note "$pair" "$round" "$tool" "unknown tool"; return ;;
  esac
  rm -f "$patch"
  echo "$(date -u +%H:%M:%S) $pair round $round: ${create[*]}" >&2
  timed "$work/c" "${create[@]}" >/dev/null
  local rc=$?
  if ((rc != 0)); then
    note "$pair" "$round" "$tool" "$(why "$rc")"
    return
  fi
  local size ct ccpu cm at=- am=- result
  size=$(stat -c %s "$patch")
  read -r ct ccpu cm <"$work/c"
  timed "$work/a" "${apply[@]}" | cmp -s - "$new"
  local rcs=("${PIPESTATUS[@]}")
  if ((rcs[0] != 0)); then
    result=$(why "${rcs[0]}")
    result="apply ${result#skipped: }"
  elif ((rcs[1] != 0)); then
    result=MISMATCH
  else
    result=ok
    read -r at _ am <"$work/a"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$pair" "$round" "$tool" "$size" \
    "$ct" "$ccpu" "$cm" "$at" "$am" "$result" >>"$results"
  rm -f "$patch"
}

note() {  # pair round tool text
  printf '%s\t%s\t%s\t-\t-\t-\t-\t-\t-\t%s\n' "$1" "$2" "$3" "$4" >>"$results"
}

IFS=, read -ra tool_list <<<"$tools"
pairs=()
for pair in "$@"; do
  pair=${pair%/}
  if [[ -r $pair/old.img && -r $pair/new.img ]]; then
    pairs+=("$pair")
  else
    echo "big_inputs: no $pair/old.img and new.img; skipped" >&2
  fi
done
((${#pairs[@]})) || exit 1
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for pair in "${pairs[@]}"; do
  for ((round = 1; round <= rounds; round++)); do
    for tool in "${tool_list[@]}"; do run "$pair" "$round" "$tool"; done
  done
done

rev=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "Measured $started on $(nproc) cores (\`nproc\`), $(gib "$(awk '/^MemTotal:/ { printf "%.0f\n", $2 * 1024 }' /proc/meminfo)") GiB of memory, shared with other work; median of $rounds round(s), the runs interleaved."
echo "$("$kovrel" --version 2>&1 | head -1) (scripts at $rev); xdelta3 $(xdelta3 -V 2>&1 | head -1 | sed 's/.*version \([0-9.]*\).*/\1/'); $(zstd -V | sed 's/.*\(v[0-9.]*\).*/zstd \1/'); --memory=$memory, xdelta3 -B $xd_window."
echo
python3 - "$results" "$mem_bytes" "$memory" "${pairs[@]}" <<'PY'
import os, statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
bound, bound_name, pairs = int(sys.argv[2]), sys.argv[3], sys.argv[4:]
def med(vals):
    vals = [float(v) for v in vals if v != "-"]
    return statistics.median(vals) if vals else None
print("| pair | old GiB | new GiB | run | patch bytes | % of new | patch / xdelta3 | wall s | CPU s "
      "| peak MiB | wall / xdelta3 | memory / xdelta3 | apply s | apply MiB | round trip |")
print("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
for pair in pairs:
    old = os.path.getsize(f"{pair}/old.img")
    new = os.path.getsize(f"{pair}/new.img")
    tools = []
    for r in rows:
        if r[0] == pair and r[2] not in tools:
            tools.append(r[2])
    stats = {}
    for t in tools:
        mine = [r for r in rows if r[0] == pair and r[2] == t]
        ok = [r for r in mine if r[9] == "ok"]
        bad = [r[9] for r in mine if r[9] != "ok"]
        if ok:
            stats[t] = dict(size=float(ok[-1][3]), wall=med(r[4] for r in ok),
                            cpu=med(r[5] for r in ok), mem=med(r[6] for r in ok) / 1024,
                            awall=med(r[7] for r in ok), amem=med(r[8] for r in ok) / 1024,
                            result="ok" if not bad else f"ok in {len(ok)} of {len(mine)}: {bad[0]}")
        else:
            stats[t] = dict(result=bad[0])
    base = stats.get("xdelta3", {})
    bounded, whole = stats.get("kovrel-memory", {}), stats.get("kovrel", {})
    if "size" in bounded:  # the targets of the bounded mode
        if bounded["mem"] * 2**20 > bound:
            bounded["result"] += f"; peak above {bound_name}"
        if "size" in whole:
            bounded["result"] += f"; patch {bounded['size'] / whole['size']:.2f} x whole-file"
    def ratio(s, k):
        return f"{s[k] / base[k]:.2f}" if k in s and base.get(k) else "-"
    name = os.path.basename(pair)
    for t in tools:
        s = stats[t]
        if "size" not in s:
            print(f"| {name} | {old / 2**30:.2f} | {new / 2**30:.2f} | {t} | - | - | - | - | - | - | - | - | - | - | {s['result']} |")
            continue
        print(f"| {name} | {old / 2**30:.2f} | {new / 2**30:.2f} | {t} | {int(s['size'])} | "
              f"{100 * s['size'] / new:.2f}% | {ratio(s, 'size')} | {s['wall']:.1f} | {s['cpu']:.1f} | "
              f"{s['mem']:.0f} | {ratio(s, 'wall')} | {ratio(s, 'mem')} | {s['awall']:.1f} | "
              f"{s['amem']:.0f} | {s['result']} |")
PY
