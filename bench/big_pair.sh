#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A pair beyond the 32-bit sizes (not a test): builds an old file of SIZE
# bytes from a tar of /usr/lib and a new one with scattered byte edits, an
# inserted block of fresh bytes every 64 MiB and a 200 MiB region moved
# 2000 MiB further on, then times kovrel and kovmira on it (GNU time: wall
# clock, peak memory) and checks the rebuilt file. Creation needs about
# 6 x SIZE of memory (both files and the segmented suffix arrays).
#
#   bench/big_pair.sh [--build DIR] [--size BYTES] WORK_DIR
set -euo pipefail
build=build
size=3328599654
while [ $# -gt 1 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    *) break ;;
  esac
done
work=${1:?usage: big_pair.sh [--build DIR] [--size BYTES] WORK_DIR}
mkdir -p "$work"
if [ ! -f "$work/old" ]; then
  tar -cf - /usr/lib 2>/dev/null | head -c "$size" > "$work/old" || true
fi
if [ ! -f "$work/new" ]; then
  python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(2026)
MiB = 1 << 20
src = open(os.path.join(work, 'old'), 'rb')
size = os.fstat(src.fileno()).st_size
move_from, move_len, move_to = 500 * MiB, 200 * MiB, 2500 * MiB
if move_to > size:  # a smaller pair: the same shape, scaled
    move_from, move_len, move_to = size // 6, size // 16, size * 3 // 4
out = open(os.path.join(work, 'new'), 'wb')

def copy(begin, end):
    src.seek(begin)
    pos = begin
    while pos < end:
        n = min(64 * MiB, end - pos)
        buf = bytearray(src.read(n))
        for _ in range(n // (256 << 10)):  # one edit per 256 KiB
            i = rng.randrange(n)
            buf[i] = (buf[i] + 1 + rng.randrange(255)) & 0xFF
        out.write(buf)
        out.write(rng.randbytes(rng.randrange(4096, 128 << 10)))
        pos += n

copy(0, move_from)
copy(move_from + move_len, move_to)
copy(move_from, move_from + move_len)
copy(move_to, size)
PY
fi
ls -l "$work/old" "$work/new"
echo "cores: $(nproc)"
/usr/bin/time -f "kovrel: %e s wall, %U s user, %M KB peak" \
  "$build/kovrel" -q "$work/old" "$work/new" "$work/patch"
/usr/bin/time -f "kovmira: %e s wall, %U s user, %M KB peak" \
  "$build/kovmira" "$work/old" "$work/rebuilt" "$work/patch"
ls -l "$work/patch"
cmp "$work/new" "$work/rebuilt" && echo "rebuilt exactly"
rm -f "$work/rebuilt"
