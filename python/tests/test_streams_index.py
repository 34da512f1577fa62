# SPDX-License-Identifier: MIT
# The reusable index (the bytes of diff(), shared by threads), file objects
# in and out of diff() and patch(), the old file as a path, and the names
# Python users meet: verify/file_verify/file_info, the deprecated aliases,
# the exceptions' attributes, messages that name the argument and the limit,
# and type hints that Debian's mypy accepts.
import io
import os
import pathlib
import subprocess
import sys
import threading
import warnings

import pytest

import kovrel
from conftest import make_pair

OPTIONS = [
    {},
    {"check": False},
    {"best": True, "threads": 1},
    {"memory": 32 << 20},
    {"check": False, "threads": 3},
]


@pytest.fixture(scope="module")
def index_pair():
    old, new = make_pair(300_000, 21)
    other = make_pair(300_000, 22)[1]
    return old, [new, other, old, b""]


@pytest.mark.parametrize("options", OPTIONS, ids=repr)
def test_index_gives_the_bytes_of_diff(options, index_pair, tmp_path):
    old, news = index_pair
    (tmp_path / "old").write_bytes(old)
    for index in (kovrel.Index(old), kovrel.Index(tmp_path / "old", threads=2)):
        assert index.old_size == len(old)
        for new in news:
            assert index.diff(new, **options) == kovrel.diff(old, new, **options)


def test_threads_share_one_index(index_pair):
    old, news = index_pair
    expected = [kovrel.diff(old, new, threads=1) for new in news]
    index = kovrel.Index(bytearray(old))
    results = {}

    def work(i):
        for _ in range(3):
            results[i] = index.diff(news[i % len(news)])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [results[i] for i in range(8)] == [expected[i % len(news)] for i in range(8)]


def test_index_holds_its_old_buffer():
    old = bytearray(b"old bytes " * 1000)
    index = kovrel.Index(old)
    with pytest.raises(BufferError):
        old.append(0)  # the index refers to these bytes
    del index
    old.append(0)


def test_format_2_in_every_call(pair):
    old, new = pair
    index = kovrel.Index(old)
    patch = kovrel.diff(old, new, format=2)
    assert patch[:8] == b"KOVRELF2"
    assert kovrel.patch(old, patch) == new
    assert index.diff(new, format=2) == patch
    details = kovrel.info(patch)
    assert details["format"] == 2 and details["blocks"] >= 1 and details["has_checksums"]
    assert kovrel.info(kovrel.diff(old, new))["format"] == 1
    # Format 2 always carries the digests: the wrong old file is refused.
    with pytest.raises(kovrel.WrongOldFileError):
        kovrel.patch(old[:-1] + bytes([old[-1] ^ 1]), patch)


class Trickle(io.RawIOBase):
    """A raw writable file that takes at most 7 bytes a call."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += bytes(b[:7])
        return min(len(b), 7)


def test_streams_in_and_out(pair, tmp_path):
    old, new = pair
    patch = kovrel.diff(old, new)
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    out = io.BytesIO()
    assert kovrel.diff(old, io.BytesIO(new), output=out) is None
    assert out.getvalue() == patch
    with open(tmp_path / "new", "rb") as f:
        assert kovrel.diff(str(tmp_path / "old"), f) == patch
    assert kovrel.diff(tmp_path / "old", new, memory=32 << 20) == \
        kovrel.diff(old, new, memory=32 << 20)
    assert kovrel.Index(old).diff(io.BytesIO(new), output=out) is None

    # A patch file read by position from where it stands, a pipe-like one to
    # its end; the new bytes into a buffered file, a raw one that trickles.
    (tmp_path / "patch").write_bytes(b"prefix" + patch)
    with open(tmp_path / "patch", "rb") as f:
        f.read(6)
        assert kovrel.patch(tmp_path / "old", f) == new
    trickle = Trickle()
    assert kovrel.patch(old, io.BufferedReader(io.BytesIO(patch)), output=trickle) is None
    assert trickle.data == new
    with open(tmp_path / "out", "wb") as f:
        assert kovrel.patch(old, patch, output=f) is None
    assert (tmp_path / "out").read_bytes() == new
    assert kovrel.verify(io.BytesIO(old), io.BytesIO(patch)) is None
    assert kovrel.info(io.BytesIO(patch)) == kovrel.info(patch)


class Broken(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        raise OSError(28, "No space left on device")


def test_stream_failures_come_out(pair):
    old, new = pair
    patch = kovrel.diff(old, new)
    for call in (lambda: kovrel.diff(old, new, output=Broken()),
                 lambda: kovrel.patch(old, patch, output=Broken())):
        with pytest.raises(OSError) as caught:
            call()
        assert caught.value.errno == 28

    class Text:
        def read(self):
            return "text"
    with pytest.raises(TypeError, match="read"):
        kovrel.diff(old, Text())
    with pytest.raises(TypeError, match="'output'"):
        kovrel.patch(old, patch, output=42)
    # A wrong old file with a stream: refused, and what was written is no file.
    with pytest.raises(kovrel.WrongOldFileError):
        kovrel.patch(old[:-1], patch, output=io.BytesIO())


def test_rebuild_through_output_stays_bounded(tmp_path):
    # 96 MiB rebuilt into a sink; buffering them would grow the peak past it.
    script = """
