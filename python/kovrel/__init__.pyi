# SPDX-License-Identifier: MIT
# Type hints of the kovrel package (the functions are in its C extension).
# Buffer types come from typeshed's _typeshed, which every type checker
# ships: no typing_extensions needed.
import os
from typing import Callable, Literal, Protocol, TypedDict, Union, overload

from _typeshed import ReadableBuffer

StrPath = Union[str, "os.PathLike[str]"]
BytesPath = Union[bytes, "os.PathLike[bytes]"]
Path = Union[StrPath, BytesPath]
Stage = Literal["sort", "scan", "write", "apply"]
# Returning False cancels the call; anything else goes on.
Progress = Callable[[Stage, int, int], object]
Format = Literal[1, 2]

class ReadableFile(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...

class WritableFile(Protocol):
    def write(self, data: bytes, /) -> object: ...

__version__: str
library_version: str
header_version: str

class PatchInfo(TypedDict):
    new_size: int
    control_size: int
    diff_size: int
    extra_size: int
    patch_size: int
    has_checksums: bool
    old_size: int | None
    old_sha256: str | None
    new_sha256: str | None
    format: int
    transform: int
    codecs: int
    blocks: int

TreeChange = Literal["added", "removed", "renamed", "changed", "unchanged"]
TreeKind = Literal["directory", "file", "symlink", "hard_link"]

class TreeEntry(TypedDict):
    change: TreeChange
    kind: TreeKind
    path: str
    old_path: str | None
    content_changed: bool
    mode: int
    size: int

class Error(Exception):
    status: int | None
    filename: str | bytes | None

class CorruptPatchError(Error): ...
class WrongOldFileError(Error): ...
class TooLargeError(Error): ...
class CallCancelledError(Error): ...
class UnsupportedError(Error): ...
class UncheckedPatchError(Error): ...

class Index:
    def __init__(self, old: ReadableBuffer | StrPath, *, threads: int = 0,
                 progress: Progress | None = None) -> None: ...
    @property
    def old_size(self) -> int: ...
    @overload
    def diff(self, new: ReadableBuffer | ReadableFile, *, threads: int = 0, check: bool = True,
             best: bool = False, progress: Progress | None = None, memory: int = 0,
             format: Format = 1, output: None = None) -> bytes: ...
    @overload
    def diff(self, new: ReadableBuffer | ReadableFile, *, threads: int = 0, check: bool = True,
             best: bool = False, progress: Progress | None = None, memory: int = 0,
             format: Format = 1, output: WritableFile) -> None: ...

# With `output` the result goes there and the call returns None.
@overload
def diff(old: ReadableBuffer | StrPath, new: ReadableBuffer | ReadableFile, *,
         threads: int = 0, check: bool = True, best: bool = False,
         progress: Progress | None = None, memory: int = 0, format: Format = 1,
         output: None = None) -> bytes: ...
@overload
def diff(old: ReadableBuffer | StrPath, new: ReadableBuffer | ReadableFile, *,
         threads: int = 0, check: bool = True, best: bool = False,
         progress: Progress | None = None, memory: int = 0, format: Format = 1,
         output: WritableFile) -> None: ...
@overload
def patch(old: ReadableBuffer | StrPath, patch: ReadableBuffer | ReadableFile, *,
          threads: int = 0, progress: Progress | None = None,
          output: None = None) -> bytes: ...
@overload
def patch(old: ReadableBuffer | StrPath, patch: ReadableBuffer | ReadableFile, *,
          threads: int = 0, progress: Progress | None = None,
          output: WritableFile) -> None: ...
def file_diff(old_path: Path, new_path: Path, patch_path: Path, *, threads: int = 0,
              check: bool = True, best: bool = False,
              progress: Progress | None = None, memory: int = 0, format: Format = 1) -> None: ...
def file_patch(old_path: Path, new_path: Path, patch_path: Path, *, threads: int = 0,
               progress: Progress | None = None) -> None: ...
def file_patch_inplace(path: Path, patch_path: Path, *, threads: int = 0,
                       progress: Progress | None = None,
                       allow_unchecked: bool = False) -> None: ...
def info(patch: ReadableBuffer | ReadableFile | StrPath) -> PatchInfo: ...
def file_info(patch_path: Path) -> PatchInfo: ...
def estimate_memory(old_size: int, new_size: int, *, threads: int = 0, check: bool = True,
                    best: bool = False, memory: int = 0,
                    format: Format = 1) -> tuple[int, int]: ...
def verify(old: ReadableBuffer | ReadableFile | StrPath,
           patch: ReadableBuffer | ReadableFile | StrPath, *, threads: int = 0,
           progress: Progress | None = None) -> None: ...
def file_verify(old_path: Path, patch_path: Path, *, threads: int = 0,
                progress: Progress | None = None) -> None: ...
def tree_diff(old_dir: Path, new_dir: Path, patch_path: Path, *, threads: int = 0,
              progress: Progress | None = None, memory: int = 0) -> None: ...
def tree_patch(old_dir: Path, new_dir: Path, patch_path: Path, *, threads: int = 0,
               progress: Progress | None = None) -> None: ...
def tree_patch_inplace(dir: Path, patch_path: Path, *, threads: int = 0,
                       progress: Progress | None = None) -> None: ...
def tree_verify(old_dir: Path, patch_path: Path, *, threads: int = 0,
                progress: Progress | None = None) -> None: ...
def tree_info(patch_path: Path) -> list[TreeEntry]: ...
