#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tree patches against the per-file loop and the tar route, on real release
# pairs fetched with pinned versions (not a test). For each pair, a Markdown
# row of sizes and one of times:
#   tree        kovrel OLD_DIR NEW_DIR PATCH (creation), kovmira OLD_DIR NEW PATCH
#               (application, synced), checked with diff -r
#   per-file    kovrel per changed file (same path), new files whole as the
#               smaller of xz -9 and zstd -19; identical files cost nothing;
#               created on every core (xargs -P), applied likewise
#   tar         tar archives with sorted names (owner, group and times fixed):
#               kovrel between them, and zstd -19 --long=31 --patch-from;
#               applied as the patch's tool rebuilding the new tar and tar -x
#   same codec  the new tree's tar unpacked with the tree patch's content
#               codec and tar -x: xz -d where the content is LZMA2 (format 3),
#               the kovrel tar patch where it is a kovrel patch
# The tree patch's bytes are split into its manifest and its content (with
# the content's format: 1 classic, 2 format 2, 3 LZMA2).
# Times are the best of --runs runs, on every core.
#
#   bench/tree_table.sh [--build DIR] [--runs N] [--trees DIR]
#     --build DIR  build directory with kovrel and kovmira (default build)
#     --runs N     runs per timing (default 3)
#     --trees DIR  where the fetched pairs are kept (default
#                  ${TMPDIR:-/tmp}/kovrel-trees); fetched on first use with
#                  npm pack and apt-get download
set -euo pipefail
build=build runs=3 trees=${TMPDIR:-/tmp}/kovrel-trees
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    *) echo "usage: tree_table.sh [--build DIR] [--runs N] [--trees DIR]" >&2; exit 2 ;;
  esac
done
build=$(realpath "$build")
kovrel=$build/kovrel kovmira=$build/kovmira
cores=$(nproc)
mkdir -p "$trees"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The pairs: name, old, new, and how to fetch each version.
pairs=(
  "typescript npm:typescript@5.6.3 npm:typescript@5.7.2"
  "rxjs npm:rxjs@7.8.0 npm:rxjs@7.8.1"
  "types-node npm:@types/node@20.11.0 npm:@types/node@22.10.0"
  "perl-modules deb:perl-modules-5.36=5.36.0-7+deb12u3 deb:perl-modules-5.36=5.36.0-7+deb12u4"
  "python-stdlib deb:libpython3.11-stdlib=3.11.2-6+deb12u8 deb:libpython3.11-stdlib=3.11.2-6+deb12u9"
)

