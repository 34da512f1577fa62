#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-tool comparison with other delta tools (not a test): for each OLD NEW
# pair, prints patch size, creation and application time and peak memory of
# kovrel/kovmira and of the peers that are installed (xdelta3, zstd
# --patch-from, rdiff). Every rebuilt file is compared with NEW.
#
#   bench/compare_peers.sh [OPTIONS] [BUILD_DIR] OLD NEW [OLD NEW ...]
#     --tools LIST     comma-separated tools in the order they run (default
#                      kovrel,xdelta3,zstd,rdiff; add baseline for --baseline)
#     --baseline DIR   DIR/kovrel and DIR/kovmira, another build (e.g. the
#                      original tools), measured as the tool "baseline"
#     --tsv            one tab-separated line per pair and tool:
#                      pair tool patch_bytes create_s create_kib apply_s
#                      apply_kib ok|MISMATCH|FAILED|TIMEOUT, for performance_table.sh
#     --name NAME      the pair's name in --tsv lines (default OLD's path)
#     --timeout S      stop a command after S seconds (default 300) and count
#                      it as TIMEOUT
#
# Without pairs it uses a few related files of this machine. Each command runs
# under /usr/bin/time: seconds are wall-clock, memory is the peak resident
# size of the whole process. Wrap the script in taskset to limit the cores.
set -uo pipefail
build=build baseline='' tsv=0 name='' limit=300 tools=kovrel,xdelta3,zstd,rdiff
while [[ $# -gt 0 ]]; do
  case $1 in
    --tools) tools=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --tsv) tsv=1; shift ;;
    --name) name=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    *) break ;;
  esac
done
if [[ $# -gt 0 && -d $1 ]]; then build=$1; shift; fi
pairs=("$@")
if ((${#pairs[@]} == 0)); then
  pairs=(
    /usr/share/common-licenses/GPL-2 /usr/share/common-licenses/GPL-3
    /usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0 /usr/bin/python3.11
    /usr/bin/cmp /usr/bin/diff
  )
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure CMD...: runs CMD, leaves "seconds peak_kib" in $work/last; fails
# with "failed" or "timeout" in $work/why. The peak memory of the timeout
# wrapper's waited-for child is that of CMD.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/last" timeout -k 5 "$limit" "$@" \
    >/dev/null 2>"$work/stderr" && return
  local rc=$?
  if ((rc == 124 || rc == 137)); then echo TIMEOUT >"$work/why"; else echo FAILED >"$work/why"; fi
  echo "$(cat "$work/why"): $* ($(grep -v '^Command ' "$work/stderr"))" >&2
  return 1
}

row() {  # tool pair new patch rebuilt create_cmd... -- apply_cmd...
  local tool=$1 pair=$2 new=$3 patch=$4 rebuilt=$5; shift 5
  local create=() apply=()
  while [[ $1 != -- ]]; do create+=("$1"); shift; done; shift
  apply=("$@")
  rm -f "$patch" "$rebuilt"
  local ct=- cm=- at=- am=- size=- ok=FAILED
  if measure "${create[@]}"; then
    read -r ct cm <"$work/last"
    size=$(stat -c %s "$patch")
    if measure "${apply[@]}"; then
      read -r at am <"$work/last"
      ok=ok
      cmp -s "$new" "$rebuilt" || ok=MISMATCH
    else
      ok=$(cat "$work/why")
    fi
  else
    ok=$(cat "$work/why")
  fi
  if ((tsv)); then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
      "$pair" "$tool" "$size" "$ct" "$cm" "$at" "$am" "$ok"
  elif [[ $at == - ]]; then
    printf '  %-10s %s\n' "$tool" "$ok"
  else
    printf '  %-10s patch %10d  create %6.2fs %7d KiB  apply %6.2fs %7d KiB  %s\n' \
      "$tool" "$size" "$ct" "$cm" "$at" "$am" "$ok"
  fi
  rm -f "$patch" "$rebuilt"
  [[ $ok == ok ]]
}

status=0
IFS=, read -ra tool_list <<<"$tools"
for ((i = 0; i + 1 < ${#pairs[@]}; i += 2)); do
  old=${pairs[i]} new=${pairs[i + 1]}
  [[ -r $old && -r $new ]] || { echo "skipping $old $new" >&2; continue; }
  pair=${name:-$old}
  ((tsv)) ||
    printf '%s (%d) -> %s (%d)\n' "$old" "$(stat -Lc %s "$old")" "$new" "$(stat -Lc %s "$new")"
  for tool in "${tool_list[@]}"; do
    case $tool in
      kovrel | baseline)
        dir=$build
        if [[ $tool == baseline ]]; then
          [[ -n $baseline ]] || { echo "baseline: no --baseline DIR" >&2; status=1; continue; }
          dir=$baseline
        fi
        row "$tool" "$pair" "$new" "$work/k.patch" "$work/k.out" \
          "$dir/kovrel" "$old" "$new" "$work/k.patch" -- \
          "$dir/kovmira" "$old" "$work/k.out" "$work/k.patch" || status=1
        ;;
      xdelta3)
        command -v xdelta3 >/dev/null || continue
        row xdelta3 "$pair" "$new" "$work/x.patch" "$work/x.out" \
          xdelta3 -9 -S djw -f -e -s "$old" "$new" "$work/x.patch" -- \
          xdelta3 -f -d -s "$old" "$work/x.patch" "$work/x.out" || status=1
        ;;
      zstd)
        command -v zstd >/dev/null || continue
        row zstd "$pair" "$new" "$work/z.patch" "$work/z.out" \
          zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$work/z.patch" -- \
          zstd -q -f -d --long=31 --patch-from="$old" "$work/z.patch" -o "$work/z.out" || status=1
        ;;
      rdiff)
        command -v rdiff >/dev/null || continue
        rm -f "$work/sig"; rdiff signature "$old" "$work/sig"
        row rdiff "$pair" "$new" "$work/r.patch" "$work/r.out" \
          rdiff -f delta "$work/sig" "$new" "$work/r.patch" -- \
          rdiff -f patch "$old" "$work/r.patch" "$work/r.out" || status=1
        ;;
      *) echo "unknown tool: $tool" >&2; status=1 ;;
    esac
  done
done
exit $status
