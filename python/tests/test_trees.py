# SPDX-License-Identifier: MIT
# The tree calls: round trips of contents, modes, symlinks and hard links,
# the listing as Python objects, in-place updates, and the refusals, each
# naming the entry concerned and leaving nothing behind.
import os
import pathlib
import stat
import sys
import threading

import pytest

import kovrel
from conftest import make_pair


def build_tree(root, files, links=(), hard_links=(), empty_dirs=(), modes=None):
    root.mkdir()
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    for name, target in links:
        (root / name).symlink_to(target)
    for name, existing in hard_links:
        os.link(root / existing, root / name)
    for name in empty_dirs:
        (root / name).mkdir(parents=True)
    for name, mode in (modes or {}).items():
        (root / name).chmod(mode)
    return root


def snapshot(root):
    """Every entry under `root`: kind, mode and content or target."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath, name)
            st = path.lstat()
            rel = str(path.relative_to(root))
            if stat.S_ISLNK(st.st_mode):
                seen[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                seen[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                seen[rel] = ("file", stat.S_IMODE(st.st_mode), path.read_bytes(), st.st_nlink)
    return seen


@pytest.fixture
def trees(tmp_path):
    lib_old, lib_new = make_pair(60_000, 7)
    old = build_tree(tmp_path / "old", {
        "lib/core.js": lib_old, "lib/util.js": b"util " * 400, "README": b"read me\n",
        "bin/tool": b"#!/bin/sh\necho 1\n", "gone.txt": b"removed in the new tree\n",
        "moved/from.dat": bytes(range(256)) * 64,
    }, links=[("lib/latest", "core.js")], modes={"bin/tool": 0o755})
    new = build_tree(tmp_path / "new", {
        "lib/core.js": lib_new, "lib/util.js": b"util " * 400, "README": b"read me twice\n",
        "bin/tool": b"#!/bin/sh\necho 2\n", "to/moved.dat": bytes(range(256)) * 64,
        "added/new.txt": b"brand new\n",
    }, links=[("lib/latest", "util.js"), ("lib/dangling", "../nowhere")],
        hard_links=[("lib/util2.js", "lib/util.js")], empty_dirs=["cache/empty"],
        modes={"bin/tool": 0o750, "README": 0o600})
    patch = tmp_path / "release.treepatch"
    kovrel.tree_diff(old, new, patch, threads=2)
    return old, new, patch


def test_round_trip_keeps_contents_modes_links(trees, tmp_path):
    old, new, patch = trees
    before = snapshot(old)
    # bytes paths and os.PathLike are both accepted.
    kovrel.tree_patch(os.fsencode(old), str(tmp_path / "rebuilt"), patch)
    assert snapshot(tmp_path / "rebuilt") == snapshot(new)
    assert snapshot(old) == before
    kovrel.tree_verify(old, patch)


def test_version_2_patch_of_the_earlier_release_applies(tmp_path):
    # Written by the release that wrote version 2 (tests/tree_test.cpp has
    # the same trees).
    patch = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "tree_v2.kovtree"
    old = build_tree(tmp_path / "old", {
        "a.txt": b"one\ntwo\nthree\nfour\nfive\n", "keep.txt": b"kept\n",
        "gone.txt": b"removed\n", "lib/moved.txt": b"a file that moves\n",
    }, links=[("link", "a.txt")], empty_dirs=["empty"])
    new = build_tree(tmp_path / "new", {
        "a.txt": b"one\ntwo\n3\nfour\nfive\nsix\n", "keep.txt": b"kept\n",
        "src/moved.txt": b"a file that moves\n", "new.txt": b"fresh\n",
    }, links=[("link", "a.txt")], empty_dirs=["empty", "newempty"], modes={"new.txt": 0o755})
    for root in (old, new):
        for path in [root, *root.rglob("*")]:
            if not path.is_symlink():
                path.chmod(0o755 if path.is_dir() or path.name == "new.txt" else 0o644)
    kovrel.tree_verify(old, patch)
    kovrel.tree_patch(old, tmp_path / "rebuilt", patch)
    assert snapshot(tmp_path / "rebuilt") == snapshot(new)


def test_output_does_not_depend_on_threads(trees, tmp_path):
    old, new, patch = trees
    kovrel.tree_diff(old, new, tmp_path / "one.treepatch", threads=1)
    assert (tmp_path / "one.treepatch").read_bytes() == patch.read_bytes()


def test_in_place_update_and_second_application_refused(trees, tmp_path):
    old, new, patch = trees
    kovrel.tree_patch_inplace(old, patch)
    assert snapshot(old) == snapshot(new)
    with pytest.raises(kovrel.WrongOldFileError) as caught:
        kovrel.tree_patch_inplace(old, patch)
    assert caught.value.status == kovrel.WrongOldFileError.status
    assert snapshot(old) == snapshot(new)
    assert sorted(os.listdir(tmp_path)) == ["new", "old", "release.treepatch"]


def test_info_lists_every_change(trees):
    _, _, patch = trees
    listing = kovrel.tree_info(patch)
    by_path = {(e["path"] if e["change"] != "removed" else "-" + e["path"]): e for e in listing}
    assert by_path["to/moved.dat"]["change"] == "renamed"
    assert by_path["to/moved.dat"]["old_path"] == "moved/from.dat"
    assert not by_path["to/moved.dat"]["content_changed"]
    assert by_path["added/new.txt"]["change"] == "added"
    assert by_path["added/new.txt"]["size"] == len(b"brand new\n")
    assert by_path["-gone.txt"]["change"] == "removed"
    assert by_path["lib/core.js"]["change"] == "changed"
    assert by_path["lib/core.js"]["content_changed"]
    assert by_path["lib/util.js"]["change"] == "unchanged"
    assert by_path["lib/util2.js"]["kind"] == "hard_link"
    assert by_path["lib/latest"]["kind"] == "symlink"
    assert by_path["cache/empty"]["kind"] == "directory"
    assert by_path["bin/tool"]["mode"] == 0o750
    assert all(isinstance(e["path"], str) for e in listing)


@pytest.mark.parametrize("damage", ["old file changed", "old file missing"])
def test_wrong_old_tree_names_the_file_and_leaves_nothing(trees, tmp_path, damage):
    old, _, patch = trees
    if damage == "old file changed":
        (old / "lib/core.js").write_bytes(b"not the old core")
    else:
        (old / "lib/core.js").unlink()
    for call in (lambda: kovrel.tree_patch(old, tmp_path / "out", patch),
                 lambda: kovrel.tree_verify(old, patch),
                 lambda: kovrel.tree_patch_inplace(old, patch)):
        with pytest.raises(kovrel.WrongOldFileError) as caught:
            call()
        assert caught.value.filename == os.path.join(old, "lib/core.js")
    assert sorted(os.listdir(tmp_path)) == ["new", "old", "release.treepatch"]


def test_corrupt_patch_and_existing_target_refused(trees, tmp_path):
    old, new, patch = trees
    damaged = tmp_path / "damaged.treepatch"
    data = bytearray(patch.read_bytes())
    data[len(data) // 2] ^= 0xFF
    damaged.write_bytes(bytes(data))
    with pytest.raises(kovrel.CorruptPatchError):
        kovrel.tree_patch(old, tmp_path / "out", damaged)
    with pytest.raises(kovrel.CorruptPatchError) as caught:
        kovrel.tree_info(old / "README")
    assert caught.value.filename == os.path.join(old, "README")
    with pytest.raises(FileExistsError):
        kovrel.tree_patch(old, new, patch)
    with pytest.raises(kovrel.Error, match="within the old or the new tree") as caught:
        kovrel.tree_diff(old, new, new / "inside.treepatch")
    assert caught.value.filename == str(new / "inside.treepatch")
    assert not (tmp_path / "out").exists()


def test_progress_cancels_and_leaves_nothing(trees, tmp_path):
    old, new, patch = trees
    stages = []
    kovrel.tree_patch(old, tmp_path / "out", patch,
                      progress=lambda stage, done, total: stages.append(stage))
    assert stages and set(stages) <= {"sort", "scan", "write", "apply"}
    with pytest.raises(kovrel.CallCancelledError):
        kovrel.tree_patch(old, tmp_path / "cancelled", patch, progress=lambda *a: False)
    with pytest.raises(kovrel.CallCancelledError):
        kovrel.tree_diff(old, new, tmp_path / "cancelled.treepatch", progress=lambda *a: False)
    assert sorted(os.listdir(tmp_path)) == ["new", "old", "out", "release.treepatch"]


@pytest.mark.parametrize("call,args,message", [
    (kovrel.tree_diff, ("old", 42, "patch"), "'new_dir'"),
    (kovrel.tree_patch_inplace, (None, "patch"), "'dir'"),
    (kovrel.tree_info, (4.5,), "'patch_path'"),
])
def test_type_errors_name_the_argument(call, args, message):
    with pytest.raises(TypeError, match=message):
        call(*args)


def test_gil_released_while_working(tmp_path):
    # As for diff(): with a long switch interval another thread runs only
    # where the call gives the GIL up, between its progress reports.
    old_data, new_data = make_pair(400_000, 3)
    old = build_tree(tmp_path / "old", {f"f{i}": old_data[i::4] for i in range(4)})
    new = build_tree(tmp_path / "new", {f"f{i}": new_data[i::4] for i in range(4)})
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        for attempt in range(10):
            reports = []
            started = threading.Event()

            def progress(*report):
                reports.append(report)
                started.set()

            def other():
                started.wait()
                reports.append("other thread")

            thread = threading.Thread(target=other)
            thread.start()
            kovrel.tree_diff(old, new, tmp_path / f"p{attempt}", threads=1, progress=progress)
            started.set()
            thread.join()
            if 0 < reports.index("other thread") < len(reports) - 1:
                return
    finally:
        sys.setswitchinterval(interval)
    pytest.fail("no other thread ran during 10 calls")
