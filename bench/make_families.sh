#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Generates the pair families that stress the creator's sort and scan (not a
# test): each pair is a directory DIR/<name>/{old,new}, the same bytes on
# every run (seeded).
#
#   bench/make_families.sh [--size MIB] [--image MB] DIR
#     --size MIB   size of the families' new files (default 16)
#     --image MB   also the image pair of about MB megabytes: executables and
#                  libraries of this machine concatenated, the new one with
#                  scattered edits (default: none)
#
# Families (S = --size MiB):
#   random         old S random bytes, new the same with an edit every 64 KiB
#   unrelated      old and new S random bytes each, unrelated
#   twin           old A A' (S), new A' (S/2): A' is A with scattered edits
#   shared-prefix  new = old's first S/2 then S/2 unrelated bytes (old S)
#   shared-suffix  the mirror: new = S/2 unrelated bytes then old's last S/2
#   four-copies    new S/4 random bytes, old four copies of it, one byte
#                  changed in each
#   zeros          old and new S zero bytes each
set -euo pipefail
size=16 image=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --image) image=$2; shift 2 ;;
    *) break ;;
  esac
done
dir=${1:?usage: make_families.sh [--size MIB] [--image MB] DIR}
mkdir -p "$dir"
python3 - "$dir" "$size" "$image" <<'PY'
import os, random, sys

out, mib, image_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib << 20

def edited(data, seed, every=64 << 10):
    # An edit every `every` bytes: a few bytes changed, inserted or deleted.
    r = random.Random(seed)
    parts, at = [], 0
    while at < len(data):
        step = min(every, len(data) - at)
        piece = bytearray(data[at:at + step])
        kind = r.randrange(3)
        spot = r.randrange(len(piece))
        if kind == 0:
            for i in range(spot, min(spot + r.randrange(1, 16), len(piece))):
                piece[i] = r.randrange(256)
        elif kind == 1:
            piece[spot:spot] = r.randbytes(r.randrange(1, 64))
        else:
            del piece[spot:spot + r.randrange(1, 64)]
        parts.append(bytes(piece))
        at += step
    return b"".join(parts)

def write(name, old, new):
    d = os.path.join(out, name)
    os.makedirs(d, exist_ok=True)
    for leaf, data in (("old", old), ("new", new)):
        with open(os.path.join(d, leaf), "wb") as f:
            f.write(data)

base = random.Random(1).randbytes(size)
write("random", base, edited(base, 2))
write("unrelated", base, random.Random(3).randbytes(size))
half = base[:size // 2]
twin = edited(half, 4)
write("twin", half + twin, twin)
other = random.Random(5).randbytes(size // 2)
write("shared-prefix", base, base[:size // 2] + other)
write("shared-suffix", base, other + base[size - size // 2:])
quarter = base[:size // 4]
copies = []
for i in range(4):
    c = bytearray(quarter)
    c[(i * 7919 + 12345) % len(c)] ^= 0x5A
    copies.append(bytes(c))
write("four-copies", b"".join(copies), quarter)
write("zeros", bytes(size), bytes(size))

if image_mb:
    # Real code: the machine's executables and libraries, in a fixed order,
    # until the image is full.
    limit = image_mb * 1000 * 1000
    files = []
    for root in ("/usr/lib", "/usr/bin", "/usr/libexec", "/usr/local"):
        for r, _, names in os.walk(root):
            for n in names:
                p = os.path.join(r, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                try:
                    with open(p, "rb") as f:
                        if f.read(4) == b"\x7fELF":
                            files.append(p)
                except OSError:
                    pass
    files.sort()
    chunks, total = [], 0
    for p in files:
        with open(p, "rb") as f:
            data = f.read()
        chunks.append(data)
        total += len(data)
        if total >= limit:
            break
    old = b"".join(chunks)[:limit]
    write("image", old, edited(old, 6, every=1 << 20))
PY
ls -l "$dir"/*/
