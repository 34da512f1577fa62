#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the libraries and packages as a user gets them:
#  1. installs BUILD_DIR into a scratch DESTDIR and checks the layout (the
#     multiarch library directory, SONAMEs, exports, normalised .pc files);
#     builds and runs tests/install's consumers (C and C++, pkg-config and
#     CMake, shared and static, full and apply-only) and the C examples of
#     docs/LIBRARY.md against the installed files only;
#  2. makes the Debian packages (cpack, into BUILD_DIR/packages) and checks
#     their fields and contents; builds the example as a user does
#     (scripts/example.sh) and installs and packages that build;
#  3. as root, installs each package into a clean Debian root made by
#     debootstrap (BUILD_DIR/clean-root; it needs the Debian mirror) and
#     builds and runs the consumers there. KOVREL_SKIP_CLEAN_ROOT=1 skips it.
#   scripts/check-install.sh BUILD_DIR
set -euo pipefail
if (($# != 1)); then
  echo "usage: scripts/check-install.sh BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kovrel-install.XXXXXX")
chroot_dir=$build/clean-root
# The scratch install below would leave its own list in the build's
# install_manifest.txt, which a user uninstalls by: the user's is put back.
manifest=$build/install_manifest.txt
[[ ! -e $manifest ]] || cp -p "$manifest" "$scratch/install_manifest.txt"
cleanup() {
  if mountpoint -q "$chroot_dir/proc" 2>/dev/null; then umount "$chroot_dir/proc"; fi
  if [[ -e $scratch/install_manifest.txt ]]; then
    cp -p "$scratch/install_manifest.txt" "$manifest"
  else
    rm -f "$manifest"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
step() { echo "check-install: $*"; }
die() { echo "check-install: FAILED: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir_rel=$(cache CMAKE_INSTALL_LIBDIR)
[[ -n $prefix && -n $libdir_rel ]] || die "no install prefix or libdir in $build/CMakeCache.txt"
arch=$(gcc -print-multiarch 2>/dev/null || true)
if [[ -e /etc/debian_version && -n $arch ]]; then
  [[ $libdir_rel == lib/$arch ]] || die "libraries go to $libdir_rel, not lib/$arch"
fi

# 1. The install tree.
dest=$scratch/root
step "installing into DESTDIR=$dest (prefix $prefix)"
DESTDIR=$dest cmake --install "$build" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; die "cmake --install"; }
inst=$dest$prefix
libdir=$inst/$libdir_rel
for f in include/kovrel.h bin/kovrel bin/kovmira share/man/man1/kovrel.1.gz \
         share/man/man1/kovmira.1.gz; do
  [[ -e $inst/$f ]] || die "missing $prefix/$f"
done
for lib in kovrel kovrel-apply; do
  for f in "lib$lib.a" "lib$lib.so" "lib$lib.so.0" "pkgconfig/$lib.pc" \
           "cmake/$lib/${lib}Config.cmake" "cmake/$lib/${lib}ConfigVersion.cmake"; do
    [[ -e $libdir/$f ]] || die "missing $prefix/$libdir_rel/$f"
  done
  soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [[ $soname == lib$lib.so.0 ]] || die "SONAME of lib$lib.so is '$soname'"
  exported=$(nm -D --defined-only "$libdir/lib$lib.so" | awk '{print $3}' | grep -v '^kovrel_' || true)
  [[ -z $exported ]] || die "lib$lib.so exports more than kovrel_*: $exported"
  grep -q "^prefix=$prefix\$" "$libdir/pkgconfig/$lib.pc" || die "$lib.pc does not name prefix $prefix"
  ! grep -q '\.\.' "$libdir/pkgconfig/$lib.pc" || die "$lib.pc has unnormalised paths"
done
# Neither library needs the system libdivsufsort; the applier alone holds no
# creator code.
! readelf -d "$libdir/libkovrel.so" | grep -q divsufsort ||
  die "libkovrel.so needs libdivsufsort"
! readelf -d "$libdir/libkovrel-apply.so" | grep -q divsufsort ||
  die "libkovrel-apply.so needs libdivsufsort"
! nm "$libdir/libkovrel-apply.a" | grep -Eqi 'divsufsort|suffix|delta_scan' ||
  die "libkovrel-apply.a holds creator code"

# The consumers and the examples see the installed copy alone: pkg-config
# looks there first and prefixes the sysroot, CMake searches the prefix.
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
export CMAKE_PREFIX_PATH=$inst LD_LIBRARY_PATH=$libdir
step "building and running the consumers against the DESTDIR install"
"$root/tests/install/consumers.sh" "$scratch/consumers" kovrel kovrel-apply

# Every C example of docs/LIBRARY.md builds against the installed package.
awk -v dir="$scratch" '/^```c$/ { n++; file = dir "/example" n ".c"; next }
                       /^```/ { file = ""; next }
                       file != "" { print > file }' "$root/docs/LIBRARY.md"
examples=("$scratch"/example*.c)
[[ -e ${examples[0]} ]] || die "no C example found in docs/LIBRARY.md"
step "building and running the ${#examples[@]} C examples of docs/LIBRARY.md"
for example in "${examples[@]}"; do
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -o "${example%.c}" "$example" \
    $(pkg-config --cflags --libs kovrel) || die "docs/LIBRARY.md: $(basename "$example") does not build"
done
# Those without arguments run as they are, the file applier on the patch
# that the write-callback example left in patch.bin.
for example in "${examples[@]}"; do
  if grep -q '^int main(void)' "$example"; then
    (cd "$scratch" && "${example%.c}" >/dev/null) || die "docs/LIBRARY.md: $(basename "$example") failed"
  fi
done
file_example=$(grep -l 'kovrel_apply(&old_file' "${examples[@]}")
printf 'old bytes\0' >"$scratch/old.bin"
(cd "$scratch" && "${file_example%.c}" old.bin new.bin patch.bin) ||
  die "docs/LIBRARY.md: $(basename "$file_example") failed"
cmp -s "$scratch/new.bin" <(printf 'new bytes\0') ||
  die "docs/LIBRARY.md: the examples' round trip through files differs"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR CMAKE_PREFIX_PATH LD_LIBRARY_PATH

# 2. The packages.
step "making the Debian packages"
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; die "cpack"; }
debs=$build/packages
version=$(cache CMAKE_PROJECT_VERSION)
deb_arch=$(dpkg --print-architecture)
declare -A deb
for package in kovrel libkovrel0 libkovrel-dev libkovrel-apply0 libkovrel-apply-dev; do
  deb[$package]=$debs/${package}_${version}_${deb_arch}.deb
  [[ -f ${deb[$package]} ]] || die "cpack made no ${package}_${version}_${deb_arch}.deb"
  maintainer=$(dpkg-deb --field "${deb[$package]}" Maintainer)
  [[ $maintainer =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\>$ && $maintainer != *example.org* ]] ||
    die "$package: Maintainer '$maintainer'"
  step "$package: Depends: $(dpkg-deb --field "${deb[$package]}" Depends)"
done
[[ ! -e $root/_CPack_Packages ]] || die "cpack wrote into the source tree"
# What each package holds, where Debian looks for it.
expect() {
  local package=$1
  shift
  local contents
  contents=$(dpkg-deb --contents "${deb[$package]}" | awk '{print $6}')
  for path in "$@"; do
    grep -qx "\./usr/$path" <<<"$contents" || die "$package lacks /usr/$path"
  done
  ! grep -q '^\./usr/local/' <<<"$contents" || die "$package installs under /usr/local"
}
expect kovrel bin/kovrel bin/kovmira share/man/man1/kovrel.1.gz share/man/man1/kovmira.1.gz \
  share/doc/kovrel/copyright
expect libkovrel0 "lib/$arch/libkovrel.so.0" "lib/$arch/libkovrel.so.$version" \
  share/doc/libkovrel0/copyright
expect libkovrel-apply0 "lib/$arch/libkovrel-apply.so.0" share/doc/libkovrel-apply0/copyright
expect libkovrel-dev "lib/$arch/libkovrel.so" "lib/$arch/libkovrel.a" \
  "lib/$arch/pkgconfig/kovrel.pc" "lib/$arch/cmake/kovrel/kovrelConfig.cmake"
expect libkovrel-apply-dev include/kovrel.h "lib/$arch/libkovrel-apply.so" \
  "lib/$arch/libkovrel-apply.a" "lib/$arch/pkgconfig/kovrel-apply.pc" \
  "lib/$arch/cmake/kovrel-apply/kovrel-applyConfig.cmake"
dpkg-deb --field "${deb[libkovrel0]}" Depends | grep -q 'libssl3 (>= ' ||
  die "libkovrel0 has no versioned libssl3 dependency"
# The suffix sort is the engine's own: no package needs the system's.
for pkg in libkovrel0 libkovrel-apply0 libkovrel-dev libkovrel-apply-dev; do
  ! dpkg-deb --field "${deb[$pkg]}" Depends | grep -q divsufsort ||
    die "$pkg depends on libdivsufsort"
done
dpkg-deb --info "${deb[libkovrel0]}" shlibs >/dev/null 2>&1 || die "libkovrel0 has no shlibs file"
# Stripped: no symbol table in the commands and shared libraries, no debug
# sections in the static ones.
dpkg-deb -x "${deb[kovrel]}" "$scratch/unpacked"
dpkg-deb -x "${deb[libkovrel0]}" "$scratch/unpacked"
dpkg-deb -x "${deb[libkovrel-dev]}" "$scratch/unpacked"
for f in usr/bin/kovrel usr/bin/kovmira "usr/lib/$arch/libkovrel.so.$version"; do
  ! readelf -S "$scratch/unpacked/$f" | grep -Eq '\.symtab|\.debug_' || die "/$f is not stripped"
done
! readelf -S "$scratch/unpacked/usr/lib/$arch/libkovrel.a" | grep -q '\.debug_' ||
  die "libkovrel.a keeps its debug sections"

# The apply-only build: configured without ever looking for libdivsufsort,
# its kovmira applies the full tools' patches, its library serves the
# consumers, and its packages are the applier's alone.
apply_build=$build/apply-only
step "building with -DKOVREL_APPLY_ONLY=ON in $apply_build"
cmake -S "$root" -B "$apply_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVREL_WERROR=ON \
  -DKOVREL_APPLY_ONLY=ON \
  >"$scratch/apply-only.log" 2>&1 && cmake --build "$apply_build" -j "$(nproc)" >>"$scratch/apply-only.log" 2>&1 ||
  { tail -n 30 "$scratch/apply-only.log" >&2; die "the apply-only build"; }
! grep -qi divsufsort "$apply_build/CMakeCache.txt" || die "the apply-only build looked for libdivsufsort"
[[ ! -e $apply_build/kovrel ]] || die "the apply-only build made kovrel"
"$build/kovrel" "$root/examples/thermostat-1.0.c" "$root/examples/thermostat-1.1.c" "$scratch/t.patch"
"$apply_build/kovmira" "$root/examples/thermostat-1.0.c" "$scratch/t.new" "$scratch/t.patch"
cmp -s "$scratch/t.new" "$root/examples/thermostat-1.1.c" || die "the apply-only kovmira rebuilt other bytes"
apply_dest=$scratch/apply-root
DESTDIR=$apply_dest cmake --install "$apply_build" >/dev/null || die "cmake --install $apply_build"
! find "$apply_dest" -name 'libkovrel.*' -o -name kovrel | grep -q . || die "the apply-only install has the creator"
PKG_CONFIG_PATH=$apply_dest$prefix/$libdir_rel/pkgconfig PKG_CONFIG_SYSROOT_DIR=$apply_dest \
  CMAKE_PREFIX_PATH=$apply_dest$prefix LD_LIBRARY_PATH=$apply_dest$prefix/$libdir_rel \
  "$root/tests/install/consumers.sh" "$scratch/apply-consumers" kovrel-apply
rm -rf "$apply_build/packages"
cpack --config "$apply_build/CPackConfig.cmake" >"$scratch/cpack-apply.log" 2>&1 ||
  { cat "$scratch/cpack-apply.log" >&2; die "cpack of the apply-only build"; }
apply_debs=$(cd "$apply_build/packages" && ls ./*.deb | sed 's|^\./||; s/_.*//' | sort | tr '\n' ' ')
[[ $apply_debs == "kovmira libkovrel-apply-dev libkovrel-apply0 " ]] ||
  die "the apply-only build packages $apply_debs"

# The example's build, as a user runs it before the README's install and
# package lines: those work from it alone, and its compile lines treat
# warnings as warnings (only the test command makes them errors).
example_build=$build/example-build
step "scripts/example.sh into $example_build, then cmake --install and cpack"
rm -rf "$example_build"
KOVREL_EXAMPLE_BUILD_DIR=$example_build "$root/scripts/example.sh" >"$scratch/example.log" 2>&1 ||
  { tail -n 30 "$scratch/example.log" >&2; die "scripts/example.sh"; }
! grep -E -- '-Werror( |$)' "$example_build/build.ninja" | grep -qv -- '-Wno-error' ||
  die "a user's build makes warnings errors"
DESTDIR=$scratch/example-root cmake --install "$example_build" >"$scratch/example-install.log" 2>&1 ||
  { cat "$scratch/example-install.log" >&2; die "cmake --install after the example"; }
[[ -e $scratch/example-root$prefix/share/man/man1/kovmira.1.gz ]] ||
  die "the example's install has no man pages"
cpack --config "$example_build/CPackConfig.cmake" >"$scratch/example-cpack.log" 2>&1 ||
  { cat "$scratch/example-cpack.log" >&2; die "cpack after the example"; }
rm -rf "$example_build"

# 3. A clean root.
if [[ ${KOVREL_SKIP_CLEAN_ROOT:-0} == 1 ]]; then
  step "clean root: skipped (KOVREL_SKIP_CLEAN_ROOT=1)"
  step "passed"
  exit 0
fi
[[ $(id -u) -eq 0 ]] || die "the clean-root check needs root (or KOVREL_SKIP_CLEAN_ROOT=1)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (scripts/install-deps.sh)"
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
mirror=${KOVREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
step "making a clean $suite root in $chroot_dir ($mirror)"
rm -rf --one-file-system "$chroot_dir"
mkdir -p "$build/debootstrap-cache"
debootstrap --variant=minbase --cache-dir="$build/debootstrap-cache" "$suite" "$chroot_dir" \
  "$mirror" >"$scratch/debootstrap.log" 2>&1 ||
  { tail -n 30 "$scratch/debootstrap.log" >&2; die "debootstrap $suite (is $mirror reachable?)"; }
mount -t proc proc "$chroot_dir/proc"
in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
              DEBIAN_FRONTEND=noninteractive HOME=/root "$@"; }
apt_in_root() { in_root apt-get -q -y -o Dpkg::Use-Pty=0 --no-install-recommends "$@" \
                  >>"$scratch/apt.log" 2>&1 || { tail -n 30 "$scratch/apt.log" >&2; die "apt-get $*"; }; }
# The packages as a local archive, so that apt resolves them by name as it
# would from a real one.
mkdir -p "$chroot_dir/tmp/kovrel/archive"
cp "${deb[@]}" "$chroot_dir/tmp/kovrel/archive/"
(cd "$chroot_dir/tmp/kovrel/archive" && dpkg-scanpackages --multiversion . 2>/dev/null >Packages) ||
  die "dpkg-scanpackages"
echo "deb [trusted=yes] file:/tmp/kovrel/archive ./" >"$chroot_dir/etc/apt/sources.list.d/kovrel.list"
cp -r "$root/tests/install" "$chroot_dir/tmp/kovrel/consumer"
apt_in_root update

# Each binary package alone into the clean root, and out again.
for package in kovrel libkovrel0 libkovrel-apply0; do
  step "clean root: installing $package alone"
  apt_in_root install "$package"
  if [[ $package == kovrel ]]; then
    in_root sh -ec 'cd /tmp && kovrel /etc/os-release /etc/passwd p && kovmira /etc/os-release n p &&
                    cmp n /etc/passwd && kovrel --version && man_page=/usr/share/man/man1/kovrel.1.gz &&
                    test -f $man_page' >/dev/null || die "the installed kovrel package does not work"
  else
    lib=${package%0}
    in_root sh -c "ldconfig -p | grep -q '$lib.so.0 '" || die "$package: the loader does not know $lib.so.0"
  fi
  apt_in_root purge --autoremove "$package"
done

# The -dev packages with a compiler, CMake and pkg-config: the apply-only one
# first, which must not bring in libdivsufsort.
apt_in_root install gcc g++ libc6-dev cmake make pkg-config
step "clean root: installing libkovrel-apply-dev"
apt_in_root install libkovrel-apply-dev
! in_root dpkg-query -W -f='${Status}' libdivsufsort3 2>/dev/null | grep -q 'ok installed' ||
  die "libkovrel-apply-dev brought in libdivsufsort3"
in_root bash /tmp/kovrel/consumer/consumers.sh /tmp/kovrel/work kovrel-apply ||
  die "the consumers of libkovrel-apply-dev in the clean root"
step "clean root: installing libkovrel-dev"
apt_in_root install libkovrel-dev
in_root bash /tmp/kovrel/consumer/consumers.sh /tmp/kovrel/work kovrel kovrel-apply ||
  die "the consumers of libkovrel-dev in the clean root"
apt_in_root purge --autoremove libkovrel-dev libkovrel-apply-dev
! ls "$chroot_dir/usr/lib/$arch"/libkovrel* >/dev/null 2>&1 || die "purging left libraries behind"
umount "$chroot_dir/proc"
rm -rf --one-file-system "$chroot_dir"
step "passed"