import resource, sys, kovrel
size = 96 << 20
patch = kovrel.diff(b"", bytes(size), check=False)
class Sink:
    n = 0
    def write(self, b):
        self.n += len(b)
        return len(b)
sink = Sink()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
kovrel.patch(b"", patch, output=sink)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
assert sink.n == size, sink.n
print(grown)
sys.exit(grown * 1024 > size // 2)
"""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kovrel.__file__).parent.parent))
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_names_and_aliases(pair, pair_patch, tmp_path):
    old, _ = pair
    (tmp_path / "old").write_bytes(old)
    (tmp_path / "patch").write_bytes(pair_patch)
    assert kovrel.file_verify(bytes(tmp_path / "old"), tmp_path / "patch") is None
    assert kovrel.file_info(bytes(tmp_path / "patch")) == kovrel.info(pair_patch)
    with pytest.raises(TypeError):
        kovrel.file_info(io.BytesIO(pair_patch))  # the file_* calls take paths only
    with pytest.warns(DeprecationWarning):
        assert kovrel.test(old, pair_patch) is None
    assert kovrel.test.__test__ is False  # pytest does not collect it
    assert "test" not in kovrel.__all__ and "CancelledError" not in kovrel.__all__
    with pytest.warns(DeprecationWarning):
        assert kovrel.CancelledError is kovrel.CallCancelledError
    with pytest.raises(AttributeError):
        kovrel.no_such_name
    import asyncio
    assert not issubclass(kovrel.CallCancelledError, asyncio.CancelledError)


def test_exceptions_have_status_and_filename():
    assert kovrel.Error("x").status is None and kovrel.Error("x").filename is None
    codes = {kovrel.CorruptPatchError: 1, kovrel.TooLargeError: 2, kovrel.CallCancelledError: 6,
             kovrel.WrongOldFileError: 9, kovrel.UnsupportedError: 10,
             kovrel.UncheckedPatchError: 7}
    for cls, code in codes.items():
        assert cls("x").status == code and cls("x").filename is None
        assert issubclass(cls, kovrel.Error)


@pytest.mark.parametrize("call,arg,value,message", [
    ("diff", "threads", 10**30, "from 0|up to 4294967295"),
    ("diff", "threads", -1, "up to 4294967295"),
    ("diff", "memory", 2**64, "18446744073709551615"),
    ("diff", "memory", 1, "33554432"),
    ("diff", "format", 3, "1 .classic. or 2"),
    ("estimate_memory", "memory", 2**64, "18446744073709551615"),
    ("patch", "threads", 2**70, "4294967295"),
])
def test_range_errors_name_the_limit(call, arg, value, message):
    args = (1, 1) if call == "estimate_memory" else (b"old", b"new")
    with pytest.raises(ValueError, match=f"{arg} must be .*({message})"):
        getattr(kovrel, call)(*args, **{arg: value})


@pytest.mark.parametrize("call,args,name", [
    (kovrel.diff, (b"old", 42), "'new'"),
    (kovrel.diff, (42, b"new"), "'old'"),
    (kovrel.patch, (b"old", "text"), "'patch'"),
    (kovrel.verify, (b"old", 4.5), "'patch'"),
    (kovrel.info, (42,), "'patch'"),
    (kovrel.Index, (42,), "'old'"),
    (kovrel.file_diff, ("old", 42, "patch"), "'new_path'"),
    (kovrel.file_patch_inplace, (b"file", None), "'patch_path'"),
])
def test_type_errors_name_the_argument(call, args, name):
    with pytest.raises(TypeError, match=name):
        call(*args)


def test_stubs_type_check_under_mypy(tmp_path):
    pytest.importorskip("mypy", reason="no mypy for this interpreter (Debian: python3-mypy)")
    (tmp_path / "good.py").write_text("""
import io
import kovrel
p: bytes = kovrel.diff(b"old", io.BytesIO(b"new"), check=False, format=1)
nothing: None = kovrel.patch(bytearray(b"old"), memoryview(p), output=io.BytesIO())
rebuilt: bytes = kovrel.patch("old-path", open("patch", "rb"))
again: bytes = kovrel.Index(b"old").diff(b"new", best=True)
size: int = kovrel.Index(b"old").old_size
digest: str | None = kovrel.info(p)["old_sha256"]
status: int | None = kovrel.Error("x").status
kovrel.tree_diff("old", b"new", "tree.patch", threads=2, memory=0)
kovrel.tree_patch("old", "rebuilt", "tree.patch", progress=lambda stage, done, total: None)
kovrel.tree_patch_inplace("old", "tree.patch")
kovrel.tree_verify("old", "tree.patch")
renamed: list[str | None] = [e["old_path"] for e in kovrel.tree_info("tree.patch")
                             if e["change"] == "renamed"]
""")
    (tmp_path / "bad.py").write_text("import kovrel\nkovrel.diff(b'old', 42)\n")
    env = dict(os.environ, MYPYPATH=str(pathlib.Path(kovrel.__file__).parent.parent))
    mypy = [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull]
    good = subprocess.run(mypy + ["--strict", "good.py"], cwd=tmp_path, env=env,
                          capture_output=True, text=True)
    assert good.returncode == 0, good.stdout
    bad = subprocess.run(mypy + ["bad.py"], cwd=tmp_path, env=env, capture_output=True,
                         text=True)
    assert bad.returncode == 1 and 'variant of "diff" matches argument types "bytes", "int"' \
        in bad.stdout, bad.stdout
