#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A reader of format 2 written from docs/FORMAT.md alone, in plain Python
(LZMA2 from the standard library, zstd through the zstd command, the
executable transform from exec_transform_reference.py), to show
that the document describes the format completely.

    format2_reader.py OLD PATCH NEW        rebuilds NEW
    format2_reader.py --self-test KOVREL   makes patches of generated pairs
                                           with KOVREL --format=2 and checks
                                           that they rebuild here
"""
import hashlib
import lzma
import os
import random
import subprocess
import sys
import tempfile

# The executable transform, written from the same document.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exec_transform_reference as exec_transform  # noqa: E402

MAGIC = b"KOVRELF2"


class Corrupt(Exception):
    pass


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def byte(self):
        if self.pos >= len(self.data):
            raise Corrupt("cut short")
        self.pos += 1
        return self.data[self.pos - 1]

    def varint(self):
        value = 0
        for i in range(10):
            b = self.byte()
            if i == 9 and b > 1:
                raise Corrupt("varint past 64 bits")
            value |= (b & 0x7F) << (7 * i)
            if b < 0x80:
                return value
        raise Corrupt("varint too long")

    def signed(self):
        u = self.varint()
        return (u >> 1) ^ -(u & 1)

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Corrupt("cut short")
        self.pos += n
        return self.data[self.pos - n:self.pos]


def lzma2_dictionary(raw):
    d = 4096
    while d < raw and d < (1 << 22):
        d *= 2
    return d


def unpack(codec, stored, raw, old, prefix):
    if codec == 0:
        if len(stored) != raw:
            raise Corrupt("stored length")
        return stored
    if codec == 2:
        if stored:
            raise Corrupt("zeros with bytes")
        return bytes(raw)
    if codec == 3:
        dec = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA2, "dict_size": lzma2_dictionary(raw)}])
        out = dec.decompress(stored)
        if len(out) != raw or not dec.eof or dec.unused_data:
            raise Corrupt("lzma2 stream")
        return out
    if codec == 1:
        with tempfile.TemporaryDirectory() as tmp:
            frame = os.path.join(tmp, "frame")
            with open(frame, "wb") as f:
                f.write(stored)
            cmd = ["zstd", "-q", "-d", "-c", "--long=25", frame]
            if prefix is not None:
                start, length = prefix
                dictionary = os.path.join(tmp, "prefix")
                with open(dictionary, "wb") as f:
                    f.write(old[start:start + length])
                cmd[4:4] = ["--patch-from=" + dictionary]
            result = subprocess.run(cmd, capture_output=True)
        if result.returncode != 0 or len(result.stdout) != raw:
            raise Corrupt("zstd frame")
        return result.stdout
    raise Corrupt("unknown codec")


def rebuild_block(entry, control, diff, extra, old):
    out = bytearray()
    reader = Reader(control)
    old_pos = entry["old_start"]
    d_used = e_used = 0
    seek = 0
    while reader.pos < len(control):
        d, e, seek = reader.varint(), reader.varint(), reader.signed()
        if d > len(diff) - d_used or e > len(extra) - e_used:
            raise Corrupt("runs past their stream")
        for i in range(d):
            p = (old_pos + i) % (1 << 64)
            o = old[p] if p < len(old) else 0
            out.append((diff[d_used + i] + o) & 0xFF)
        d_used += d
        old_pos = (old_pos + d) % (1 << 64)
        out += extra[e_used:e_used + e]
        e_used += e
        old_pos = (old_pos + seek) % (1 << 64)
    if d_used != len(diff) or e_used != len(extra) or seek != 0:
        raise Corrupt("streams not used up")
    return bytes(out)


def apply(old, patch):
    if patch[:8] != MAGIC:
        raise Corrupt("magic")
    r = Reader(patch, 8)
    version, kind = r.byte(), r.byte()
    if version != 1 or kind > 2:
        raise Corrupt("version or transform")
    old_size, new_size, block_size, count = (r.varint() for _ in range(4))
    old_sha, new_sha = r.take(32), r.take(32)
    if kind != 0:
        reach = r.byte()
        old_begin, old_end, new_begin, new_end = (r.varint() for _ in range(4))
        if reach != 0 if kind == 2 else not 16 <= reach <= 30:
            raise Corrupt("reach")
        if not old_begin <= old_end <= old_size or not new_begin <= new_end <= new_size:
            raise Corrupt("transform ranges")
    if old_size != len(old):
        raise ValueError("wrong old file")
    real_old = old
    if kind != 0:
        old = exec_transform.transform(kind, reach, old, old_begin, old_end, True)
    entries = []
    for _ in range(count):
        e = {"new_len": r.varint(), "old_start": r.varint(), "control": r.varint(),
             "diff": r.varint(), "codec": [], "stored": []}
        for _ in range(3):
            e["codec"].append(r.byte())
            e["stored"].append(r.varint())
        e["prefix"] = (r.varint(), r.varint()) if e["codec"][2] == 1 else None
        if not 1 <= e["new_len"] <= block_size or e["diff"] > e["new_len"]:
            raise Corrupt("entry")
        entries.append(e)
    if hashlib.sha256(patch[:r.pos]).digest()[:4] != r.take(4):
        raise Corrupt("table check")
    blocks_check = r.take(4)
    if hashlib.sha256(patch[r.pos:]).digest()[:4] != blocks_check:
        raise Corrupt("blocks check")
    new = bytearray()
    for e in entries:
        raws = [e["control"], e["diff"], e["new_len"] - e["diff"]]
        streams = []
        for k in range(3):
            streams.append(unpack(e["codec"][k], r.take(e["stored"][k]), raws[k], old,
                                  e["prefix"] if k == 2 else None))
        new += rebuild_block(e, *streams, old)
    if r.pos != len(patch) or len(new) != new_size:
        raise Corrupt("length")
    if kind != 0:
        new = exec_transform.transform(kind, reach, bytes(new), new_begin, new_end, False)
    if hashlib.sha256(real_old).digest() != old_sha:
        raise ValueError("wrong old file")
    if hashlib.sha256(new).digest() != new_sha:
        raise Corrupt("new digest")
    return bytes(new)


def generated_pairs():
    rng = random.Random(5)
    words = [b"delta ", b"patch ", b"block ", b"kovrel ", b"\n", b"stream ", b"0x1f, "]
    text = b"".join(rng.choice(words) for _ in range(60000))
    edited = bytearray(text)
    for i in range(0, len(edited), 1501):
        edited[i] ^= 0x21
    code = bytes(rng.getrandbits(8) for _ in range(1 << 20))
    moved = bytearray(code[:300000] + bytes(rng.getrandbits(8) for _ in range(5000)) + code[300000:])
    for i in range(0, len(moved), 64):
        moved[i] = (moved[i] + 3) & 0xFF
    # An x86-64 ELF file, whole-file code, whose new build adds code ahead
    # of calls to the start: the transform is used.
    head = b"\x7fELF\x02\x01\x01" + bytes(11) + b"\x3e\x00" + bytes(236)
    calls = bytearray()
    for i in range(20000):
        calls += b"\x90\x31" + bytes([0xE8]) + (0x100 - len(head) - len(calls) - 5 & 0xFFFFFFFF).to_bytes(4, "little")
    old_exe = head + bytes(calls)
    new_exe = head + text[:3000] + bytes(calls)
    new_exe = bytearray(new_exe)
    for i in range(len(head) + 3000 + 2, len(new_exe), 7):
        rel = int.from_bytes(new_exe[i + 1:i + 5], "little")
        new_exe[i + 1:i + 5] = ((rel - 3000) & 0xFFFFFFFF).to_bytes(4, "little")
    yield "executable", old_exe, bytes(new_exe)
    yield "text", text, bytes(edited)
    yield "relinked", code, bytes(moved) + text[:1500000]
    yield "identical", text, text
    yield "empty-new", text, b""
    yield "empty-old", b"", text[:5000]


def self_test(kovrel):
    with tempfile.TemporaryDirectory() as tmp:
        for name, old, new in generated_pairs():
            paths = [os.path.join(tmp, n) for n in ("old", "new", "patch")]
            for path, data in zip(paths, (old, new)):
                with open(path, "wb") as f:
                    f.write(data)
            subprocess.run([kovrel, "-q", "--format=2"] + paths, check=True)
            with open(paths[2], "rb") as f:
                patch = f.read()
            if name == "executable" and patch[9] != 1:
                print(f"{name}: the patch does not use the x86-64 transform", file=sys.stderr)
                return 1
            if apply(old, patch) != new:
                print(f"{name}: rebuilt bytes differ", file=sys.stderr)
                return 1
            print(f"{name}: {len(patch)} bytes, transform {patch[9]}, rebuilt")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        old = f.read()
    with open(argv[2], "rb") as f:
        patch = f.read()
    try:
        new = apply(old, patch)
    except (Corrupt, IndexError) as e:
        print(f"corrupt patch: {e}", file=sys.stderr)
        return 1
    except ValueError as e:
        print(str(e), file=sys.stderr)
        return 1
    with open(argv[3], "wb") as f:
        f.write(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
