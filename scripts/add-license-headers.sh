#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gives every tracked project file that lacks one a one-line SPDX licence
# header: "// " for C and C++, "# " for CMake, shell and Python (after the shebang
# line, if any), '.\" ' for roff man pages. Files of other kinds (documents,
# corpus files, data), the sample inputs under examples/ and the vendored code
# under third_party/ (which keeps its own licence text) are left alone.
# Running it again changes nothing. The files are git's tracked files; in a
# tree that is no git checkout (or without git), every file outside the build
# directories and .git. Finding no file at all is a failure, never a pass.
#   scripts/add-license-headers.sh          add the missing headers
#   scripts/add-license-headers.sh --check  list files without one; status 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/add-license-headers.sh [--check]" >&2; exit 2 ;;
esac

id="SPDX-License-Identifier: MIT"

# The comment leader for `file`, or nothing for a file that gets no header.
leader() {
  case "$1" in
    examples/* | fuzz/corpus/* | third_party/*) ;;
    *.c | *.cc | *.cpp | *.h | *.hpp) echo "//" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh | *.py | *.pyi) echo "#" ;;
    *.[1-8]) echo '.\"' ;;
    *) if head -c 2 "$1" | grep -q '^#!'; then echo "#"; fi ;;
  esac
}

list_files() {
  if command -v git >/dev/null && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z
  else
    echo "add-license-headers: no git checkout here; checking every file outside build*/" >&2
    find . \( -name .git -o -name 'build*' -o -name '_CPack_Packages' \) -prune -o -type f -print0 |
      sed -z 's|^\./||'
  fi
}
files=$(mktemp)
trap 'rm -f "$files"' EXIT
list_files >"$files" || { echo "add-license-headers: cannot list the files" >&2; exit 1; }
if [[ ! -s $files ]]; then
  echo "add-license-headers: found no file to check in $(pwd)" >&2
  exit 1
fi

missing=0
while IFS= read -r -d '' file; do
  [[ -f $file && ! -L $file ]] || continue
  lead=$(leader "$file")
  [[ -n $lead ]] || continue
  # Already there: within the first lines (after a shebang or a roff header).
  if head -n 3 "$file" | grep -q 'SPDX-License-Identifier:'; then continue; fi
  missing=1
  if ((check)); then
    echo "$file"
    continue
  fi
  tmp=$(mktemp "$file.XXXXXX")
  if head -c 2 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; echo "$lead $id"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$lead $id"; cat "$file"; } >"$tmp"
  fi
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
  echo "added: $file"
done <"$files"
if ((check && missing)); then exit 1; fi
exit 0
