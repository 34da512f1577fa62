# SPDX-License-Identifier: MIT
# Type hints of the kovrel package (the functions are in its C extension).
import os
from typing import Callable, Literal, TypedDict, Union

from typing_extensions import Buffer  # bytes, bytearray, memoryview, mmap, ...

StrPath = Union[str, "os.PathLike[str]"]
BytesPath = Union[bytes, "os.PathLike[bytes]"]
Path = Union[StrPath, BytesPath]
Stage = Literal["sort", "scan", "write", "apply"]
Progress = Callable[[Stage, int, int], object]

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
    old_sha256: bytes | None
    new_sha256: bytes | None

class Error(Exception):
    status: int
    filename: str | bytes | None

class CorruptPatchError(Error): ...
class WrongOldFileError(Error): ...
class TooLargeError(Error): ...
class CancelledError(Error): ...
class UnsupportedError(Error): ...

def diff(old: Buffer, new: Buffer, *, threads: int = 0, check: bool = False,
         best: bool = False, progress: Progress | None = None, memory: int = 0) -> bytes: ...
def patch(old: Buffer, patch: Buffer, *, threads: int = 0,
          progress: Progress | None = None) -> bytes: ...
def file_diff(old_path: Path, new_path: Path, patch_path: Path, *, threads: int = 0,
              check: bool = False, best: bool = False,
              progress: Progress | None = None, memory: int = 0) -> None: ...
def file_patch(old_path: Path, new_path: Path, patch_path: Path, *, threads: int = 0,
               progress: Progress | None = None) -> None: ...
def file_patch_inplace(path: Path, patch_path: Path, *, threads: int = 0,
                       progress: Progress | None = None) -> None: ...
def info(patch: Buffer | Path) -> PatchInfo: ...
def estimate_memory(old_size: int, new_size: int, *, threads: int = 0, check: bool = False,
                    best: bool = False, memory: int = 0) -> tuple[int, int]: ...
def test(old: Buffer | Path, patch: Buffer | Path, *, threads: int = 0,
         progress: Progress | None = None) -> None: ...
