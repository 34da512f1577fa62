#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the consumers of this directory against installed kovrel libraries
# and runs them: for each package named (kovrel, kovrel-apply), consumer.c
# and consumer.cpp through pkg-config and through a CMake project of that
# language, each against the shared and the static library. The installed
# files are found as a user's build finds them, on pkg-config's and CMake's
# search paths; for a staged root the caller extends those (PKG_CONFIG_PATH,
# PKG_CONFIG_SYSROOT_DIR, CMAKE_PREFIX_PATH, LD_LIBRARY_PATH).
#   tests/install/consumers.sh WORK_DIR PACKAGE...
set -euo pipefail
if (($# < 2)); then
  echo "usage: tests/install/consumers.sh WORK_DIR PACKAGE..." >&2
  exit 2
fi
src=$(cd "$(dirname "$0")" && pwd)
work=$1
shift
mkdir -p "$work"
die() { echo "consumers: FAILED: $*" >&2; exit 1; }
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi

for package in "$@"; do
  defines=()
  [[ $package == kovrel-apply ]] && defines=(-DKOVREL_CONSUMER_APPLY_ONLY)
  out=$work/$package
  mkdir -p "$out"
  cflags=$(pkg-config --cflags "$package") || die "pkg-config --cflags $package"
  libs=$(pkg-config --libs "$package") || die "pkg-config --libs $package"
  # The static library by name, then what it needs (Libs.private) shared.
  static_libs=$(pkg-config --static --libs "$package" |
                sed -E "s/(^| )-l$package( |$)/\1-Wl,-Bstatic -l$package -Wl,-Bdynamic\2/")
  echo "consumers: $package $(pkg-config --modversion "$package"): pkg-config --static --libs: $static_libs"
  # shellcheck disable=SC2086
  {
    cc -std=c11 -Wall -Wextra -Werror "${defines[@]}" -o "$out/pc_c_shared" "$src/consumer.c" \
      $cflags $libs || die "consumer.c, pkg-config, shared $package"
    cc -std=c11 -Wall -Wextra -Werror "${defines[@]}" -o "$out/pc_c_static" "$src/consumer.c" \
      $cflags $static_libs || die "consumer.c, pkg-config, static $package"
    c++ -std=c++20 -Wall -Wextra -Werror "${defines[@]}" -o "$out/pc_cpp_shared" \
      "$src/consumer.cpp" $cflags $libs || die "consumer.cpp, pkg-config, shared $package"
    c++ -std=c++20 -Wall -Wextra -Werror "${defines[@]}" -o "$out/pc_cpp_static" \
      "$src/consumer.cpp" $cflags $static_libs || die "consumer.cpp, pkg-config, static $package"
  }
  for language in C CXX; do
    build=$out/cmake-$language
    cmake -S "$src" -B "$build" "${generator[@]}" -DCONSUMER_LANGUAGE=$language \
      -DCONSUMER_PACKAGE="$package" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
      >"$build.log" 2>&1 || { cat "$build.log" >&2; die "find_package($package) in a $language project"; }
    cmake --build "$build" >>"$build.log" 2>&1 ||
      { cat "$build.log" >&2; die "the $language CMake consumer of $package does not build"; }
    cp "$build/consumer_shared" "$out/cmake_${language}_shared"
    cp "$build/consumer_static" "$out/cmake_${language}_static"
  done

  for exe in "$out"/pc_* "$out"/cmake_*; do
    "$exe" >/dev/null || die "$package: $(basename "$exe") failed"
    linked=$(ldd "$exe")
    if [[ $exe == *_shared ]]; then
      grep -q "lib$package\.so\.0 => /" <<<"$linked" ||
        die "$package: $(basename "$exe") did not load lib$package.so.0"
    elif grep -q "libkovrel" <<<"$linked"; then
      die "$package: $(basename "$exe") is not linked statically"
    fi
  done
  echo "consumers: $package: C and C++, pkg-config and CMake, shared and static: passed"
done
