#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The executable transform written from docs/exec_transform.md alone, for a
# reader in Python and as a check of the document against the C++ code.
#
# Usage: exec_transform_reference.py TRANSFORM REACH BEGIN END ORIGINAL TRANSFORMED
#   TRANSFORM is 1 (x86-64) or 2 (ARM64); checks that the forward transform of
#   ORIGINAL over [BEGIN, END) is TRANSFORMED and that the undo gives it back.
import sys

SEGMENT = 65536
RIP_OPCODES = {0x03, 0x39, 0x3B, 0x63, 0x89, 0x8B, 0x8D}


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
    while e - i >= 7:
        if b[i] == 0xE8:
            if not _near(b, i + 1, reach):
                i += 4
            else:
                _rewrite(b, i + 1, i + 5, forward, reach)
                i += 5
        elif (b[i] & 0xFB) == 0x48:
            if b[i + 1] not in RIP_OPCODES:
                i += 1
            elif (b[i + 2] & 0xC7) != 0x05:
                i += 2
            elif not _near(b, i + 3, reach):
                i += 6
            else:
                _rewrite(b, i + 3, i + 7, forward, reach)
                i += 7
        else:
            i += 1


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
