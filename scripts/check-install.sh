#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the package as a user gets it: installs BUILD_DIR into a scratch
# DESTDIR, builds tests/install/consumer.c through pkg-config and
# tests/install/consumer.cpp through find_package(kovrel) against the
# installed files only, runs them (shared and static), builds the C examples
# of docs/LIBRARY.md, checks that the shared library exports nothing but
# kovrel_* functions, then makes the .deb with cpack and checks its contents
# with dpkg-deb.
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
if (($# != 1)); then
  echo "usage: scripts/check-install.sh BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kovrel-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
step() { echo "check-install: $*"; }
die() { echo "check-install: FAILED: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[[ -n $prefix ]] || die "no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"
dest=$scratch/root
step "installing into DESTDIR=$dest (prefix $prefix)"
DESTDIR=$dest cmake --install "$build" >"$scratch/install.log" || {
  cat "$scratch/install.log" >&2; die "cmake --install"; }
inst=$dest$prefix

# Where things landed; every one must be there.
pc=$(find "$inst" -name kovrel.pc -path '*/pkgconfig/*' | head -n 1)
config=$(find "$inst" -name kovrelConfig.cmake | head -n 1)
[[ -n $pc ]] || die "kovrel.pc not installed"
[[ -n $config ]] || die "kovrelConfig.cmake not installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$inst/include/kovrel.h" "$libdir/libkovrel.a" "$libdir/libkovrel.so.0" \
         "$(dirname "$config")/kovrelConfigVersion.cmake" "$inst/bin/kovrel" \
         "$inst/bin/kovmira" "$inst/share/man/man1/kovrel.1" "$inst/share/man/man1/kovmira.1"; do
  [[ -e $f ]] || die "missing ${f#"$dest"}"
done
soname=$(readelf -d "$libdir/libkovrel.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname == libkovrel.so.0 ]] || die "SONAME is '$soname', not libkovrel.so.0"
exported=$(nm -D --defined-only "$libdir/libkovrel.so" | awk '{print $3}' | grep -v '^kovrel_' || true)
[[ -z $exported ]] || die "libkovrel.so exports more than kovrel_*: $exported"

# The C program through pkg-config, linked against the shared and the static
# library. The installed copy alone: no source or build tree on any path.
# First on the search path, so that no other kovrel.pc is taken; the system
# directories stay, for the dependencies' own .pc files.
export PKG_CONFIG_PATH=$libdir/pkgconfig
step "building consumer.c with pkg-config ($(pkg-config --modversion kovrel))"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$scratch/consumer_c" "$root/tests/install/consumer.c" \
  $(pkg-config --cflags --libs kovrel) || die "consumer.c does not build against the shared library"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$scratch/consumer_c_static" "$root/tests/install/consumer.c" \
  $(pkg-config --cflags --static --libs kovrel | sed "s|-lkovrel|$libdir/libkovrel.a|") \
  || die "consumer.c does not build against the static library"

# Every C example of docs/LIBRARY.md builds against the installed package.
awk -v dir="$scratch" '/^```c$/ { n++; file = dir "/example" n ".c"; next }
                       /^```/ { file = ""; next }
                       file != "" { print > file }' "$root/docs/LIBRARY.md"
examples=("$scratch"/example*.c)
[[ -e ${examples[0]} ]] || die "no C example found in docs/LIBRARY.md"
step "building the ${#examples[@]} C examples of docs/LIBRARY.md"
for example in "${examples[@]}"; do
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -o "${example%.c}" "$example" \
    $(pkg-config --cflags --libs kovrel) || die "docs/LIBRARY.md: $(basename "$example") does not build"
done

# The examples run: those without arguments as they are, the file applier on
# the patch that the write-callback example left in patch.bin.
step "running the examples of docs/LIBRARY.md"
for example in "${examples[@]}"; do
  if grep -q '^int main(void)' "$example"; then
    (cd "$scratch" && LD_LIBRARY_PATH=$libdir "${example%.c}" >/dev/null) \
      || die "docs/LIBRARY.md: $(basename "$example") failed"
  fi
done
file_example=$(grep -l 'kovrel_apply(&old_file' "${examples[@]}")
printf 'old bytes\0' >"$scratch/old.bin"
(cd "$scratch" && LD_LIBRARY_PATH=$libdir "${file_example%.c}" old.bin new.bin patch.bin) \
  || die "docs/LIBRARY.md: $(basename "$file_example") failed"
cmp -s "$scratch/new.bin" <(printf 'new bytes\0') \
  || die "docs/LIBRARY.md: the examples' round trip through files differs"

# The C++ program through find_package(kovrel).
step "building consumer.cpp with find_package(kovrel)"
cmake -S "$root/tests/install" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$inst" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  >"$scratch/consumer-configure.log" || {
  cat "$scratch/consumer-configure.log" >&2; die "find_package(kovrel)"; }
cmake --build "$scratch/consumer" || die "consumer.cpp does not build"

step "running the consumers"
for exe in "$scratch/consumer_c" "$scratch/consumer_c_static" \
           "$scratch/consumer/consumer_shared" "$scratch/consumer/consumer_static"; do
  LD_LIBRARY_PATH=$libdir "$exe" || die "$(basename "$exe") failed"
done
for exe in "$scratch/consumer_c" "$scratch/consumer/consumer_shared"; do
  LD_LIBRARY_PATH=$libdir ldd "$exe" | grep -q "libkovrel.so.0 => $libdir/" \
    || die "$(basename "$exe") did not load the installed libkovrel.so.0"
done
for exe in "$scratch/consumer_c_static" "$scratch/consumer/consumer_static"; do
  ! ldd "$exe" | grep -q libkovrel || die "$(basename "$exe") is not linked statically"
done

step "making the .deb"
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" \
  >"$scratch/cpack.log") || { cat "$scratch/cpack.log" >&2; die "cpack"; }
deb=$(find "$scratch/deb" -maxdepth 1 -name 'kovrel_*.deb' | head -n 1)
[[ -n $deb ]] || die "cpack made no kovrel_*.deb"
contents=$(dpkg-deb --contents "$deb")
for pattern in '/bin/kovrel$' '/bin/kovmira$' '/include/kovrel\.h$' '/libkovrel\.a$' \
               '/libkovrel\.so\.0 -> ' '/libkovrel\.so\.0\.[0-9.]*$' '/pkgconfig/kovrel\.pc$' \
               '/cmake/kovrel/kovrelConfig\.cmake$' '/cmake/kovrel/kovrelConfigVersion\.cmake$' \
               '/cmake/kovrel/kovrelTargets\.cmake$' '/man1/kovrel\.1' '/man1/kovmira\.1' \
               '/doc/kovrel/copyright$'; do
  grep -Eq "$pattern" <<<"$contents" || die "$(basename "$deb") lacks $pattern"
done
for field in Package Maintainer Depends; do
  step "$(basename "$deb"): $(dpkg-deb --field "$deb" "$field" | sed "s/^/$field: /")"
done
dpkg-deb --field "$deb" Depends | grep -q 'libbz2-1.0' || die "Depends lacks libbz2-1.0"
dpkg-deb --field "$deb" Depends | grep -q 'libdivsufsort3' || die "Depends lacks libdivsufsort3"
step "passed"
