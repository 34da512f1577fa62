# SPDX-License-Identifier: MIT
# Shared inputs of the Python package's tests: generated file pairs that look
# like real releases (a shared body with edits, insertions and moved blocks),
# the build tree's commands, and the corpus when a maintainer points at it.
import os
import pathlib
import random

import pytest


def make_pair(size, seed):
    """An old file and a new one derived from it, as a release would be."""
    rng = random.Random(seed)
    old = bytearray(rng.randbytes(size))
    new = bytearray(old)
    for _ in range(max(1, size // 4000)):
        at = rng.randrange(len(new) + 1)
        kind = rng.randrange(3)
        if kind == 0 and new:
            new[at % len(new)] ^= 0x5A
        elif kind == 1:
            new[at:at] = rng.randbytes(rng.randrange(1, 64))
        else:
            start = rng.randrange(len(old) + 1)
            new[at:at] = old[start:start + rng.randrange(1, 512)]
    return bytes(old), bytes(new)


@pytest.fixture(scope="session")
def pair():
    return make_pair(200_000, 1)


@pytest.fixture(scope="session")
def pair_patch(pair):
    import kovrel

    """The plain patch of `pair` (no checksum trailer)."""
    return kovrel.diff(*pair, check=False)


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("KOVREL_BUILD_DIR")
    if not path:
        pytest.skip("KOVREL_BUILD_DIR is not set (ctest sets it)")
    return pathlib.Path(path)


def corpus_pairs():
    """The corpus pairs under $KOVREL_CORPUS, if a maintainer set it."""
    root = os.environ.get("KOVREL_CORPUS")
    if not root:
        return []
    return sorted(p for p in pathlib.Path(root).iterdir() if (p / "old").is_file())
