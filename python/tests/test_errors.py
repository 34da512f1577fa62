# SPDX-License-Identifier: MIT
# Every refusal comes out as the right exception: damaged patches as
# CorruptPatchError, inputs beyond the format as TooLargeError, unreadable
# files as OSError naming the file, bad arguments as TypeError or ValueError;
# and each carries the library's status.
import errno
import os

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


def apply_by_verify(old, patch, tmp_path):
    return kovrel.verify(old, patch)


def apply_by_verify_on_files(old, patch, tmp_path):
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(patch)
    return kovrel.verify(tmp_path / "old", tmp_path / "patch")


def apply_by_file_patch(old, patch, tmp_path):
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(patch)
    (tmp_path / "new").write_bytes(b"existing")
    try:
        return kovrel.file_patch(tmp_path / "old", tmp_path / "new", tmp_path / "patch")
    finally:
        assert (tmp_path / "new").read_bytes() == b"existing"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["new", "old", "patch"]


def apply_in_place(old, patch, tmp_path):
    (tmp_path / "file").write_bytes(old)
    (tmp_path / "patch").write_bytes(patch)
    try:
        return kovrel.file_patch_inplace(tmp_path / "file", tmp_path / "patch",
                                         allow_unchecked=True)
    finally:
        assert (tmp_path / "file").read_bytes() == old
        assert sorted(p.name for p in tmp_path.iterdir()) == ["file", "patch"]


APPLIERS = [apply_by_patch, apply_by_verify, apply_by_verify_on_files, apply_by_file_patch,
            apply_in_place]


