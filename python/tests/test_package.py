# SPDX-License-Identifier: MIT
# The package as users get it: importable once installed, its type hints in
# step with the functions, and no references, buffers or memory held after
# any call, successful or not.
import ast
import gc
import io
import inspect
import os
import pathlib
import random
import subprocess
import sys
import tracemalloc

import pytest

import kovrel
from conftest import make_pair

STUB = pathlib.Path(kovrel.__file__).with_name("__init__.pyi")


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local", "/opt/kovrel"])
def test_installed_package_imports(prefix, tmp_path, build_dir):
    root = tmp_path / "root"
    subprocess.run(["cmake", "--install", str(build_dir), "--component", "python",
                    "--prefix", prefix], env=dict(os.environ, DESTDIR=str(root)),
                   check=True, capture_output=True)
    [init] = root.glob("**/kovrel/__init__.py")
    site = init.parent.parent
    assert {p.name for p in init.parent.iterdir()} == {
        "__init__.py", "__init__.pyi", "py.typed", pathlib.Path(kovrel._kovrel.__file__).name}
    if prefix != "/opt/kovrel":
        # Debian's interpreter finds it there without PYTHONPATH.
        assert "/" + str(site.relative_to(root)) in sys.path
    script = ("import kovrel, sys; print(kovrel.__file__); "
              "sys.exit(kovrel.patch(b'old', kovrel.diff(b'old', b'new')) != b'new')")
    env = dict(os.environ, PYTHONPATH=str(site))
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert pathlib.Path(run.stdout.strip()) == init


def stub_functions():
    tree = ast.parse(STUB.read_text())
    functions = {}
    for node in tree.body:
        # Of overloads, the first: the call with every keyword at its default.
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, node)
    return functions


def test_stub_matches_the_functions():
    stubs = stub_functions()
    functions = {name for name in kovrel.__all__ if callable(getattr(kovrel, name))
                 and not isinstance(getattr(kovrel, name), type)}
    assert set(stubs) == functions
    for name, node in stubs.items():
        actual = inspect.signature(getattr(kovrel, name))
        positional = [a.arg for a in node.args.args]
        keywords = [a.arg for a in node.args.kwonlyargs]
        defaults = [ast.literal_eval(d) for d in node.args.kw_defaults]
        assert [p.name for p in actual.parameters.values()] == positional + keywords, name
        assert [p.default for p in actual.parameters.values()
                if p.kind is p.KEYWORD_ONLY] == defaults, name
        assert getattr(kovrel, name).__doc__.strip(), name
        assert getattr(kovrel, name).__module__ == "kovrel"
    classes = {node.name for node in ast.parse(STUB.read_text()).body
               if isinstance(node, ast.ClassDef)
               and node.name not in ("PatchInfo", "TreeEntry", "ReadableFile", "WritableFile")}
    assert classes == {n for n in kovrel.__all__ if isinstance(getattr(kovrel, n), type)}


class Unwritable(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        raise OSError(5, "cannot write")


def every_call(tmp_path, old, new, patch, streams=False):
    """Each call once on good inputs and once for each kind of refusal;
    `streams`: the index, file objects and paths as data instead."""
    old_path, missing = str(tmp_path / "old"), str(tmp_path / "missing")
    patch_path, out_path = str(tmp_path / "patch"), str(tmp_path / "out")
    def stop(*report):
        raise KeyError("stop")

    (tmp_path / "old").write_bytes(old)
    (tmp_path / "new").write_bytes(new)
    calls = [
        lambda: kovrel.diff(old, new),
        lambda: kovrel.diff(old, new, check=True, progress=lambda *a: None),
        lambda: kovrel.patch(old, patch),
        lambda: kovrel.patch(old, patch[:-1]),
        lambda: kovrel.patch(old[:-1], kovrel.diff(old, new, check=True)),
        lambda: kovrel.diff(old, new, progress=stop),
        lambda: kovrel.patch(old, patch, progress=stop),
        lambda: kovrel.verify(tmp_path / "old", patch),
        lambda: kovrel.verify(tmp_path / "missing", patch),
        lambda: kovrel.info(patch),
        lambda: kovrel.info(b"short"),
        lambda: kovrel.file_diff(tmp_path / "old", tmp_path / "new", tmp_path / "patch"),
        lambda: kovrel.file_diff(tmp_path / "old", tmp_path / "new", tmp_path / "old"),
        lambda: kovrel.file_patch(tmp_path / "old", tmp_path / "out", tmp_path / "patch"),
        lambda: kovrel.file_patch(tmp_path / "missing", tmp_path / "out", tmp_path / "patch"),
        lambda: kovrel.diff(old, "not bytes"),
        lambda: kovrel.diff(old, new, threads=-1),
    ]
    if streams:
        calls += [
            lambda: kovrel.diff(old, new, memory=2**64),
            lambda: kovrel.Index(old).diff(io.BytesIO(new), check=False),
            lambda: kovrel.Index(old_path),
            lambda: kovrel.Index(missing),
            lambda: kovrel.diff(old_path, new, output=io.BytesIO()),
            lambda: kovrel.diff(old, new, output=Unwritable()),
            lambda: kovrel.patch(old_path, io.BytesIO(patch), output=io.BytesIO()),
            lambda: kovrel.patch(old, patch, output=Unwritable()),
            lambda: kovrel.verify(io.BytesIO(old), io.BytesIO(patch[:-1])),
            lambda: kovrel.file_patch_inplace(out_path, patch_path),
        ]
    for call in calls:
        try:
            call()
        except (kovrel.Error, OSError, KeyError, TypeError, ValueError):
            pass


@pytest.mark.parametrize("streams", [False, True], ids=["calls", "streams"])
def test_no_leaks(streams, tmp_path):
    old, new = (bytearray(b) for b in make_pair(20_000, 3))
    patch = kovrel.diff(old, new, check=False)
    # Warm up caches, interned names and the allocator's pools (the file
    # objects' calls take a few dozen rounds to settle, and their noise stays
    # larger: they run longer, so that a leak shows above it).
    for _ in range(20 if streams else 3):
        every_call(tmp_path, old, new, patch, streams)
    rounds, bound = (200, 64 * 1024) if streams else (100, 32 * 1024)
    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    for _ in range(rounds):
        every_call(tmp_path, old, new, patch, streams)
    gc.collect()
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    # One object kept per call (a patch, an exception, a dict, a str) adds up
    # to more than the bound over the rounds.
    print(f"traced growth over {rounds} rounds: {after - before} bytes")
    assert after - before < bound
    # Every buffer export was released: a bytearray with one left cannot resize.
    old.append(0)
    new.append(0)


@pytest.mark.skipif(bool(os.environ.get("KOVREL_SANITIZED")),
                    reason="AddressSanitizer's quarantine keeps freed memory resident")
def test_no_library_buffer_leaks():
    # Library buffers are outside tracemalloc's view: 40 leaked patches of
    # 100 kB would show in the resident size.
    old, noise = random.Random(4).randbytes(1000), random.Random(5).randbytes(100_000)
    kovrel.diff(old, noise)
    before = rss()
    for _ in range(40):
        kovrel.diff(old, noise)
    assert rss() - before < 2 * 1024 * 1024


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
