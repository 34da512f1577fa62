# SPDX-License-Identifier: MIT
"""Binary deltas: make a compact patch from two byte strings or files, and
rebuild the new one from the old one and the patch, byte for byte.

    patch = kovrel.diff(old, new)          # bytes-like in, bytes out
    assert kovrel.patch(old, patch) == new
    kovrel.file_diff("app-1.0", "app-1.1", "app.patch", check=True)
    kovrel.file_patch("app-1.0", "app-1.1.rebuilt", "app.patch")
    kovrel.file_patch_inplace("app", "app.patch")
    kovrel.file_diff("disk-1.img", "disk-2.img", "disk.patch", memory=2 << 30)

Every call releases the GIL while it works, takes `threads=0` (every core)
and `progress=callable(stage, done, total)` as keywords, and raises
kovrel.Error (or a subclass) on a refused input, OSError for a file that
cannot be read or written. The patch format is the one of the `kovrel` and
`kovmira` commands; see docs/PYTHON.md.
"""

from ._kovrel import (
    CancelledError,
    CorruptPatchError,
    Error,
    TooLargeError,
    UnsupportedError,
    WrongOldFileError,
    diff,
    estimate_memory,
    file_diff,
    file_patch,
    file_patch_inplace,
    header_version,
    info,
    library_version,
    patch,
    test,
)

__version__ = library_version

__all__ = [
    "diff",
    "patch",
    "file_diff",
    "file_patch",
    "file_patch_inplace",
    "info",
    "test",
    "estimate_memory",
    "Error",
    "CorruptPatchError",
    "WrongOldFileError",
    "TooLargeError",
    "CancelledError",
    "UnsupportedError",
]

# help() and tracebacks name the package, not its C half.
for _name in __all__:
    try:
        globals()[_name].__module__ = __name__
    except (AttributeError, TypeError):
        pass
del _name
