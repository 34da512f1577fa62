# SPDX-License-Identifier: MIT
# The calls on good inputs: round trips over every kind of bytes-like input,
# the same bytes as the kovrel command, output independent of the thread
# count, and the corpus pairs when KOVREL_CORPUS names them.
import mmap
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
    assert kovrel.test(as_kind(old, kind, tmp_path), as_kind(patch, kind, tmp_path)) is None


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
    assert kovrel.diff(old, new) == (tmp_path / "patch").read_bytes()


def test_test_reads_paths(pair, pair_patch, tmp_path):
    old, _ = pair
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(pair_patch)
    assert kovrel.test(tmp_path / "old", str(tmp_path / "patch")) is None
    assert kovrel.test(old, tmp_path / "patch") is None


@pytest.mark.parametrize("pair_dir", corpus_pairs(), ids=lambda p: p.name)
def test_corpus_round_trip(pair_dir):
    old = (pair_dir / "old").read_bytes()
    new = (pair_dir / "new").read_bytes()
    assert kovrel.patch(old, kovrel.diff(old, new)) == new
