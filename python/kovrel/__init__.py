# SPDX-License-Identifier: MIT
"""Binary deltas: make a compact patch from two byte strings or files, and
rebuild the new one from the old one and the patch, byte for byte.

    patch = kovrel.diff(old, new)          # bytes-like in, bytes out
    assert kovrel.patch(old, patch) == new
    kovrel.file_diff("app-1.0", "app-1.1", "app.patch")
    kovrel.file_patch("app-1.0", "app-1.1.rebuilt", "app.patch")
    kovrel.file_patch_inplace("app", "app.patch")
    index = kovrel.Index("app-1.0")        # sorted once, for many diffs
    patches = [index.diff(new) for new in builds]
    kovrel.tree_diff("app-1.0/", "app-1.1/", "app.treepatch")  # whole trees
    kovrel.tree_patch("app-1.0/", "app-1.1.rebuilt/", "app.treepatch")

Patches carry the checksum trailer unless check=False: applied to another
old file they are refused (WrongOldFileError). Every call releases the GIL
while it works, takes `threads=0` (every core) and
`progress=callable(stage, done, total)` as keywords, and raises kovrel.Error
(or a subclass) on a refused input, OSError for a file that cannot be read
or written. The patch format is the one of the `kovrel` and `kovmira`
commands; see docs/PYTHON.md.
"""

import warnings as _warnings

from ._kovrel import (
    CallCancelledError,
    CorruptPatchError,
    Error,
    Index,
    TooLargeError,
    UncheckedPatchError,
    UnsupportedError,
    WrongOldFileError,
    diff,
    estimate_memory,
    file_diff,
    file_info,
    file_patch,
    file_patch_inplace,
    file_verify,
    header_version,
    info,
    library_version,
    patch,
    tree_diff,
    tree_info,
    tree_patch,
    tree_patch_inplace,
    tree_verify,
    verify,
)

__version__ = library_version

__all__ = [
    "diff",
    "patch",
    "Index",
    "file_diff",
    "file_patch",
    "file_patch_inplace",
    "info",
    "file_info",
    "verify",
    "file_verify",
    "estimate_memory",
    "tree_diff",
    "tree_patch",
    "tree_patch_inplace",
    "tree_verify",
    "tree_info",
    "Error",
    "CorruptPatchError",
    "WrongOldFileError",
    "TooLargeError",
    "CallCancelledError",
    "UnsupportedError",
    "UncheckedPatchError",
]

# help() and tracebacks name the package, not its C half.
for _name in __all__:
    try:
        globals()[_name].__module__ = __name__
    except (AttributeError, TypeError):
        pass
del _name


def test(old, patch, **options):
    """The former name of verify(), kept for old callers (deprecated)."""
    _warnings.warn("kovrel.test() is now kovrel.verify()", DeprecationWarning, stacklevel=2)
    return verify(old, patch, **options)


# A test runner that collects `from kovrel import test` leaves it alone.
test.__test__ = False


def __getattr__(name):
    # The former name of CallCancelledError, which asyncio's CancelledError
    # shadowed in `from ... import *`; still there, deprecated.
    if name == "CancelledError":
        _warnings.warn("kovrel.CancelledError is now kovrel.CallCancelledError",
                       DeprecationWarning, stacklevel=2)
        return CallCancelledError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
