# SPDX-License-Identifier: MIT
# The calls on good inputs: round trips over every kind of bytes-like input,
# the same bytes as the kovrel command, output independent of the thread
# count, and the corpus pairs when KOVREL_CORPUS names them.
import hashlib
import mmap
import os
import subprocess

import pytest

import kovrel
from conftest import corpus_pairs, make_pair


def as_kind(data, kind, tmp_path):
    if kind == "bytes":
        return data
    if kind == "bytearray":
        return bytearray(data)
    if kind == "memoryview":
        # A slice of a larger buffer: only the viewed bytes count.
        return memoryview(b"<" + data + b">")[1:-1]
    if kind == "mmap":
        path = tmp_path / f"mapped-{len(data)}-{hash(data) & 0xffff}"
        path.write_bytes(data)
        with open(path, "rb") as f:
            # An empty file cannot be mapped.
            return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if data else b""
    raise AssertionError(kind)


PAIRS = {
    "edited": make_pair(50_000, 2),
    "empty old": (b"", b"something new"),
    "empty new": (b"something old", b""),
    "both empty": (b"", b""),
    "identical": (b"same bytes " * 500,) * 2,
    "unrelated": (bytes(range(256)) * 40, bytes(reversed(range(256))) * 41),
}


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview", "mmap"])
@pytest.mark.parametrize("name", PAIRS)
def test_round_trip(name, kind, tmp_path):
    old, new = PAIRS[name]
    patch = kovrel.diff(as_kind(old, kind, tmp_path), as_kind(new, kind, tmp_path))
    assert type(patch) is bytes
    assert patch == kovrel.diff(old, new)
    rebuilt = kovrel.patch(as_kind(old, kind, tmp_path), as_kind(patch, kind, tmp_path))
    assert type(rebuilt) is bytes and rebuilt == new
    assert kovrel.verify(as_kind(old, kind, tmp_path), as_kind(patch, kind, tmp_path)) is None


def test_keywords_and_thread_counts(pair):
    old, new = pair
    one = kovrel.diff(old=old, new=new, threads=1)
    assert kovrel.diff(old, new, threads=4) == one
    assert kovrel.diff(old, new) == one
    assert kovrel.patch(old=old, patch=one, threads=3) == new
    with pytest.raises(TypeError):
        kovrel.diff(old, new, 1)  # options are keywords only


def test_same_patch_as_the_command(pair, tmp_path, build_dir):
    old, new = pair
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    subprocess.run([str(build_dir / "kovrel"), "old", "new", "patch"], cwd=tmp_path, check=True)
    # The command's default is the plain format; the module's is checked.
    assert kovrel.diff(old, new, check=False) == (tmp_path / "patch").read_bytes()
    assert kovrel.diff(old, new) == kovrel.diff(old, new, check=True)


def test_test_reads_paths(pair, pair_patch, tmp_path):
    old, _ = pair
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(pair_patch)
    assert kovrel.verify(tmp_path / "old", str(tmp_path / "patch")) is None
    assert kovrel.verify(old, tmp_path / "patch") is None


def test_checksums_and_effort(pair, pair_patch):
    old, new = pair
    checked = kovrel.diff(old, new, check=True)
    # The trailer follows the plain patch, which stays byte for byte the same.
    assert checked.startswith(pair_patch) and len(checked) > len(pair_patch)
    assert kovrel.patch(old, checked) == new
    assert kovrel.diff(old, new) == checked  # the default
    best = kovrel.diff(old, new, best=True, check=False)
    assert len(best) <= len(pair_patch) and kovrel.patch(old, best) == new


def test_info(pair, pair_patch):
    old, new = pair
    plain = kovrel.info(pair_patch)
    assert plain["new_size"] == len(new) and plain["patch_size"] == len(pair_patch)
    assert 32 + plain["control_size"] + plain["diff_size"] + plain["extra_size"] == len(pair_patch)
    assert plain["has_checksums"] is False
    assert plain["old_size"] is plain["old_sha256"] is plain["new_sha256"] is None
    checked = kovrel.info(kovrel.diff(old, new, check=True))
    assert checked["has_checksums"] is True and checked["old_size"] == len(old)
    assert checked["old_sha256"] == hashlib.sha256(old).hexdigest()
    assert checked["new_sha256"] == hashlib.sha256(new).hexdigest()
    assert {k: plain[k] for k in ("new_size", "control_size", "diff_size")} == \
        {k: checked[k] for k in ("new_size", "control_size", "diff_size")}


