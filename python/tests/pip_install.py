#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""pip installs the package offline into fresh virtual environments.

    pip_install.py SOURCE_DIR

The two offline routes of docs/PYTHON.md: an sdist made from the checkout,
installed into a venv of its own with Debian's wheels of pip, setuptools and
wheel (/usr/share/python-wheels); and the checkout itself, installed without
build isolation into a venv that sees the system's packages. Each venv then
imports the module from inside itself, finds its metadata, runs the first
example of docs/PYTHON.md, and pip uninstalls it. Exits 77 (skipped) when this interpreter has
no venv module or Debian's wheels are missing.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

WHEELS = pathlib.Path("/usr/share/python-wheels")
CHECK = """
import importlib.metadata, pathlib, sys, kovrel
assert pathlib.Path(kovrel.__file__).is_relative_to(sys.prefix), kovrel.__file__
assert importlib.metadata.version("kovrel") == kovrel.__version__, kovrel.__version__
old, new = bytes(range(256)) * 64, bytes(range(255, -1, -1)) * 64
assert kovrel.patch(old, kovrel.diff(old, new)) == new
"""


def skip(reason):
    print(f"pip_install: skipped, {reason}")
    sys.exit(77)


def run(*command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)
    if done.returncode != 0:
        print(done.stdout)
        sys.exit(f"pip_install: {' '.join(map(str, command))} exited {done.returncode}")
    return done.stdout


def doc_example(source):
    """The first Python example of docs/PYTHON.md."""
    lines = (source / "docs" / "PYTHON.md").read_text().splitlines()
    start = lines.index("```python") + 1
    return "\n".join(lines[start:lines.index("```", start)]) + "\n"


def install_and_check(venv, pip_args, env, example):
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-index", *pip_args, env=env)
    run(python, "-c", CHECK, cwd=venv)
    (venv / "example").mkdir()
    run(python, "-c", example, cwd=venv / "example")
    run(python, "-m", "pip", "uninstall", "-y", "kovrel", env=env)
    if subprocess.run([python, "-c", "import kovrel"], cwd=venv,
                      stderr=subprocess.DEVNULL).returncode == 0:
        sys.exit("pip_install: kovrel still imports after pip uninstall")


def main():
    source = pathlib.Path(sys.argv[1]).resolve()
    try:
        import ensurepip  # noqa: F401  (Debian: python3-venv)
        import venv  # noqa: F401
    except ImportError:
        skip("no venv module with pip for this interpreter (Debian: python3-venv)")
    wanted = ("pip-", "setuptools-", "wheel-")
    have = [w.name for w in WHEELS.glob("*.whl")] if WHEELS.is_dir() else []
    missing = [w for w in wanted if not any(h.startswith(w) for h in have)]
    if missing:
        skip(f"no wheels of {', '.join(w[:-1] for w in missing)} in {WHEELS} "
             "(Debian: python3-pip-whl, python3-setuptools-whl, python3-wheel-whl)")
    with tempfile.TemporaryDirectory(prefix="kovrel-pip-") as tmp:
        tmp = pathlib.Path(tmp)
        env = dict(os.environ, KOVREL_PIP_BUILD_DIR=str(tmp / "build"),
                   PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        env.pop("PYTHONPATH", None)
        # An sdist of the checkout, installed with build isolation.
        code = ("import sys; from setuptools import build_meta as b; "
                "print(b.build_sdist(sys.argv[1]))")
        sdist = run(sys.executable, "-c", code, str(tmp / "dist"), cwd=source,
                    env=env).strip().splitlines()[-1]
        run(sys.executable, "-m", "venv", tmp / "isolated")
        example = doc_example(source)
        install_and_check(tmp / "isolated", ["--find-links", str(WHEELS), tmp / "dist" / sdist],
                          env, example)
        # The checkout itself, built with the system's setuptools.
        env["KOVREL_PIP_BUILD_DIR"] = str(tmp / "build-system")
        run(sys.executable, "-m", "venv", "--system-site-packages", tmp / "system")
        install_and_check(tmp / "system", ["--no-build-isolation", source], env, example)
    print("pip_install: both routes installed, imported and uninstalled kovrel")


if __name__ == "__main__":
    main()