@pytest.mark.parametrize("apply", APPLIERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("damage", CORRUPTIONS)
def test_damaged_patch_is_refused(damage, apply, pair, pair_patch, tmp_path):
    old, _ = pair
    with pytest.raises(kovrel.CorruptPatchError) as caught:
        apply(old, CORRUPTIONS[damage](pair_patch), tmp_path)
    assert caught.value.status == 1
    assert isinstance(caught.value, kovrel.Error)


# Another old file than the patch was made from; with checksums every one
# is refused, by every way of applying, leaving the destination alone.
WRONG_OLDS = {
    "one byte flipped": lambda old: flip(old, len(old) // 2),
    "last byte cut": lambda old: old[:-1],
    "one byte appended": lambda old: old + b"\0",
    "unrelated": lambda old: bytes(reversed(old)),
    "empty": lambda old: b"",
}


@pytest.fixture(scope="module")
def checked_patch(pair):
    return kovrel.diff(*pair, check=True)


@pytest.mark.parametrize("apply", APPLIERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("wrong", WRONG_OLDS)
def test_wrong_old_file_is_refused(wrong, apply, pair, checked_patch, tmp_path):
    with pytest.raises(kovrel.WrongOldFileError) as caught:
        apply(WRONG_OLDS[wrong](pair[0]), checked_patch, tmp_path)
    assert caught.value.status == 9
    if apply in (apply_by_patch, apply_by_verify):
        assert caught.value.filename is None
    else:
        assert caught.value.filename == str(tmp_path / ("file" if apply is apply_in_place
                                                        else "old"))


def test_without_checksums_a_wrong_old_file_goes_unnoticed(pair, pair_patch):
    # The base format records nothing about the old file: the reason for check=True.
    wrong = flip(pair[0], 10)
    assert kovrel.patch(wrong, pair_patch) != pair[1]


def test_corrupt_patch_file_is_named(pair, pair_patch, tmp_path):
    (tmp_path / "patch").write_bytes(pair_patch[:40])
    with pytest.raises(kovrel.CorruptPatchError) as caught:
        kovrel.verify(pair[0], tmp_path / "patch")
    assert caught.value.filename == str(tmp_path / "patch")
    assert str(caught.value) == f"{tmp_path / 'patch'}: corrupt patch"
    with pytest.raises(kovrel.CorruptPatchError) as caught:
        kovrel.patch(pair[0], pair_patch[:40])
    assert caught.value.filename is None and str(caught.value) == "corrupt patch"


@pytest.mark.parametrize("which", ["old", "patch"])
def test_unreadable_file_is_an_oserror(which, tmp_path, pair, pair_patch):
    (tmp_path / "old").write_bytes(pair[0])
    (tmp_path / "patch").write_bytes(pair_patch)
    (tmp_path / "dir").mkdir()
    for name, code in [("missing", errno.ENOENT), ("dir", errno.EISDIR)]:
        args = {"old": tmp_path / "old", "patch": tmp_path / "patch"}
        args[which] = tmp_path / name
        with pytest.raises(OSError) as caught:
            kovrel.verify(**args)
        assert caught.value.errno == code
        assert caught.value.filename == str(tmp_path / name)


@pytest.mark.parametrize("call", ["diff", "patch", "verify"])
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
    if call != "verify":  # verify() takes a str as a path
        with pytest.raises(TypeError):
            f(b"old", "new text")
    with pytest.raises((TypeError, BufferError)):
        f(memoryview(b"non-contiguous")[::2], b"new")


def test_file_diff_refusals_leave_the_patch_alone(tmp_path):
    (tmp_path / "old").write_bytes(b"old bytes " * 100)
    (tmp_path / "new").write_bytes(b"new bytes " * 100)
    (tmp_path / "patch").write_bytes(b"keep me")
    (tmp_path / "dir").mkdir()
    os.link(tmp_path / "old", tmp_path / "hard")
    os.symlink(tmp_path / "old", tmp_path / "soft")
    t = tmp_path
    rows = [
        # old, new, patch, exception, errno, file named
        (t / "missing", t / "new", t / "patch", FileNotFoundError, errno.ENOENT, t / "missing"),
        (t / "missing", t / "gone", t / "patch", FileNotFoundError, errno.ENOENT, t / "missing"),
        (t / "old", t / "missing", t / "patch", FileNotFoundError, errno.ENOENT, t / "missing"),
        (t / "dir", t / "new", t / "patch", IsADirectoryError, errno.EISDIR, t / "dir"),
        (t / "old", t / "dir", t / "patch", IsADirectoryError, errno.EISDIR, t / "dir"),
        (t / "old", t / "new", t / "no-dir" / "p", FileNotFoundError, errno.ENOENT,
         t / "no-dir" / "p"),
        (t / "old", t / "new", t / "old", kovrel.Error, None, t / "old"),
        (t / "old", t / "new", t / "new", kovrel.Error, None, t / "new"),
        (t / "old", t / "new", t / "hard", kovrel.Error, None, t / "hard"),
        (t / "old", t / "new", t / "soft", kovrel.Error, None, t / "soft"),
    ]
    for old, new, patch, exc, code, named in rows:
        with pytest.raises(exc) as caught:
            kovrel.file_diff(old, new, patch)
        if code is not None:
            assert caught.value.errno == code
        assert caught.value.filename == str(named)
        assert (t / "patch").read_bytes() == b"keep me"
        assert (t / "old").read_bytes() == b"old bytes " * 100
    assert sorted(p.name for p in t.iterdir()) == ["dir", "hard", "new", "old", "patch", "soft"]


def test_full_device_is_an_oserror(tmp_path):
    (tmp_path / "old").write_bytes(b"old")
    (tmp_path / "new").write_bytes(b"new")
    with pytest.raises(OSError) as caught:
        kovrel.file_diff(tmp_path / "old", tmp_path / "new", "/dev/full")
    assert caught.value.errno == errno.ENOSPC and caught.value.filename == "/dev/full"


def test_file_patch_refusals(pair, pair_patch, tmp_path):
    t = tmp_path
    (t / "old").write_bytes(pair[0])
    (t / "patch").write_bytes(pair_patch)
    (t / "dir").mkdir()
    rows = [
        (t / "missing", t / "new", t / "patch", FileNotFoundError, t / "missing"),
        (t / "old", t / "new", t / "missing", FileNotFoundError, t / "missing"),
        (t / "dir", t / "new", t / "patch", IsADirectoryError, t / "dir"),
        (t / "old", t / "new", t / "dir", IsADirectoryError, t / "dir"),
        (t / "old", t / "no-dir" / "new", t / "patch", FileNotFoundError, t / "no-dir" / "new"),
    ]
    for old, new, patch, exc, named in rows:
        with pytest.raises(exc) as caught:
            kovrel.file_patch(old, new, patch)
        assert caught.value.filename == str(named)
    assert sorted(p.name for p in t.iterdir()) == ["dir", "old", "patch"]


def test_info_refusals(tmp_path, pair_patch):
    for bad in [b"", pair_patch[:31], flip(pair_patch, 0), pair_patch[:40]]:
        with pytest.raises(kovrel.CorruptPatchError):
            kovrel.info(bad)
    with pytest.raises(FileNotFoundError):
        kovrel.info(tmp_path / "missing")
    with pytest.raises(TypeError):
        kovrel.info(42)


def test_unusable_destinations(tmp_path, pair, pair_patch):
    (tmp_path / "old").write_bytes(pair[0])
    (tmp_path / "new").write_bytes(pair[1])
    (tmp_path / "patch").write_bytes(pair_patch)
    read_end, write_end = os.pipe()
    try:
        rows = [("/dev/fd/999", errno.ENOENT), (f"/dev/fd/{read_end}", errno.EBADF)]
        for destination, code in rows:
            with pytest.raises(OSError) as caught:
                kovrel.file_diff(tmp_path / "old", tmp_path / "new", destination)
            assert (caught.value.errno, caught.value.filename) == (code, destination)
            with pytest.raises(OSError) as caught:
                kovrel.file_patch(tmp_path / "old", destination, tmp_path / "patch")
            assert (caught.value.errno, caught.value.filename) == (code, destination)
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write a read-only file")
def test_read_only_destination(tmp_path, pair, pair_patch):
    (tmp_path / "old").write_bytes(pair[0])
    (tmp_path / "patch").write_bytes(pair_patch)
    (tmp_path / "new").write_bytes(b"existing")
    os.chmod(tmp_path / "new", 0o444)
    with pytest.raises(PermissionError) as caught:
        kovrel.file_patch(tmp_path / "old", tmp_path / "new", tmp_path / "patch")
    assert caught.value.filename == str(tmp_path / "new")
    assert (tmp_path / "new").read_bytes() == b"existing"
