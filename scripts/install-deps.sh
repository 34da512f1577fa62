#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build and test dependencies that are missing (Debian/Ubuntu).
set -euo pipefail

packages=(cmake ninja-build g++ libbz2-dev libdivsufsort-dev libssl-dev libgtest-dev clang-14 libclang-rt-14-dev pkg-config)
# The test job's Python package and its tests (Debian's interpreter).
packages+=(python3-dev python3-pytest)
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
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi
