#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Applies kovrel's format-2 patches with the reader written from the document
# alone (format2_reader.py) and compares with the new file byte for byte,
# over generated pairs, the examples and, when KOVREL_CORPUS names a
# directory of <pair>/{old,new}, every corpus pair. Damaged patches and wrong
# old files must be refused by that reader and by kovmira alike.
#
# Usage: format2_reader_test.py KOVREL KOVMIRA EXAMPLES_DIR
# Exits 77 (skipped) when kovrel does not write format 2.
import ctypes
import hashlib
import lzma
import os
import random
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exec_transform_reference  # noqa: E402
import format2_reader  # noqa: E402

SKIP = 77
MIB = 1 << 20


def random_bytes(rng, count):
    return rng.getrandbits(8 * count).to_bytes(count, "little") if count else b""


def block_edits(rng, old, edits):
    """old with some blocks replaced, inserted, deleted and copied elsewhere."""
    new = bytearray(old)
    for _ in range(edits):
        at = rng.randrange(len(new))
        size = rng.randrange(1, 4096)
        choice = rng.randrange(4)
        if choice == 0:
            new[at:at + size] = random_bytes(rng, size)
        elif choice == 1:
            new[at:at] = random_bytes(rng, size)
        elif choice == 2:
            del new[at:at + size]
        else:
            source = rng.randrange(len(new))
            new[at:at] = new[source:source + size]
    return bytes(new)


def text(rng, lines):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"return", b"if", b"else",
             b"value", b"count", b"(x)", b"{", b"}", b";", b"=", b"+"]
    return [b" ".join(rng.choice(words) for _ in range(rng.randrange(2, 12))) + b"\n"
            for _ in range(lines)]


def text_with_moves(rng):
    lines = text(rng, 6000)
    moved = list(lines)
    for _ in range(40):  # move paragraphs around
        at = rng.randrange(len(moved) - 50)
        paragraph = moved[at:at + 50]
        del moved[at:at + 50]
        to = rng.randrange(len(moved))
        moved[to:to] = paragraph
    for _ in range(100):  # and edit lines here and there
        moved[rng.randrange(len(moved))] = b"changed " + moved[rng.randrange(len(moved))]
    return b"".join(lines), b"".join(moved)


def generated_pairs():
    """(name, old, new) pairs around every edge the format has: empty files,
    equal files, unrelated bytes, edits, moved text, and block ends of 1 MiB
    (and 4 MiB for equal files)."""
    rng = random.Random(28)
    small = random_bytes(rng, 5000)
    big = random_bytes(rng, MIB + 300000)
    pairs = [
        ("empty-both", b"", b""),
        ("empty-new", small, b""),
        ("empty-old", b"", small),
        ("one-byte", b"a", b"b"),
        ("identical-small", small, small),
        ("unrelated-small", small, random_bytes(rng, 4000)),
        ("unrelated-2mib", random_bytes(rng, 2 * MIB), random_bytes(rng, 2 * MIB + 5)),
        ("edits-small", small, block_edits(rng, small, 5)),
        ("edits-big", big, block_edits(rng, big, 60)),
        ("text-moves", *text_with_moves(rng)),
    ]
    # New sizes on either side of one block and of the equal files' block.
    base = block_edits(rng, big, 10)
    for size in (MIB - 1, MIB, MIB + 1):
        pairs.append((f"new-{size}", big, base[:size]))
    equal = (base * 4)[:4 * MIB + 1]
    for size in (4 * MIB - 1, 4 * MIB, 4 * MIB + 1):
        pairs.append((f"identical-{size}", equal[:size], equal[:size]))
    return pairs


