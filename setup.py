# SPDX-License-Identifier: MIT
"""The build step of the pip package (metadata: pyproject.toml).

The extension kovrel._kovrel is built by the project's own CMake build, the
target kovrel_python against the static libkovrel, configured for the
interpreter that runs pip: one build definition for the engine's sources,
flags and libraries, whichever way the module is built. Needs CMake and a
C++20 compiler (Debian: scripts/install-deps.sh build), plus Ninja when it
is there. The version is the library's, from include/kovrel.h.

KOVREL_PIP_BUILD_DIR moves the build directories (default build/pip in the
source tree), CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_BASE = pathlib.Path(os.environ.get("KOVREL_PIP_BUILD_DIR") or ROOT / "build" / "pip")
BUILD_BASE.mkdir(parents=True, exist_ok=True)


def library_version():
    text = (ROOT / "include" / "kovrel.h").read_text()
    match = re.search(r'^#define KOVREL_VERSION_STRING "([0-9.]+)"$', text, re.M)
    if not match:
        raise RuntimeError("include/kovrel.h: no KOVREL_VERSION_STRING")
    return match.group(1)


class CMakeBuildExt(build_ext):
    """Builds each extension as a CMake target and copies it into place."""

    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("kovrel: building the module needs CMake (Debian: cmake)")
        tree = BUILD_BASE / "cmake"
        configure = [
            cmake, "-S", str(ROOT), "-B", str(tree),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKOVREL_BUILD_TESTS=OFF",
            "-DKOVREL_BUILD_BENCH=OFF",
            "-DKOVREL_BUILD_PYTHON=ON",
            "-DKOVREL_WERROR=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (tree / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        build = [cmake, "--build", str(tree), "--target", "kovrel_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(configure, check=True)
        subprocess.run(build, check=True)
        built = sorted((tree / "python" / "kovrel").glob("_kovrel*.so"))
        if len(built) != 1:
            raise RuntimeError(f"kovrel: expected one module in {tree}/python/kovrel, found {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        # A wheel carries no debug sections (the Debian package strips too).
        strip = shutil.which("strip")
        if strip:
            subprocess.run([strip, "--strip-unneeded", str(target)], check=True)


class Install(install):
    """Debian's setuptools wheel (python3-setuptools-whl 66) asks the install
    command for the options install_layout and prefix_option, which only
    Debian's own distutils defines, not the one that wheel brings: the build
    of every wheel then fails. Their absence means the standard layout."""

    def initialize_options(self):
        super().initialize_options()
        for option in ("install_layout", "prefix_option"):
            if not hasattr(self, option):
                setattr(self, option, None)


setup(
    version=library_version(),
    ext_modules=[Extension("kovrel._kovrel", sources=[])],
    cmdclass={"build_ext": CMakeBuildExt, "install": Install},
    options={
        "build": {"build_base": str(BUILD_BASE)},
        "egg_info": {"egg_base": str(BUILD_BASE)},
    },
)
