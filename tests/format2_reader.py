#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A reader of format 2 written from docs/FORMAT.md ("Format 2") and
# docs/exec_transform.md alone, as a check that the document describes what
# kovrel writes. It trusts nothing in the patch and applies every check that
# "Reading format 2" lists.
#
# Usage: format2_reader.py OLD PATCH NEW
#   Rebuilds NEW, or exits 1 with the single line "corrupt patch" or "wrong
#   old file" on standard error and leaves NEW untouched. Exits 2 on a usage
#   or file error.
#
# Needs Python 3 with lzma, hashlib and ctypes, and the system's libzstd.so.1.
import ctypes
import hashlib
import lzma
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exec_transform_reference  # noqa: E402  (the transform, from its document alone)

MAGIC = b"KOVRELF2"
VERSION = 1
MAX_FILE_SIZE = 1 << 62
MAX_BLOCK_SIZE = 1 << 22
MAX_PREFIX = 1 << 23
PREFIX_SUM_SLACK = 1 << 28  # the constant of the prefixes' bound
MAX_ZSTD_WINDOW = 1 << 25
CHECK_SIZE = 4
TRANSFORM_NONE = 0
# Transforms of docs/exec_transform.md and the header fields that describe them.
KNOWN_TRANSFORMS = (1, 2)
REACH_MIN, REACH_MAX = 16, 30

CODEC_STORED, CODEC_ZSTD, CODEC_ZEROS, CODEC_LZMA2, CODEC_ZERO_RUNS = 0, 1, 2, 3, 4
STREAM_CONTROL, STREAM_DIFF, STREAM_EXTRA = "control", "diff", "extra"


class CorruptPatch(Exception):
    """The patch breaks a rule of the format."""


class WrongOldFile(Exception):
    """The patch is intact but was not made from this old file."""


def _require(condition):
    if not condition:
        raise CorruptPatch()


class Cursor:
    """Reads varints and bytes from a bytes-like object, refusing any overrun."""

    def __init__(self, data, pos=0, end=None):
        self.data = data
        self.pos = pos
        self.end = len(data) if end is None else end

    def at_end(self):
        return self.pos == self.end

    def byte(self):
        _require(self.pos < self.end)
        value = self.data[self.pos]
        self.pos += 1
        return value

    def take(self, count):
        _require(count <= self.end - self.pos)
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def varint(self):
        # Unsigned LEB128 of at most ten bytes, the tenth carrying only bit 63.
        value = 0
        for index in range(10):
            byte = self.byte()
            if index == 9:
                _require(byte <= 1)
            value |= (byte & 0x7F) << (7 * index)
            if byte < 0x80:
                return value
        raise CorruptPatch()  # unreachable: a tenth byte above 1 was refused

    def signed_varint(self):
        zigzag = self.varint()
        return (zigzag >> 1) ^ -(zigzag & 1)


# ---------------------------------------------------------------- the header


class Header:
    pass


def _read_transform(cursor, header):
    """The transform's fields (FORMAT.md, "Header"): after the new digest,
    reach (1 byte), then old begin, old end, new begin, new end as varints.
    Their limits against the file sizes are checked by the caller."""
    header.reach = cursor.byte()
    header.old_range = (cursor.varint(), cursor.varint())
    header.new_range = (cursor.varint(), cursor.varint())
    if header.transform == 1:
        _require(REACH_MIN <= header.reach <= REACH_MAX)
    else:
        _require(header.reach == 0)


def read_header(cursor):
    header = Header()
    _require(cursor.take(len(MAGIC)) == MAGIC)
    _require(cursor.byte() == VERSION)
    header.transform = cursor.byte()
    _require(header.transform == TRANSFORM_NONE or header.transform in KNOWN_TRANSFORMS)
    header.old_size = cursor.varint()
    header.new_size = cursor.varint()
    header.block_size = cursor.varint()
    header.block_count = cursor.varint()
    header.old_digest = cursor.take(32)
    header.new_digest = cursor.take(32)
    if header.transform != TRANSFORM_NONE:
        _read_transform(cursor, header)
    _require(header.old_size <= MAX_FILE_SIZE and header.new_size <= MAX_FILE_SIZE)
    _require(1 <= header.block_size <= MAX_BLOCK_SIZE)
    if header.new_size == 0:
        _require(header.block_count == 0)
    else:
        _require(1 <= header.block_count <= header.new_size)
    if header.transform != TRANSFORM_NONE:
        old_begin, old_end = header.old_range
        new_begin, new_end = header.new_range
        _require(old_begin <= old_end <= header.old_size)
        _require(new_begin <= new_end <= header.new_size)
    return header