class Runner:
    def __init__(self, kovrel, kovmira, directory):
        self.kovrel, self.kovmira, self.directory = kovrel, kovmira, directory
        self.failures = []

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
        return self.path(name)

    def make_patch(self, old_path, new_path, patch_path, options=()):
        subprocess.run([self.kovrel, "-q", "--format=2", *options, old_path, new_path,
                        patch_path], check=True)
        with open(patch_path, "rb") as file:
            return file.read()

    def fail(self, message):
        print("FAIL", message)
        self.failures.append(message)

    def round_trip(self, name, old_path, new_path, options=()):
        """Patches old to new and applies the patch with the independent reader."""
        patch_path = self.path(name + ".patch")
        rebuilt = self.path(name + ".rebuilt")
        patch = self.make_patch(old_path, new_path, patch_path, options)
        result = subprocess.run([sys.executable, format2_reader.__file__, old_path, patch_path,
                                 rebuilt], capture_output=True)
        with open(new_path, "rb") as file:
            new = file.read()
        if result.returncode != 0:
            self.fail(f"{name}: the reader refused kovrel's patch: {result.stderr!r}")
        else:
            with open(rebuilt, "rb") as file:
                if file.read() != new:
                    self.fail(f"{name}: the reader rebuilt another file")
        print(f"{name}: old {os.path.getsize(old_path)} new {len(new)} patch {len(patch)}")
        for leftover in (patch_path, rebuilt):
            if os.path.exists(leftover):
                os.unlink(leftover)
        return patch

    def refused(self, name, old_path, patch, expected):
        """Both readers refuse patch (written as a file) and leave NEW alone."""
        patch_path = self.write(name + ".damaged", patch)
        target = self.path(name + ".out")
        reader = subprocess.run([sys.executable, format2_reader.__file__, old_path, patch_path,
                                 target], capture_output=True)
        if reader.returncode != 1 or reader.stderr.decode() != expected + "\n":
            self.fail(f"{name}: the reader said {reader.returncode} {reader.stderr!r}")
        if os.path.exists(target):
            self.fail(f"{name}: the reader refused the patch but wrote {target}")
            os.unlink(target)
        mira = subprocess.run([self.kovmira, old_path, target, patch_path], capture_output=True)
        if mira.returncode == 0:
            os.unlink(target)
            self.fail(f"{name}: kovmira applied a patch that the document refuses")
        os.unlink(patch_path)


