#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The executable transform written from docs/FORMAT.md ("The executable
# transform") alone, for a reader in Python and as a check of the document against the C++ code.
#
# Usage: exec_transform_reference.py TRANSFORM REACH BEGIN END ORIGINAL TRANSFORMED
#   TRANSFORM is 1 (x86-64) or 2 (ARM64); checks that the forward transform of
#   ORIGINAL over [BEGIN, END) is TRANSFORMED and that the undo gives it back.
import sys

SEGMENT = 65536
LOOKAHEAD = 8
MODRM_OPCODES = {0x03, 0x39, 0x3B, 0x89, 0x8B, 0x8D}
REX_W_OPCODES = MODRM_OPCODES | {0x63}
ESCAPE_OPCODES = {0x10, 0x11, 0x28, 0x29, 0x2E, 0x2F, 0x54, 0x57, 0xB6, 0xB7, 0xBE, 0xBF}


def _rip(modrm):
    return (modrm & 0xC7) == 0x05


def _shape(b, i):
    """(displacement offset, length) of the instruction at i, or (None, resume)."""
    c = b[i]
    if c == 0xE8:
        return 1, 5
    if c in (0x48, 0x4C):
        if b[i + 1] not in REX_W_OPCODES:
            return None, 1
        return (3, 7) if _rip(b[i + 2]) else (None, 2)
    if c in MODRM_OPCODES:
        return (2, 6) if _rip(b[i + 1]) else (None, 1)
    if c in (0x80, 0x83):
        return (2, 7) if _rip(b[i + 1]) else (None, 1)
    if c == 0xC6:
        return (2, 7) if b[i + 1] == 0x05 else (None, 1)
    if c == 0x0F:
        if b[i + 1] not in ESCAPE_OPCODES:
            return None, 1
        return (3, 7) if _rip(b[i + 2]) else (None, 2)
    if c in (0x66, 0xF2, 0xF3):
        if b[i + 1] != 0x0F:
            return None, 1
        return (4, 8) if _rip(b[i + 3]) else (None, 3)
    return None, 1


def _near(b, at, reach):
    high = int.from_bytes(b[at:at + 4], "little") >> reach
    return high in (0, 0xFFFFFFFF >> reach)


def _rewrite(b, at, end, forward, reach):
    v = int.from_bytes(b[at:at + 4], "little")
    p = end % (1 << (reach + 1))
    r = (v + p if forward else v - p) % (1 << (reach + 1))
    if r >= 1 << reach:
        r += (1 << 32) - (1 << (reach + 1))
    b[at:at + 4] = r.to_bytes(4, "little")


def _x86_segment(b, s, e, forward, reach):
    i = s
    while e - i >= LOOKAHEAD:
        displacement, length = _shape(b, i)
        if displacement is None:
            i += length
        elif not _near(b, i + displacement, reach):
            i += displacement + 3
        else:
            _rewrite(b, i + displacement, i + length, forward, reach)
            i += length


def _arm64_word(w, p, forward):
    if (w & 0xFC000000) == 0x94000000:
        q = (p // 4) % (1 << 26)
        imm = w & 0x03FFFFFF
        return 0x94000000 | ((imm + q if forward else imm - q) % (1 << 26))
    if (w & 0x9F000000) == 0x90000000:
        imm = ((w >> 29) & 3) | (((w >> 5) & 0x7FFFF) << 2)
        top = imm >> 17
        if top not in (0, 0xF):
            return w
        g = (p // 4096) % (1 << 18)
        t = (imm + g if forward else imm - g) % (1 << 18)
        if t >= 1 << 17:
            t += 0x1C0000
        return (w & 0x9F00001F) | ((t & 3) << 29) | ((t >> 2) << 5)
    return w


def transform(kind, reach, data, begin, end, forward):
    """Returns data with the transform applied (forward) or undone over [begin, end)."""
    b = bytearray(data)
    if kind == 1:
        s = begin
        while s < end:
            e = min(end, (s // SEGMENT + 1) * SEGMENT)
            _x86_segment(b, s, e, forward, reach)
            s = e
    elif kind == 2:
        p = (begin + 3) // 4 * 4
        while p + 4 <= end:
            w = int.from_bytes(b[p:p + 4], "little")
            b[p:p + 4] = _arm64_word(w, p, forward).to_bytes(4, "little")
            p += 4
    return bytes(b)


def main():
    kind, reach, begin, end = (int(arg) for arg in sys.argv[1:5])
    original = open(sys.argv[5], "rb").read()
    expected = open(sys.argv[6], "rb").read()
    forward = transform(kind, reach, original, begin, end, True)
    ok = forward == expected and transform(kind, reach, forward, begin, end, False) == original
    print("same as the document" if ok else "DIFFERENT")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