# ----------------------------------------------------------- the block table


class Stream:
    def __init__(self, kind, codec, stored, decoded):
        self.kind, self.codec, self.stored, self.decoded = kind, codec, stored, decoded


class Block:
    pass


def _check_stream(stream):
    """Every codec's limits on the stored length, against the decoded one."""
    if stream.decoded == 0:
        _require(stream.codec == CODEC_STORED and stream.stored == 0)
    elif stream.codec == CODEC_STORED:
        _require(stream.stored == stream.decoded)
    elif stream.codec in (CODEC_ZSTD, CODEC_LZMA2):
        _require(1 <= stream.stored <= stream.decoded - 1)
    elif stream.codec == CODEC_ZEROS:
        _require(stream.kind == STREAM_DIFF and stream.stored == 0)
    elif stream.codec == CODEC_ZERO_RUNS:
        _require(stream.kind == STREAM_DIFF and 1 <= stream.stored <= stream.decoded - 1)
    else:
        raise CorruptPatch()


def read_block_entry(cursor, header):
    block = Block()
    block.new_length = cursor.varint()
    _require(1 <= block.new_length <= header.block_size)
    block.old_start = cursor.varint()
    _require(block.old_start <= header.old_size)
    control_length = cursor.varint()
    _require(1 <= control_length <= header.block_size)
    diff_length = cursor.varint()
    _require(diff_length <= block.new_length)
    extra_length = block.new_length - diff_length
    streams = []
    for kind, decoded in ((STREAM_CONTROL, control_length), (STREAM_DIFF, diff_length),
                          (STREAM_EXTRA, extra_length)):
        codec = cursor.byte()
        stored = cursor.varint()
        streams.append(Stream(kind, codec, stored, decoded))
    block.control, block.diff, block.extra = streams
    block.prefix = (0, 0)
    if block.extra.codec == CODEC_ZSTD:
        start, length = cursor.varint(), cursor.varint()
        _require(length <= MAX_PREFIX and start <= header.old_size
                 and length <= header.old_size - start)
        block.prefix = (start, length)
    for stream in streams:
        _check_stream(stream)
    return block


def read_table(patch):
    """Header and table, checked against the table check and the patch's length."""
    cursor = Cursor(patch)
    header = read_header(cursor)
    blocks = [read_block_entry(cursor, header) for _ in range(header.block_count)]
    _require(sum(block.prefix[1] for block in blocks)
             <= 32 * header.new_size + 4 * header.old_size + PREFIX_SUM_SLACK)
    table_end = cursor.pos
    table_check = cursor.take(CHECK_SIZE)
    blocks_check = cursor.take(CHECK_SIZE)
    _require(sum(block.new_length for block in blocks) == header.new_size)
    offset = cursor.pos
    for block in blocks:
        for stream in (block.control, block.diff, block.extra):
            stream.offset = offset
            offset += stream.stored
    _require(offset == len(patch))
    _require(hashlib.sha256(patch[:table_end]).digest()[:CHECK_SIZE] == table_check)
    header.blocks_start = cursor.pos
    header.blocks_check = blocks_check
    return header, blocks


# ------------------------------------------------------------------ codecs