@pytest.mark.parametrize("check", [False, True])
def test_file_calls(check, pair, tmp_path):
    old, new = pair
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    kovrel.file_diff(tmp_path / "old", str(tmp_path / "new"), bytes(tmp_path / "patch"),
                     check=check)
    patch = (tmp_path / "patch").read_bytes()
    assert patch == kovrel.diff(old, new, check=check)
    assert kovrel.info(tmp_path / "patch") == kovrel.info(patch)
    kovrel.verify(tmp_path / "old", tmp_path / "patch")

    (tmp_path / "out").write_bytes(b"replaced whole")
    os.chmod(tmp_path / "out", 0o640)
    kovrel.file_patch(tmp_path / "old", tmp_path / "out", tmp_path / "patch")
    assert (tmp_path / "out").read_bytes() == new
    assert os.stat(tmp_path / "out").st_mode & 0o777 == 0o640

    (tmp_path / "app").write_bytes(old)
    os.link(tmp_path / "app", tmp_path / "app-link")
    if not check:
        # Nothing in a plain patch tells a wrong old file: in place, only asked.
        with pytest.raises(kovrel.UncheckedPatchError) as caught:
            kovrel.file_patch_inplace(tmp_path / "app", tmp_path / "patch")
        assert caught.value.filename == str(tmp_path / "patch")
        assert (tmp_path / "app").read_bytes() == old
    kovrel.file_patch_inplace(tmp_path / "app", tmp_path / "patch", allow_unchecked=not check)
    assert (tmp_path / "app").read_bytes() == new
    assert (tmp_path / "app-link").read_bytes() == new  # links see the result
    assert sorted(p.name for p in tmp_path.iterdir()) == \
        ["app", "app-link", "new", "old", "out", "patch"]


def test_file_calls_write_through_descriptor_paths(pair, pair_patch, tmp_path):
    old, new = pair
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    (tmp_path / "patch").write_bytes(pair_patch)
    with open(tmp_path / "log", "ab") as log:
        log.write(b"head:")
        log.flush()
        kovrel.file_diff(tmp_path / "old", tmp_path / "new", f"/dev/fd/{log.fileno()}",
                         check=False)
        kovrel.file_patch(tmp_path / "old", f"/dev/fd/{log.fileno()}", tmp_path / "patch")
    assert (tmp_path / "log").read_bytes() == b"head:" + pair_patch + new


@pytest.mark.parametrize("pair_dir", corpus_pairs(), ids=lambda p: p.name)
def test_corpus_round_trip(pair_dir, tmp_path):
    old = (pair_dir / "old").read_bytes()
    new = (pair_dir / "new").read_bytes()
    patch = kovrel.diff(old, new, check=True)
    assert kovrel.patch(old, patch) == new
    kovrel.file_diff(pair_dir / "old", pair_dir / "new", tmp_path / "patch", check=True)
    assert (tmp_path / "patch").read_bytes() == patch
    kovrel.file_patch(pair_dir / "old", tmp_path / "new", tmp_path / "patch")
    assert (tmp_path / "new").read_bytes() == new
    (tmp_path / "file").write_bytes(old)
    kovrel.file_patch_inplace(tmp_path / "file", tmp_path / "patch")
    assert (tmp_path / "file").read_bytes() == new


def test_memory_limit_and_estimate(pair, tmp_path):
    old, new = pair
    limit = 32 << 20
    limited = kovrel.diff(old, new, memory=limit)
    assert kovrel.patch(old, limited) == new
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    kovrel.file_diff(tmp_path / "old", tmp_path / "new", tmp_path / "patch", memory=limit,
                     check=True)
    assert kovrel.patch(old, (tmp_path / "patch").read_bytes()) == new

    resident, address_space = kovrel.estimate_memory(len(old), len(new))
    assert 5 * len(old) <= resident <= address_space
    # A limit bounds the estimate of any size, which grows without one.
    big = 1 << 40
    assert kovrel.estimate_memory(big, big, memory=limit)[0] <= limit
    assert kovrel.estimate_memory(big, big)[0] > 5 * big
    assert kovrel.estimate_memory(len(old), len(new), best=True)[0] >= resident
    for bad in (1, limit - 1, -1):
        with pytest.raises(ValueError):
            kovrel.diff(old, new, memory=bad)
        with pytest.raises(ValueError):
            kovrel.estimate_memory(len(old), len(new), memory=bad)
    with pytest.raises(ValueError):
        kovrel.estimate_memory(-1, 0)
