#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-tool comparison with other delta tools (not a test): for each OLD NEW
# pair, prints patch size, creation and application time and peak memory of
# kovrel/kovmira (classic default, --best, --format=2 and both) and of the
# peers that are installed (xdelta3, zstd --patch-from, rdiff). Every rebuilt
# file is compared with NEW.
#
#   bench/compare_peers.sh [OPTIONS] [BUILD_DIR] OLD NEW [OLD NEW ...]
#     --tools LIST     comma-separated tools in the order they run (default
#                      kovrel,format2,xdelta3,zstd,rdiff); also best (kovrel
#                      --best), format2-best (--format=2 --best) and baseline
#     --baseline DIR   DIR/kovrel and DIR/kovmira, another build (e.g. the
#                      original tools), measured as the tool "baseline"
#     --tsv            one tab-separated line per pair and tool:
#                      pair tool patch_bytes create_s create_kib apply_s
#                      apply_kib ok|MISMATCH|FAILED|TIMEOUT, for performance_table.sh
#                      (create_s and create_kib are "=" for a reused patch)
#     --name NAME      the pair's name in --tsv lines (default OLD's path)
#     --timeout S      stop a command after S seconds (default 300) and count
#                      it as TIMEOUT
#     --keep DIR       keep each patch as DIR/NAME.TOOL.patch (default: a
#                      scratch directory, removed at the end)
#     --reuse LIST     comma-separated tools whose patch kept in --keep DIR is
#                      applied again instead of made anew (made when missing)
#
# Without pairs it uses a few related files of this machine. Each command runs
# under /usr/bin/time for its peak resident size (of the whole process) and is
# timed wall-clock to the microsecond by the shell around it (/usr/bin/time's
# own start, about a millisecond, included alike for every tool). Wrap the
# script in taskset to limit the cores.
set -uo pipefail
build=build baseline='' tsv=0 name='' limit=300 keep='' reuse=''
tools=kovrel,format2,xdelta3,zstd,rdiff
while [[ $# -gt 0 ]]; do
  case $1 in
    --tools) tools=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --tsv) tsv=1; shift ;;
    --name) name=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --reuse) reuse=$2; shift 2 ;;
    -h | --help) sed -n '3,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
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
if [[ -n $keep ]]; then mkdir -p "$keep" || exit 2; else keep=$work; fi

# measure CMD...: runs CMD, leaves "seconds peak_kib" in $work/last; fails
# with "FAILED" or "TIMEOUT" in $work/why. The clock runs from just before
# the shell starts /usr/bin/time (which reports CMD's peak memory) until it
# is reaped; the time limit is kept by a watchdog beside it rather than a
# wrapper inside the timed chain, so short commands are timed with one
# small program's start (about a millisecond) and no more. Job control puts
# each command and the watchdog in a process group of their own, which a
# timeout or an interrupt stops whole. A child forked a moment ago may still
# hold the traps below, so only the script itself cleans up, and the
# watchdog is stopped with a signal that it cannot catch.
set -m
running='' main=$BASHPID
trap '((BASHPID == main)) || exit; [[ -n $running ]] && kill -KILL -- -$running 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
measure() {
  local start end rc watchdog
  rm -f "$work/timedout" "$work/kib"
  (sleep "$limit"; : >"$work/timedout"; kill -TERM -- -"$(cat "$work/pid")"
   sleep 5; kill -KILL -- -"$(cat "$work/pid")") >/dev/null 2>&1 &
  watchdog=$!
  start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$work/kib" "$@" >/dev/null 2>"$work/stderr" &
  running=$!
  echo "$running" >"$work/pid"
  wait "$running" 2>/dev/null
  rc=$?
  end=$EPOCHREALTIME
  running=''
  kill -KILL -- -"$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  if ((rc == 0)); then
    awk -v a="$start" -v b="$end" -v m="$(tail -n 1 "$work/kib")" \
      'BEGIN { printf "%.4f %d\n", b - a, m }' >"$work/last"
    return 0
  fi
  if [[ -e $work/timedout ]]; then echo TIMEOUT >"$work/why"; else echo FAILED >"$work/why"; fi
  echo "$(cat "$work/why"): $* ($(grep -v '^Command ' "$work/stderr" | head -c 300))" >&2
  return 1
}