class Zstd:
    """The few calls of libzstd this reader needs, through ctypes."""

    CONTENTSIZE_ERROR = (1 << 64) - 2
    D_WINDOW_LOG_MAX = 100  # ZSTD_d_windowLogMax
    FRAME_MAGIC = 0xFD2FB528

    def __init__(self):
        lib = ctypes.CDLL("libzstd.so.1")
        lib.ZSTD_createDCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeDCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_DCtx_refPrefix.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_DCtx_refPrefix.restype = ctypes.c_size_t
        lib.ZSTD_DCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.ZSTD_DCtx_setParameter.restype = ctypes.c_size_t
        lib.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_decompressDCtx.restype = ctypes.c_size_t
        lib.ZSTD_findFrameCompressedSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_findFrameCompressedSize.restype = ctypes.c_size_t
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        self.lib = lib

    @staticmethod
    def frame_window(frame):
        """Window size and dictionary id from a frame header (RFC 8878, 3.1.1.1)."""
        cursor = Cursor(frame)
        _require(int.from_bytes(cursor.take(4), "little") == Zstd.FRAME_MAGIC)
        descriptor = cursor.byte()
        size_flag, single_segment = descriptor >> 6, (descriptor >> 5) & 1
        _require(descriptor & 0x08 == 0)  # reserved bit
        window = None
        if not single_segment:
            window_descriptor = cursor.byte()
            base = 1 << (10 + (window_descriptor >> 3))
            window = base + (base >> 3) * (window_descriptor & 7)
        dictionary = int.from_bytes(cursor.take((0, 1, 2, 4)[descriptor & 3]), "little")
        size_bytes = (1 if single_segment else 0, 2, 4, 8)[size_flag]
        content = int.from_bytes(cursor.take(size_bytes), "little")
        if size_bytes == 2:
            content += 256
        return (content if single_segment else window), dictionary

    def decode(self, frame, decoded_length, prefix):
        window, dictionary = self.frame_window(frame)
        _require(window <= MAX_ZSTD_WINDOW and dictionary == 0)
        lib = self.lib
        # Exactly one frame: ZSTD_decompressDCtx would go on into a second.
        _require(lib.ZSTD_findFrameCompressedSize(frame, len(frame)) == len(frame))
        context = lib.ZSTD_createDCtx()
        if not context:
            raise MemoryError("ZSTD_createDCtx")
        try:
            _require(not lib.ZSTD_isError(
                lib.ZSTD_DCtx_setParameter(context, self.D_WINDOW_LOG_MAX, 25)))
            if prefix:
                status = lib.ZSTD_DCtx_refPrefix(context, prefix, len(prefix))
                _require(not lib.ZSTD_isError(status))
            output = ctypes.create_string_buffer(max(decoded_length, 1))
            result = lib.ZSTD_decompressDCtx(context, output, decoded_length, frame, len(frame))
            _require(not lib.ZSTD_isError(result) and result == decoded_length)
            return output.raw[:decoded_length]
        finally:
            lib.ZSTD_freeDCtx(context)


def lzma2_dictionary_size(decoded_length):
    size = 4096
    while size < decoded_length:
        size <<= 1
    return size


def decode_lzma2(data, decoded_length, limit=None):
    """The raw LZMA2 stream `data`, whose dictionary is that of
    `decoded_length` bytes; it must end exactly at its stored length and
    give exactly `decoded_length` bytes, or at most `limit` when given."""
    filters = [{"id": lzma.FILTER_LZMA2, "dict_size": lzma2_dictionary_size(decoded_length)}]
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters)
    most = decoded_length if limit is None else limit
    try:
        output = decoder.decompress(data, max_length=most + 1)
    except lzma.LZMAError:
        raise CorruptPatch() from None
    _require(decoder.eof and not decoder.unused_data and len(output) <= most)
    _require(limit is not None or len(output) == decoded_length)
    return output


def decode_zero_runs(data, decoded_length):
    """Codec 4: pairs (zeros, literals) of varints, each followed by its
    literal bytes, from one raw LZMA2 stream. Only the first pair may have no
    zeros, only the last no literals; the runs end exactly at the decoded
    length and nothing follows them."""
    # A pair of varints (at most ten bytes each) per literal byte or zero run
    # at the most: anything longer is refused without decoding it all.
    runs = Cursor(decode_lzma2(data, decoded_length, limit=21 * decoded_length + 21))
    output = bytearray()
    first = True
    while True:
        zeros = runs.varint()
        _require(zeros >= 1 or first)
        _require(zeros <= decoded_length - len(output))
        output += bytes(zeros)
        first = False
        literals = runs.varint()
        _require(literals <= decoded_length - len(output))
        if literals == 0:
            _require(len(output) == decoded_length)
            break
        output += runs.take(literals)
        if len(output) == decoded_length:
            break
    _require(runs.at_end())
    return bytes(output)


_zstd = None


def decode_stream(patch, stream, prefix=b""):
    global _zstd
    data = patch[stream.offset:stream.offset + stream.stored]
    if stream.codec == CODEC_STORED:
        return bytes(data)
    if stream.codec == CODEC_ZEROS:
        return bytes(stream.decoded)
    if stream.codec == CODEC_LZMA2:
        return decode_lzma2(bytes(data), stream.decoded)
    if stream.codec == CODEC_ZERO_RUNS:
        return decode_zero_runs(bytes(data), stream.decoded)
    if _zstd is None:
        _zstd = Zstd()
    return _zstd.decode(bytes(data), stream.decoded, prefix)