# Unpacks one pinned version into $trees/NAME (once).
fetch() {
  local pin=$1 dir=$trees/$(echo "${1#*:}" | tr '/@=+' '____')
  if [[ ! -d $dir ]]; then
    local work=$tmp/fetch
    rm -rf "$work" && mkdir -p "$work" "$dir.part"
    if [[ $pin == npm:* ]]; then
      (cd "$work" && npm pack --silent "${pin#npm:}" >/dev/null)
      tar -xzf "$work"/*.tgz -C "$dir.part"
    else
      (cd "$work" && apt-get download "${pin#deb:}" >/dev/null 2>&1)
      dpkg-deb -x "$work"/*.deb "$dir.part"
    fi
    mv "$dir.part" "$dir"
  fi
  echo "$dir"
}

# Best wall time in seconds of running "$@" $runs times; `reset` (a
# function name in $RESET) runs before each.
best_time() {
  local best='' t0 t1 secs
  for ((r = 0; r < runs; r++)); do
    [[ -n ${RESET:-} ]] && $RESET
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    secs=$(echo "$t1 - $t0" | bc -l)
    if [[ -z $best ]] || (($(echo "$secs < $best" | bc -l))); then best=$secs; fi
  done
  printf '%.3f' "$best"
}

# The per-file loop: one job per new regular file, written to $tmp/loop.
loop_job() {
  local old=$1 new=$2 out=$3 rel=$4
  local o=$old/$rel n=$new/$rel p=$out/$(echo "$rel" | tr '/' '%')
  if [[ -f $o && ! -L $o ]]; then
    cmp -s "$o" "$n" && return 0
    "$kovrel" -q -T 1 "$o" "$n" "$p.kovrel"
  else
    xz -9 -c "$n" >"$p.xz"
    zstd -q -19 -c "$n" >"$p.zst"
    if (($(stat -c %s "$p.xz") <= $(stat -c %s "$p.zst"))); then rm "$p.zst"; else rm "$p.xz"; fi
  fi
}
export -f loop_job
export kovrel

per_file_create() {
  local old=$1 new=$2 out=$3
  rm -rf "$out" && mkdir -p "$out"
  (cd "$new" && find . -type f -printf '%P\0') |
    xargs -0 -P "$cores" -I{} bash -c 'loop_job "$@"' _ "$old" "$new" "$out" {}
}

# The loop's application: each patch applied, each whole file unpacked (the
# outputs flat, under the patches' names: the work, not the tree, is timed).
apply_job() {
  local old=$1 out=$2 p=$3 name rel
  name=$(basename "$p")
  rel=${name%.*}
  rel=${rel//%//}
  case $p in
    *.kovrel) "$kovmira" -q -T 1 "$old/$rel" "$out/$name.new" "$p" ;;
    *.xz) xz -dc "$p" >"$out/$name.new" ;;
    *.zst) zstd -qdc "$p" >"$out/$name.new" ;;
  esac
}
export -f apply_job
export kovmira

per_file_apply() {
  local old=$1 patches=$2 out=$3
  rm -rf "$out" && mkdir -p "$out"
  find "$patches" -type f -print0 | xargs -0 -r -P "$cores" -I{} bash -c 'apply_job "$@"' _ "$old" "$out" {}
}

make_tar() {
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$2" -C "$1" .
}

tar_apply_zstd() {
  rm -rf "$tmp/tx" && mkdir "$tmp/tx"
  zstd -q -d --long=31 --patch-from="$tmp/old.tar" "$tmp/tar.zst" -c | tar -xf - -C "$tmp/tx"
}
tar_apply_xz() {
  rm -rf "$tmp/tx" && mkdir "$tmp/tx"
  xz -dc "$tmp/new.tar.xz" | tar -xf - -C "$tmp/tx"
}
tar_apply_kovrel() {
  rm -rf "$tmp/tx" && mkdir "$tmp/tx"
  "$kovmira" -q "$tmp/old.tar" "$tmp/new.tar.k" "$tmp/tar.kovrel" && tar -xf "$tmp/new.tar.k" -C "$tmp/tx"
}
reset_tree_out() { rm -rf "$tmp/tree_out"; }

size_rows=() time_rows=()
for pair in "${pairs[@]}"; do
  read -r name old_pin new_pin <<<"$pair"
  old=$(fetch "$old_pin")
  new=$(fetch "$new_pin")
  files=$(find "$new" -type f | wc -l)
  mb=$(du -sb "$new" | awk '{printf "%.1f", $1 / 1e6}')

  tree_c=$(best_time "$kovrel" -q "$old" "$new" "$tmp/tree.patch")
  tree_size=$(stat -c %s "$tmp/tree.patch")
  # The header: the content format at byte 12, the packed manifest's length at 16.
  content_fmt=$(od -An -tu4 -j12 -N4 "$tmp/tree.patch" | tr -d ' ')
  manifest=$(od -An -tu8 -j16 -N8 "$tmp/tree.patch" | tr -d ' ')
  content=$((tree_size - 72 - manifest))
  RESET=reset_tree_out
  tree_a=$(best_time "$kovmira" -q "$old" "$tmp/tree_out" "$tmp/tree.patch")
  RESET=''
  diff -r --no-dereference "$tmp/tree_out" "$new" >/dev/null || { echo "$name: tree round trip differs" >&2; exit 1; }
  rm -rf "$tmp/tree_out"

  loop_c=$(best_time per_file_create "$old" "$new" "$tmp/loop")
  loop_size=$(find "$tmp/loop" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  loop_a=$(best_time per_file_apply "$old" "$tmp/loop" "$tmp/loop_out")

  make_tar "$old" "$tmp/old.tar"
  make_tar "$new" "$tmp/new.tar"
  tar_k_c=$(best_time "$kovrel" -q "$tmp/old.tar" "$tmp/new.tar" "$tmp/tar.kovrel")
  tar_k=$(stat -c %s "$tmp/tar.kovrel")
  tar_z_c=$(best_time zstd -q -f -19 --long=31 --patch-from="$tmp/old.tar" "$tmp/new.tar" -o "$tmp/tar.zst")
  tar_z=$(stat -c %s "$tmp/tar.zst")
  tar_z_a=$(best_time tar_apply_zstd)
  tar_k_a=$(best_time tar_apply_kovrel)
  if [[ $content_fmt == 3 ]]; then
    xz -9 -T1 -c "$tmp/new.tar" >"$tmp/new.tar.xz"
    same_a=$(best_time tar_apply_xz)
  else
    same_a=$tar_k_a
  fi

  smaller_tar=$((tar_k < tar_z ? tar_k : tar_z))
  size_rows+=("| $name | $files | $mb | $tree_size | $manifest | $content ($content_fmt) | $loop_size | $tar_k | $tar_z | $(echo "scale=3; $tree_size / $loop_size" | bc) | $(echo "scale=3; $tree_size / $smaller_tar" | bc) |")
  time_rows+=("| $name | $tree_c | $loop_c | $(echo "scale=2; $tree_c / $loop_c" | bc) | $tar_z_c | $tree_a | $loop_a | $tar_z_a | $tar_k_a | $same_a | $(echo "scale=2; $tree_a / $same_a" | bc) |")
done

echo "Sizes in bytes ($cores cores; new tree: files and MB):"
echo
echo "| pair | files | MB | tree | manifest | content (format) | per-file | kovrel tar | zstd tar | tree/per-file | tree/best tar |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${size_rows[@]}"
echo
echo "Times in seconds, best of $runs ($cores cores):"
echo
echo "| pair | tree create | per-file create | ratio | zstd tar create | tree apply | per-file apply | zstd tar + tar -x | kovrel tar + tar -x | same codec + tar -x | tree/same codec apply |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${time_rows[@]}"