row() {  # tool pair new patch rebuilt create_cmd... -- apply_cmd...
  local tool=$1 pair=$2 new=$3 patch=$4 rebuilt=$5; shift 5
  local create=() apply=()
  while [[ $1 != -- ]]; do create+=("$1"); shift; done; shift
  apply=("$@")
  rm -f "$rebuilt"
  local ct=- cm=- at=- am=- size=- ok=FAILED made=1
  if [[ ,$reuse, == *,$tool,* && -s $patch ]]; then
    ct== cm== made=0
  else
    rm -f "$patch"
  fi
  if ((!made)) || measure "${create[@]}"; then
    ((made)) && read -r ct cm <"$work/last"
    size=$(stat -c %s "$patch")
    if measure "${apply[@]}"; then
      read -r at am <"$work/last"
      ok=ok
      cmp -s "$new" "$rebuilt" || ok=MISMATCH
    else
      ok=$(cat "$work/why" 2>/dev/null) || ok=FAILED
    fi
  else
    ok=$(cat "$work/why" 2>/dev/null) || ok=FAILED
    rm -f "$patch"
  fi
  if ((tsv)); then
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
      "$pair" "$tool" "$size" "$ct" "$cm" "$at" "$am" "$ok"
  elif [[ $at == - ]]; then
    printf '  %-12s %s\n' "$tool" "$ok"
  else
    printf '  %-12s patch %10d  create %8s s %7s KiB  apply %7.3f s %7d KiB  %s\n' \
      "$tool" "$size" "$ct" "$cm" "$at" "$am" "$ok"
  fi
  rm -f "$rebuilt"
  [[ $ok == ok ]]
}

status=0
IFS=, read -ra tool_list <<<"$tools"
for ((i = 0; i + 1 < ${#pairs[@]}; i += 2)); do
  old=${pairs[i]} new=${pairs[i + 1]}
  [[ -r $old && -r $new ]] || { echo "skipping $old $new" >&2; continue; }
  pair=${name:-$old}
  stem=$keep/$(printf '%s' "$pair" | tr -c 'A-Za-z0-9._-' _)
  ((tsv)) ||
    printf '%s (%d) -> %s (%d)\n' "$old" "$(stat -Lc %s "$old")" "$new" "$(stat -Lc %s "$new")"
  for tool in "${tool_list[@]}"; do
    patch=$stem.$tool.patch out=$work/out
    case $tool in
      kovrel | baseline | best | format2 | format2-best)
        dir=$build options=()
        case $tool in
          baseline)
            [[ -n $baseline ]] || { echo "baseline: no --baseline DIR" >&2; status=1; continue; }
            dir=$baseline ;;
          best) options=(--best) ;;
          format2) options=(--format=2) ;;
          format2-best) options=(--format=2 --best) ;;
        esac
        row "$tool" "$pair" "$new" "$patch" "$out" \
          "$dir/kovrel" -q "${options[@]}" "$old" "$new" "$patch" -- \
          "$dir/kovmira" -q "$old" "$out" "$patch" || status=1
        ;;
      xdelta3)
        command -v xdelta3 >/dev/null || continue
        row xdelta3 "$pair" "$new" "$patch" "$out" \
          xdelta3 -9 -S djw -f -e -s "$old" "$new" "$patch" -- \
          xdelta3 -f -d -s "$old" "$patch" "$out" || status=1
        ;;
      zstd)
        command -v zstd >/dev/null || continue
        row zstd "$pair" "$new" "$patch" "$out" \
          zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$patch" -- \
          zstd -q -f -d --long=31 --patch-from="$old" "$patch" -o "$out" || status=1
        ;;
      rdiff)
        command -v rdiff >/dev/null || continue
        rm -f "$work/sig"; rdiff signature "$old" "$work/sig"
        row rdiff "$pair" "$new" "$patch" "$out" \
          rdiff -f delta "$work/sig" "$new" "$patch" -- \
          rdiff -f patch "$old" "$patch" "$out" || status=1
        ;;
      *) echo "unknown tool: $tool" >&2; status=1 ;;
    esac
  done
done
exit $status