# ----------------------------------------------------------- rebuilding


def add_bytewise(diff, old):
    """(diff + old) modulo 256 byte by byte, for two strings of one length."""
    if not any(diff):
        return old
    length = len(diff)
    low = int.from_bytes(b"\x7f" * length, "little")
    a = int.from_bytes(diff, "little")
    b = int.from_bytes(old, "little")
    # Add the low seven bits of each byte, then set each top bit by xor, so
    # that no carry crosses a byte.
    total = ((a & low) + (b & low)) ^ ((a ^ b) & ~low)
    return total.to_bytes(length, "little")


def old_run(old, position, length):
    """The old bytes paired with a diff run at position (modulo 2^64): zero
    where the run lies outside the old file."""
    size = len(old)
    pieces, done = [], 0
    while done < length:
        at = (position + done) % (1 << 64)
        if at < size:
            count = min(length - done, size - at)
            pieces.append(old[at:at + count])
        else:
            count = min(length - done, (1 << 64) - at)  # up to the wrap to 0
            pieces.append(bytes(count))
        done += count
    return b"".join(pieces)


def rebuild_block(old, block, control, diff, extra):
    """The block's new bytes from its decoded streams (What a block means)."""
    cursor = Cursor(control)
    old_pos = block.old_start
    diff_at = extra_at = 0
    pieces = []
    old_seek = 0
    while not cursor.at_end():
        diff_len = cursor.varint()
        extra_len = cursor.varint()
        old_seek = cursor.signed_varint()
        _require(diff_len <= len(diff) - diff_at and extra_len <= len(extra) - extra_at)
        if diff_len:
            run = diff[diff_at:diff_at + diff_len]
            pieces.append(add_bytewise(run, old_run(old, old_pos, diff_len)))
            diff_at += diff_len
            old_pos = (old_pos + diff_len) % (1 << 64)
        if extra_len:
            pieces.append(extra[extra_at:extra_at + extra_len])
            extra_at += extra_len
        old_pos = (old_pos + old_seek) % (1 << 64)
    _require(diff_at == len(diff) and extra_at == len(extra))
    _require(old_seek == 0)
    return b"".join(pieces)


def apply_patch(old, patch):
    """The new file, or CorruptPatch / WrongOldFile, following Reading format 2."""
    header, blocks = read_table(patch)
    if len(old) != header.old_size:
        raise WrongOldFile()
    source = old
    if header.transform != TRANSFORM_NONE:
        begin, end = header.old_range
        source = exec_transform_reference.transform(header.transform, header.reach, old,
                                                    begin, end, True)
    pieces = []
    for block in blocks:
        control = decode_stream(patch, block.control)
        diff = decode_stream(patch, block.diff)
        start, length = block.prefix
        extra = decode_stream(patch, block.extra, bytes(source[start:start + length]))
        pieces.append(rebuild_block(source, block, control, diff, extra))
    blocks_digest = hashlib.sha256(memoryview(patch)[header.blocks_start:]).digest()
    _require(blocks_digest[:CHECK_SIZE] == header.blocks_check)
    if hashlib.sha256(old).digest() != header.old_digest:
        raise WrongOldFile()
    new = b"".join(pieces)
    if header.transform != TRANSFORM_NONE:
        begin, end = header.new_range
        new = exec_transform_reference.transform(header.transform, header.reach, new,
                                                 begin, end, False)
    _require(hashlib.sha256(new).digest() == header.new_digest)
    return new


def write_new(path, data):
    """Writes the new file whole or not at all."""
    directory = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=".format2-reader-")
    try:
        with os.fdopen(descriptor, "wb") as output:
            output.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: format2_reader.py OLD PATCH NEW\n")
        return 2
    try:
        with open(argv[1], "rb") as file:
            old = file.read()
        with open(argv[2], "rb") as file:
            patch = file.read()
    except OSError as error:
        sys.stderr.write(f"{error.filename}: {error.strerror}\n")
        return 2
    try:
        new = apply_patch(old, patch)
    except CorruptPatch:
        sys.stderr.write("corrupt patch\n")
        return 1
    except WrongOldFile:
        sys.stderr.write("wrong old file\n")
        return 1
    try:
        write_new(argv[3], new)
    except OSError as error:
        sys.stderr.write(f"{argv[3]}: {error.strerror}\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
