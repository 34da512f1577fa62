# SPDX-License-Identifier: MIT
# Every refusal comes out as the right exception: damaged patches as
# CorruptPatchError, inputs beyond the format as TooLargeError, unreadable
# files as OSError naming the file, bad arguments as TypeError or ValueError;
# and each carries the library's status.
import errno
import mmap

import pytest

import kovrel


def flip(data, at, mask=0x01):
    out = bytearray(data)
    out[at] ^= mask
    return bytes(out)


def with_bytes(data, at, raw):
    out = bytearray(data)
    out[at:at + len(raw)] = raw
    return bytes(out)


# Damage done to a good patch; each row is refused by every way of applying.
CORRUPTIONS = {
    "empty": lambda p: b"",
    "shorter than the header": lambda p: p[:31],
    "header only": lambda p: p[:32],
    "magic byte 0": lambda p: flip(p, 0),
    "magic byte 7": lambda p: flip(p, 7),
    "negative control size": lambda p: with_bytes(p, 15, b"\x80"),
    "negative diff size": lambda p: with_bytes(p, 23, b"\x80"),
    "new size -1": lambda p: with_bytes(p, 24, b"\xff\xff\xff\xff"),
    "new size one more": lambda p: with_bytes(p, 24, (int.from_bytes(p[24:28], "little") + 1)
                                              .to_bytes(4, "little")),
    "cut in half": lambda p: p[:len(p) // 2],
    "last byte cut": lambda p: p[:-1],
    "control stream damaged": lambda p: flip(p, 32 + 20, 0xFF),
    "diff stream damaged": lambda p: flip(p, 32 + int.from_bytes(p[8:12], "little") + 20, 0xFF),
}


def apply_by_patch(old, patch, tmp_path):
    return kovrel.patch(old, patch)


def apply_by_test(old, patch, tmp_path):
    return kovrel.test(old, patch)


def apply_by_test_on_files(old, patch, tmp_path):
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(patch)
    return kovrel.test(tmp_path / "old", tmp_path / "patch")


APPLIERS = [apply_by_patch, apply_by_test, apply_by_test_on_files]


@pytest.mark.parametrize("apply", APPLIERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("damage", CORRUPTIONS)
def test_damaged_patch_is_refused(damage, apply, pair, pair_patch, tmp_path):
    old, _ = pair
    with pytest.raises(kovrel.CorruptPatchError) as caught:
        apply(old, CORRUPTIONS[damage](pair_patch), tmp_path)
    assert caught.value.status == 1
    assert isinstance(caught.value, kovrel.Error)


def test_corrupt_patch_file_is_named(pair, pair_patch, tmp_path):
    (tmp_path / "patch").write_bytes(pair_patch[:40])
    with pytest.raises(kovrel.CorruptPatchError) as caught:
        kovrel.test(pair[0], tmp_path / "patch")
    assert caught.value.filename == str(tmp_path / "patch")
    assert str(caught.value) == f"{tmp_path / 'patch'}: corrupt patch"
    with pytest.raises(kovrel.CorruptPatchError) as caught:
        kovrel.patch(pair[0], pair_patch[:40])
    assert caught.value.filename is None and str(caught.value) == "corrupt patch"


@pytest.fixture
def huge(tmp_path):
    """A sparse file one byte over the format's limit, mapped: costs no memory."""
    path = tmp_path / "huge"
    with open(path, "wb") as f:
        f.truncate(2**31 - 1)
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    yield mapped
    mapped.close()


@pytest.mark.parametrize("which", ["old", "new"])
def test_input_over_the_limit(which, huge):
    args = (huge, b"small") if which == "old" else (b"small", huge)
    with pytest.raises(kovrel.TooLargeError) as caught:
        kovrel.diff(*args)
    assert caught.value.status == 2


@pytest.mark.parametrize("which", ["old", "patch"])
def test_unreadable_file_is_an_oserror(which, tmp_path, pair, pair_patch):
    (tmp_path / "old").write_bytes(pair[0])
    (tmp_path / "patch").write_bytes(pair_patch)
    (tmp_path / "dir").mkdir()
    for name, code in [("missing", errno.ENOENT), ("dir", errno.EISDIR)]:
        args = {"old": tmp_path / "old", "patch": tmp_path / "patch"}
        args[which] = tmp_path / name
        with pytest.raises(OSError) as caught:
            kovrel.test(**args)
        assert caught.value.errno == code
        assert caught.value.filename == str(tmp_path / name)


@pytest.mark.parametrize("call", ["diff", "patch", "test"])
def test_bad_arguments(call):
    f = getattr(kovrel, call)
    with pytest.raises(TypeError):
        f(b"old", 42)
    with pytest.raises(TypeError):
        f(b"old")
    with pytest.raises(TypeError):
        f(b"old", b"new", threads="2")
    with pytest.raises(ValueError):
        f(b"old", b"new", threads=-1)
    with pytest.raises(TypeError):
        f(b"old", b"new", no_such_option=1)
    if call != "test":  # test() takes a str as a path
        with pytest.raises(TypeError):
            f("old text", b"new")
    with pytest.raises((TypeError, BufferError)):
        f(memoryview(b"non-contiguous")[::2], b"new")
