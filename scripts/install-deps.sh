#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that one job needs and that are missing:
#   scripts/install-deps.sh build   the tools and libraries (scripts/example.sh)
#   scripts/install-deps.sh test    also the test suite, the sanitizer and fuzz
#                                   builds, the package checks (scripts/test.sh)
set -euo pipefail
job=${1:-test}
build=(cmake ninja-build g++ libbz2-dev libssl-dev)
case "$job" in
  build) packages=("${build[@]}") ;;
  # git lists the files for the licence check; dpkg-dev (dpkg-shlibdeps,
  # dpkg-scanpackages) and file (which cpack asks what is a binary),
  # debootstrap and pkg-config make and check the packages.
  # libdivsufsort is the oracle of the engine's own suffix sort.
  test) packages=("${build[@]}" libgtest-dev libdivsufsort-dev clang-14 libclang-rt-14-dev pkg-config git
                  dpkg-dev file debootstrap python3-dev python3-pytest) ;;
  *) echo "usage: scripts/install-deps.sh build|test" >&2; exit 2 ;;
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
  # The build needs nothing that its packages only recommend.
  recommends=()
  [[ $job == build ]] && recommends=(--no-install-recommends)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${recommends[@]}" \
    "${missing[@]}"
fi