def flip(data, bit):
    damaged = bytearray(data)
    damaged[bit // 8] ^= 1 << (bit % 8)
    return bytes(damaged)


def every_damage_refused(runner, name, old, patch):
    """Every truncation and every single bit flip of a small patch is refused,
    in process (the document claims that every bit is covered by a check)."""
    for length in range(len(patch)):
        try:
            format2_reader.apply_patch(old, patch[:length])
            runner.fail(f"{name}: truncation to {length} bytes applied")
        except (format2_reader.CorruptPatch, format2_reader.WrongOldFile):
            pass
    for bit in range(8 * len(patch)):
        try:
            format2_reader.apply_patch(old, flip(patch, bit))
            runner.fail(f"{name}: bit {bit} flipped applied")
        except format2_reader.CorruptPatch:
            pass
        except format2_reader.WrongOldFile:
            runner.fail(f"{name}: bit {bit} flipped refused as a wrong old file")


def check_damage(runner, old_path, new_path):
    """Damaged patches and wrong old files, with kovmira's verdict beside."""
    with open(old_path, "rb") as file:
        old = file.read()
    patch = runner.make_patch(old_path, new_path, runner.path("damage.patch"))
    every_damage_refused(runner, "examples", old, patch)
    empty_new = runner.make_patch(old_path, runner.write("empty", b""),
                                  runner.path("empty.patch"))
    every_damage_refused(runner, "empty-new", old, empty_new)
    middle = len(patch) // 2
    for name, damaged in (("truncated", patch[:middle]), ("appended", patch + b"\0"),
                          ("magic", flip(patch, 0)), ("table", flip(patch, 8 * 60)),
                          ("stream", flip(patch, 8 * middle)),
                          ("last-byte", flip(patch, 8 * len(patch) - 1))):
        runner.refused(name, old_path, damaged, "corrupt patch")
    runner.refused("old-shorter", runner.write("old-shorter", old[:-1]), patch, "wrong old file")
    same_size = bytearray(old)
    same_size[len(old) // 3] ^= 0x20
    runner.refused("old-changed", runner.write("old-changed", bytes(same_size)), patch,
                   "wrong old file")


# ------------------------------------------------------- hand-made patches
# Patches that kovrel does not write, but that the document allows or
# refuses: both readers must do what the document says with each.


def varint(value, pad=0):
    """LEB128; pad > 0 writes that many more groups than needed (still valid)."""
    groups = []
    while True:
        groups.append(value & 0x7F)
        value >>= 7
        if not value:
            break
    groups += [0] * pad
    return bytes(group | 0x80 for group in groups[:-1]) + bytes(groups[-1:])


def signed_varint(value):
    return varint(2 * value if value >= 0 else -2 * value - 1)


def control(triples):
    return b"".join(varint(d) + varint(e) + signed_varint(s) for d, e, s in triples)


class Zstd:
    def __init__(self):
        lib = ctypes.CDLL("libzstd.so.1")
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_CCtx_refPrefix.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.ZSTD_compress2.restype = ctypes.c_size_t
        lib.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                       ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self.lib = lib

    CONTENT_SIZE, CHECKSUM = 200, 201  # ZSTD_cParameter

    def frame(self, data, prefix=b"", **parameters):
        """One frame of data; parameters are ZSTD_cParameter names and values."""
        context = self.lib.ZSTD_createCCtx()
        try:
            for name, value in parameters.items():
                self.lib.ZSTD_CCtx_setParameter(context, getattr(self, name), value)
            if prefix:
                self.lib.ZSTD_CCtx_refPrefix(context, prefix, len(prefix))
            output = ctypes.create_string_buffer(2 * len(data) + 64)
            size = self.lib.ZSTD_compress2(context, output, len(output), data, len(data))
            assert not self.lib.ZSTD_isError(size)
            return output.raw[:size]
        finally:
            self.lib.ZSTD_freeCCtx(context)


def lzma2(data, dictionary_for=None):
    """A raw LZMA2 stream of data, its dictionary that of `dictionary_for`
    bytes (default: of the data)."""
    dictionary = 4096
    while dictionary < (len(data) if dictionary_for is None else dictionary_for):
        dictionary <<= 1
    return lzma.compress(data, format=lzma.FORMAT_RAW,
                         filters=[{"id": lzma.FILTER_LZMA2, "dict_size": dictionary}])


def zero_runs(diff, pairs=None):
    """Codec 4's runs of a diff stream: pairs (zeros, literals) of varints,
    each followed by its literals; `pairs` replaces the maximal runs."""
    if pairs is None:
        pairs, at = [], 0
        while at < len(diff):
            zeros = len(diff[at:]) - len(diff[at:].lstrip(b"\0"))
            literals = len(diff[at + zeros:].split(b"\0", 1)[0])
            pairs.append((zeros, literals))
            at += zeros + literals
    out, at = b"", 0
    for zeros, literals in pairs:
        at += zeros
        out += varint(zeros) + varint(literals) + diff[at:at + literals]
        at += literals
    return out


def rebuild(old, old_start, triples, diff, extra):
    """A block's new bytes, byte by byte as the document says."""
    new = bytearray()
    old_pos, diff_at, extra_at = old_start, 0, 0
    for diff_len, extra_len, old_seek in triples:
        for i in range(diff_len):
            at = (old_pos + i) % (1 << 64)
            new.append((diff[diff_at + i] + (old[at] if at < len(old) else 0)) % 256)
        diff_at += diff_len
        old_pos += diff_len
        new += extra[extra_at:extra_at + extra_len]
        extra_at += extra_len
        old_pos = (old_pos + old_seek) % (1 << 64)
    return bytes(new)


class Block:
    """One block: its triples, diff and extra bytes, and how each stream is
    coded ((codec, stored bytes) made by the coder from the decoded bytes)."""

    def __init__(self, old, old_start, triples, diff, extra, coders=(None, None, None),
                 prefix=None, pad=0):
        self.old_start, self.prefix, self.pad = old_start, prefix, pad
        self.decoded = [control(triples), diff, extra]
        self.streams = [(0, data) if coder is None else coder(data)
                        for coder, data in zip(coders, self.decoded)]
        self.new = rebuild(old, old_start, triples, diff, extra)

    def entry(self):
        pad = self.pad
        out = varint(len(self.new), pad) + varint(self.old_start, pad)
        out += varint(len(self.decoded[0]), pad) + varint(len(self.decoded[1]), pad)
        for codec, stored in self.streams:
            out += bytes([codec]) + varint(len(stored), pad)
        if self.prefix is not None:
            out += varint(self.prefix[0], pad) + varint(self.prefix[1], pad)
        return out


def crafted(old, blocks, block_size=1 << 20, head=b"KOVRELF2\x01\x00", tail=b"", new=None,
            params=b""):
    """The patch of these blocks, with header, table and checks as documented
    (new: the new file, when the blocks rebuild its transformed form; params:
    the transform's fields after the digests)."""
    if new is None:
        new = b"".join(block.new for block in blocks)
    table = head + varint(len(old)) + varint(len(new)) + varint(block_size)
    table += varint(len(blocks)) + hashlib.sha256(old).digest() + hashlib.sha256(new).digest()
    table += params
    table += b"".join(block.entry() for block in blocks)
    stored = b"".join(data for block in blocks for _, data in block.streams) + tail
    return table + hashlib.sha256(table).digest()[:4] + hashlib.sha256(stored).digest()[:4] + stored


def crafted_cases():
    """(name, old, patch, new): new is what a reader rebuilds, None a refusal."""
    rng = random.Random(2)
    zstd = Zstd()
    old = b"".join(text(rng, 400))
    changed = bytearray(old)
    for _ in range(30):
        changed[rng.randrange(len(changed))] ^= 0x11
    diff = bytes((a - b) % 256 for a, b in zip(changed, old))
    lz, zs, zeros = (lambda d: (3, lzma2(d))), (lambda d: (1, zstd.frame(d))), (lambda d: (2, b""))
    words = [(9, 1, 0)] * 300
    cases = []

    def case(name, blocks, valid=True, **layout):
        patch = crafted(old, blocks, **layout)
        new = b"".join(block.new for block in blocks)
        cases.append((name, old, patch, new if valid else None))

    # Runs that leave the old file on either side add nothing there; the seek
    # below 0 wraps; a triple of two zero lengths only moves old_pos.
    outside = [(100, 5, len(old) - 150), (200, 0, -len(old) - 100), (150, 0, 0), (0, 0, 4),
               (50, 0, 0)]
    case("outside-old", [Block(old, 40, outside, random_bytes(rng, 500), b"xyzzy")])
    case("longer-varints", [Block(old, 40, outside, random_bytes(rng, 500), b"xyzzy", pad=1)])
    # Seeks of -2^63 and 2^63 - 1 (a tenth varint byte of 1), back where they were.
    extremes = [(10, 0, -(1 << 63)), (0, 0, (1 << 63) - 1), (0, 0, 1), (10, 0, 0)]
    case("extreme-seeks", [Block(old, 7, extremes, random_bytes(rng, 20), b"")])
    # Each codec on each stream it may code; zstd extra bytes against a
    # prefix of the old file, and against an empty one.
    case("codecs", [
        Block(old, 0, [(50, 0, 0)] * (len(old) // 50) + [(len(old) % 50, 0, 0)], diff, b"",
              (lz, zs, None)),
        Block(old, 0, words, bytes(2700), old[:300], (zs, zeros, lz)),
        Block(old, 0, [(0, 4000, 0)], b"", old[1000:5000], (None, None,
              lambda d: (1, zstd.frame(d, old[500:6000]))), prefix=(500, 5500)),
        Block(old, 0, [(0, 4000, 0)], b"", old[:4000], (None, None, zs), prefix=(0, 0)),
    ])

    # A frame that does not record its content size but checks it.
    case("zstd-unsized-checked", [
        Block(old, 0, [(0, 6000, 0)], b"", old[:6000], (None, None, lambda d: (1, zstd.frame(
            d, old[6000:], CONTENT_SIZE=0, CHECKSUM=1))), prefix=(6000, len(old) - 6000))])
    text_block = Block(old, 0, [(0, 6000, 0)], b"", old[:6000], (None, None, zs), prefix=(0, 0))
    frame = text_block.streams[2][1]
    assert frame[4] & 0x23 == 0x20  # single segment (no window byte), no dictionary id
    with_id = frame[:4] + bytes([frame[4] | 1]) + b"\x07" + frame[5:]
    def windowed(log):  # the frame with a window descriptor of 2^log
        unsized = zstd.frame(old[:6000], CONTENT_SIZE=0)
        assert unsized[4] & 0x20 == 0  # a window descriptor follows
        return unsized[:5] + bytes([(log - 10) << 3]) + unsized[6:]
    largest = Block(old, 0, [(0, 6000, 0)], b"", old[:6000], prefix=(0, 0))
    largest.streams[2] = (1, windowed(25))
    case("zstd-window-largest", [largest])
    for name, stored in (
            ("zstd-window-over", windowed(26)),
            ("zstd-skippable-first", (0x184D2A50).to_bytes(4, "little") + bytes(4) + frame),
            ("zstd-dictionary-id", with_id)):
        block = Block(old, 0, [(0, 6000, 0)], b"", old[:6000], prefix=(0, 0))
        block.streams[2] = (1, stored)
        case(name, [block], valid=False)

    refused = [
        ("version", dict(head=b"KOVRELF2\x02\x00")),
        ("transform-unknown", dict(head=b"KOVRELF2\x01\x07")),
        ("bytes-after-blocks", dict(tail=b"\0")),
        ("block-size-over", dict(block_size=(1 << 22) + 1)),
    ]
    plain = [Block(old, 0, [(100, 0, 0)], diff[:100], b"")]
    for name, layout in refused:
        case(name, plain, valid=False, **layout)
    random_extra = random_bytes(rng, 200)
    for name, block in (
            ("zstd-not-smaller", Block(old, 0, [(0, 200, 0)], b"", random_extra, (None, None, zs))),
            ("zeros-for-extra", Block(old, 0, [(0, 50, 0)], b"", bytes(50), (None, None, zeros))),
            ("zeros-not-zero", Block(old, 0, [(100, 0, 0)], diff[:99] + b"\1", b"",
                                     (None, zeros, None))),
            ("codec-unknown", Block(old, 0, [(100, 0, 0)], diff[:100], b"",
                                    (None, lambda d: (5, d), None))),
            ("two-zstd-frames", Block(old, 0, [(0, 8000, 0)], b"", old[:8000], (None, None,
                                      lambda d: (1, zstd.frame(d[:4000]) + zstd.frame(d[4000:]))),
                                      prefix=(0, 0))),
            ("lzma2-trailing-byte", Block(old, 0, [(len(old), 0, 0)], diff, b"",
                                          (None, lambda d: (3, lzma2(d) + b"\0"), None))),
            ("last-seek-not-0", Block(old, 0, [(100, 0, 5)], diff[:100], b"")),
            ("old-start-past-old", Block(old, len(old) + 1, [(0, 10, 0)], b"", b"0123456789")),
            ("prefix-past-old", Block(old, 0, [(0, 4000, 0)], b"", old[:4000], (None, None, zs),
                                      prefix=(len(old) - 100, 101)))):
        case(name, [block], valid=False)
    # Codec 4: the maximal runs, runs cut otherwise (a literal zero), and
    # runs that break a rule: refused although their bytes would rebuild
    # the block.
    def runs_coder(pairs=None, tail=b"", after=b""):
        return lambda d: (4, lzma2(zero_runs(d, pairs) + tail, len(d)) + after)
    sparse = bytearray(len(old))
    starts = range(7, len(old) - 3, 997)
    for at in starts:
        sparse[at:at + 3] = b"\x05\0\x09"
    sparse = bytes(sparse)
    # Each group "05 00 09" as one literal run, the zero within it a literal.
    whole = [(7, 3)] + [(994, 3)] * (len(starts) - 1) + [(len(old) - starts[-1] - 3, 0)]
    for name, coder in (("zero-runs", runs_coder()),
                        ("zero-runs-literal-zeros", runs_coder(whole))):
        case(name, [Block(old, 0, [(len(old), 0, 0)], sparse, b"", (None, coder, None))])
    for name, coder in (
            ("zero-runs-byte-after", runs_coder(tail=b"\0")),
            ("zero-runs-empty-pair-after", runs_coder(tail=b"\0\0")),
            ("zero-runs-lzma2-trailing-byte", runs_coder(after=b"\0")),
            ("zero-runs-short", runs_coder(whole[:-1] + [(whole[-1][0] - 1, 0)])),
            ("zero-runs-no-zeros-after-first", runs_coder([(7, 1), (0, 1), (0, 1)] + whole[1:])),
            ("zero-runs-no-literals-before-end", runs_coder([(3, 0), (4, 3)] + whole[1:]))):
        case(name, [Block(old, 0, [(len(old), 0, 0)], sparse, b"", (None, coder, None))],
             valid=False)
    # Runs that leave a diff byte unused, and runs that pass the extra bytes.
    unused = Block(old, 0, [(100, 0, 0)], diff[:101], b"")
    unused.new += b"?"
    case("diff-byte-unused", [unused], valid=False)
    short = Block(old, 0, [(0, 11, 0)], b"", b"0123456789" + b"!")
    short.decoded[2] = short.streams[2][1][:10]
    short.streams[2] = (0, short.decoded[2])
    short.new = short.new[:10]
    case("extra-bytes-passed", [short], valid=False)
    return cases


def executable(rng, kind, size):
    """Bytes like machine code: calls (x86-64) or BL and ADRP (ARM64) among
    random bytes."""
    out = bytearray()
    while len(out) < size:
        if kind == 1:
            out += b"\xe8" + rng.randrange(-40000, 40000).to_bytes(4, "little", signed=True)
            out += random_bytes(rng, rng.randrange(12))
        else:
            word = rng.choice((0x94000000 | rng.randrange(1 << 26),
                               0x90000000 | (rng.randrange(1 << 19) << 5), rng.getrandbits(32)))
            out += word.to_bytes(4, "little")
    return bytes(out[:size])


def transform_cases():
    """Patches with an executable transform, its fields after the digests
    (reach, then old begin, old end, new begin, new end as varints).
    (name, old, patch, new)."""
    rng = random.Random(4)
    zstd = Zstd()
    cases = []
    for kind, reach in ((1, 24), (2, 0)):
        old = executable(rng, kind, 200000)
        new = old[:70000] + old[70400:]  # code moved by 400 bytes
        ranges = (100, len(old) - 50, 100, len(new) - 50)
        head = b"KOVRELF2\x01" + bytes([kind])
        params = bytes([reach]) + b"".join(varint(v) for v in ranges)
        forward = exec_transform_reference.transform
        old_t = forward(kind, reach, old, ranges[0], ranges[1], True)
        new_t = forward(kind, reach, new, ranges[2], ranges[3], True)
        cut = 100000
        diff = bytes((a - b) % 256 for a, b in zip(new_t[:cut], old_t[:cut]))
        extra = new_t[cut:]
        prefix = (cut, 80000)
        blocks = [Block(old_t, 0, [(cut, 0, 0)], diff, b"", (None, lambda d: (3, lzma2(d)), None)),
                  Block(old_t, 0, [(0, len(extra), 0)], b"", extra, (None, None, lambda d: (
                      1, zstd.frame(d, old_t[prefix[0]:prefix[0] + prefix[1]]))), prefix=prefix)]
        assert b"".join(block.new for block in blocks) == new_t and old_t != old and new_t != new
        cases.append((f"transform-{kind}", old, crafted(old, blocks, head=head, new=new, params=params), new))
    return cases


def check_crafted(runner):
    for name, old, patch, new in crafted_cases():
        old_path = runner.write(name + ".old", old)
        if new is None:
            runner.refused("crafted-" + name, old_path, patch, "corrupt patch")
            continue
        patch_path = runner.write(name + ".patch", patch)
        new_path = runner.path(name + ".new")
        try:
            if format2_reader.apply_patch(old, patch) != new:
                runner.fail(f"crafted-{name}: the reader rebuilt another file")
        except (format2_reader.CorruptPatch, format2_reader.WrongOldFile) as refusal:
            runner.fail(f"crafted-{name}: the reader refused it ({type(refusal).__name__})")
        mira = subprocess.run([runner.kovmira, old_path, new_path, patch_path],
                              capture_output=True)
        if mira.returncode != 0:
            runner.fail(f"crafted-{name}: kovmira refused it: {mira.stderr!r}")
        else:
            with open(new_path, "rb") as file:
                if file.read() != new:
                    runner.fail(f"crafted-{name}: kovmira rebuilt another file")


def writes_format2(runner):
    old = runner.write("probe-old", b"probe")
    try:
        runner.make_patch(old, old, runner.path("probe.patch"))
        return True
    except subprocess.CalledProcessError:
        return False


def corpus_pairs(directory):
    for name in sorted(os.listdir(directory)):
        old, new = (os.path.join(directory, name, part) for part in ("old", "new"))
        if os.path.isfile(old) and os.path.isfile(new):
            yield name, old, new


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: format2_reader_test.py KOVREL KOVMIRA EXAMPLES_DIR\n")
        return 2
    kovrel, kovmira, examples = argv[1:]
    with tempfile.TemporaryDirectory(prefix="format2-reader-") as directory:
        runner = Runner(kovrel, kovmira, directory)
        if not writes_format2(runner):
            print("skipped: this kovrel does not write format 2 (--format=2)")
            return SKIP
        for name, old, new in generated_pairs():
            old_path, new_path = runner.write(name + ".old", old), runner.write(name + ".new", new)
            runner.round_trip(name, old_path, new_path)
            if name in ("edits-small", "text-moves", "unrelated-small"):  # --best: slower
                runner.round_trip(name + "-best", old_path, new_path, ["--best"])
            os.unlink(runner.path(name + ".old"))
            os.unlink(runner.path(name + ".new"))
        old_example = os.path.join(examples, "thermostat-1.0.c")
        new_example = os.path.join(examples, "thermostat-1.1.c")
        runner.round_trip("examples", old_example, new_example)
        runner.round_trip("examples-reversed", new_example, old_example)
        check_damage(runner, old_example, new_example)
        check_crafted(runner)
        for name, old, patch, new in transform_cases():
            try:
                if format2_reader.apply_patch(old, patch) != new:
                    runner.fail(f"{name}: the reader rebuilt another file")
            except (format2_reader.CorruptPatch, format2_reader.WrongOldFile) as refusal:
                runner.fail(f"{name}: the reader refused it ({type(refusal).__name__})")
        corpus = os.environ.get("KOVREL_CORPUS")
        if corpus:
            for name, old, new in corpus_pairs(corpus):
                runner.round_trip("corpus-" + name, old, new)
        if runner.failures:
            print(f"{len(runner.failures)} failures")
            return 1
    print("every patch applied by the independent reader")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
