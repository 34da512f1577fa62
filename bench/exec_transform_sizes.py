#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# What the executable transform saves on real pairs: for each pair, the
# patch of (old, new) against that of the transformed pair, as kovrel writes
# it and with its three streams recompressed by xz -9e and zstd -19.
#
# Usage: exec_transform_sizes.py [--build DIR] [--threads N] [--variants V,...]
#                                [--code-only] [--reach-bits N] [--no-recompress]
#                                PAIRDIR...
#   PAIRDIR holds the files "old" and "new"; variants are those of
#   bench_exec_transform (default: the detected kind's). Transformed files go
#   to a temporary directory that is removed at the end.
# Prints one line per pair and variant: sizes and the ratio transformed/plain.
import argparse
import bz2
import lzma
import os
import struct
import subprocess
import sys
import tempfile


def offset_field(data, at):
    magnitude = struct.unpack_from("<Q", data, at)[0] & ~(1 << 63)
    return -magnitude if data[at + 7] & 0x80 else magnitude


def streams(patch_path):
    with open(patch_path, "rb") as f:
        data = f.read()
    control_size = offset_field(data, 8)
    diff_size = offset_field(data, 16)
    parts = (data[32:32 + control_size], data[32 + control_size:32 + control_size + diff_size],
             data[32 + control_size + diff_size:])
    return [bz2.decompress(part) for part in parts]


def zstd_size(raw):
    out = subprocess.run(["zstd", "-19", "-q", "-c", "-T1"], input=raw, capture_output=True,
                         check=True)
    return len(out.stdout)


def recompressed(patch_path):
    raw = streams(patch_path)
    xz = 32 + sum(len(lzma.compress(r, preset=9 | lzma.PRESET_EXTREME)) for r in raw)
    zs = 32 + sum(zstd_size(r) for r in raw)
    return xz, zs


def make_patch(args, old, new, patch):
    subprocess.run([os.path.join(args.build, "kovrel"), "-q", "-T", str(args.threads), old, new,
                    patch], check=True)
    return os.path.getsize(patch)


def transform(args, variant, source, other, target):
    command = [os.path.join(args.build, "bench_exec_transform"), "--reach-from", other]
    if args.reach_bits:
        command += ["--reach-bits", str(args.reach_bits)]
    if variant:
        command += ["--variant", variant]
    if args.code_only:
        command.append("--code-only")
    out = subprocess.run(command + [source, target], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def measure(args, pair, scratch):
    old, new = os.path.join(pair, "old"), os.path.join(pair, "new")
    name = os.path.basename(os.path.normpath(pair))
    plain_patch = os.path.join(scratch, name + ".plain")
    plain = make_patch(args, old, new, plain_patch)
    plain_re = recompressed(plain_patch) if args.recompress else None
    for variant in args.variants:
        t_old, t_new = os.path.join(scratch, name + ".old"), os.path.join(scratch, name + ".new")
        info = transform(args, variant, old, new, t_old)
        transform(args, variant, new, old, t_new)
        patch = os.path.join(scratch, name + ".t")
        size = make_patch(args, t_old, t_new, patch)
        reach = info.split('reach ')[1].split(',')[0]
        line = f"{name:24} {variant or 'detected':9} kind {info.split('kind ')[1].split(',')[0]}" \
               f" reach {reach}" \
               f"  kovrel {plain:>9} -> {size:>9} ({size / plain:.3f})"
        if plain_re:
            xz, zs = recompressed(patch)
            line += f"  xz {plain_re[0]:>9} -> {xz:>9} ({xz / plain_re[0]:.3f})" \
                    f"  zstd {plain_re[1]:>9} -> {zs:>9} ({zs / plain_re[1]:.3f})"
        print(line, flush=True)
        for path in (t_old, t_new, patch):
            os.remove(path)
    os.remove(plain_patch)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--variants", default="")
    parser.add_argument("--code-only", action="store_true")
    parser.add_argument("--reach-bits", type=int, default=0)
    parser.add_argument("--no-recompress", dest="recompress", action="store_false")
    parser.add_argument("pairs", nargs="+")
    args = parser.parse_args()
    args.variants = args.variants.split(",") if args.variants else [""]
    with tempfile.TemporaryDirectory(prefix="exec_transform_") as scratch:
        for pair in args.pairs:
            measure(args, pair, scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
