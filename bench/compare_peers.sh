#!/usr/bin/env bash
# Whole-tool comparison with other delta tools (not a test): for each OLD NEW
# pair, prints patch size, creation and application time and peak memory of
# kovrel/kovmira and of the peers that are installed (xdelta3, zstd
# --patch-from, rdiff). Every rebuilt file is compared with NEW.
#
#   bench/compare_peers.sh [BUILD_DIR] OLD NEW [OLD NEW ...]
#
# Without pairs it uses a few related files of this machine.
set -uo pipefail
build=build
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

# measure NAME CMD...: runs CMD, prints "seconds peak_kib" into $work/last.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/last" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "failed: $* ($(cat "$work/stderr"))" >&2; return 1; }
}

row() {  # tool old new create_cmd... -- apply_cmd...
  local tool=$1 new=$2 patch=$3 rebuilt=$4; shift 4
  local create=() apply=()
  while [[ $1 != -- ]]; do create+=("$1"); shift; done; shift
  apply=("$@")
  measure "${create[@]}" || return
  read -r ct cm <"$work/last"
  measure "${apply[@]}" || return
  read -r at am <"$work/last"
  local ok=ok
  cmp -s "$new" "$rebuilt" || ok=MISMATCH
  printf '  %-10s patch %10d  create %6.2fs %7d KiB  apply %6.2fs %7d KiB  %s\n' \
    "$tool" "$(stat -c %s "$patch")" "$ct" "$cm" "$at" "$am" "$ok"
}

for ((i = 0; i + 1 < ${#pairs[@]}; i += 2)); do
  old=${pairs[i]} new=${pairs[i + 1]}
  [[ -r $old && -r $new ]] || { echo "skipping $old $new"; continue; }
  printf '%s (%d) -> %s (%d)\n' "$old" "$(stat -Lc %s "$old")" "$new" "$(stat -Lc %s "$new")"
  row kovrel "$new" "$work/k.patch" "$work/k.out" \
    "$build/kovrel" "$old" "$new" "$work/k.patch" -- \
    "$build/kovmira" "$old" "$work/k.out" "$work/k.patch"
  if command -v xdelta3 >/dev/null; then
    row xdelta3-9 "$new" "$work/x.patch" "$work/x.out" \
      xdelta3 -9 -S djw -f -e -s "$old" "$new" "$work/x.patch" -- \
      xdelta3 -f -d -s "$old" "$work/x.patch" "$work/x.out"
  fi
  if command -v zstd >/dev/null; then
    row zstd-19 "$new" "$work/z.patch" "$work/z.out" \
      zstd -q -f -19 --long=31 --patch-from="$old" "$new" -o "$work/z.patch" -- \
      zstd -q -f -d --long=31 --patch-from="$old" "$work/z.patch" -o "$work/z.out"
  fi
  if command -v rdiff >/dev/null; then
    rm -f "$work/sig"; rdiff signature "$old" "$work/sig"
    row rdiff "$new" "$work/r.patch" "$work/r.out" \
      rdiff -f delta "$work/sig" "$new" "$work/r.patch" -- \
      rdiff -f patch "$old" "$work/r.patch" "$work/r.out"
  fi
done
