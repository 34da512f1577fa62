#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that one job needs and that are missing:
#   scripts/install-deps.sh build    the tools and libraries (scripts/example.sh)
#   scripts/install-deps.sh package  also what cpack uses to make the Debian packages
#   scripts/install-deps.sh test     also the test suite, the sanitizer and fuzz
#                                    builds, the package checks (scripts/test.sh)
set -euo pipefail
job=${1:-test}
build=(cmake ninja-build g++ libbz2-dev libdivsufsort-dev libssl-dev liblzma-dev)
# dpkg-dev (dpkg-shlibdeps, dpkg-scanpackages) and file (which cpack asks
# what is a binary) make the packages.
package=("${build[@]}" dpkg-dev file)
case "$job" in
  build) packages=("${build[@]}") ;;
  package) packages=("${package[@]}") ;;
  # git lists the files for the licence check; debootstrap and pkg-config
  # check the packages; venv, setuptools, wheel and Debian's wheels of them
  # install the Python package with pip offline, and mypy checks its type
  # hints.
  test) packages=("${package[@]}" libgtest-dev clang-14 libclang-rt-14-dev pkg-config git
                  debootstrap python3-dev python3-pytest
                  python3-venv python3-setuptools python3-wheel python3-pip-whl
                  python3-setuptools-whl python3-wheel-whl python3-mypy) ;;
  *) echo "usage: scripts/install-deps.sh build|package|test" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  # Building and packaging need nothing that their packages only recommend.
  recommends=()
  [[ $job == test ]] || recommends=(--no-install-recommends)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${recommends[@]}" \
    "${missing[@]}"
fi
