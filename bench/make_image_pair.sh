#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a pair of big, realistic inputs for the big-input benchmark
# (bench/big_inputs.sh; not a test): two ext4 file-system images, an "old"
# one and a "new" one after an update, made by mke2fs -d from a directory
# tree of real files. Unlike the image family of bench/make_families.sh
# (executables concatenated, edited every MiB in place), these have what a
# system image update has: file data scattered over the image, metadata
# blocks, free space, and unchanged files that move because files before
# them were added, removed or resized.
#
#   bench/make_image_pair.sh SIZE OUTDIR
#     SIZE    image size, binary units: 512M, 1G, 3G, 8G (1G = 1 GiB)
#     OUTDIR  gets old.img, new.img (SIZE bytes each, sparse, filled about
#             87%) and changes.tsv (kind, path, detail: what the update did)
#
# The old tree: files and symbolic links of /usr taken in the order of a
# hash of their path (so a smaller image's files are a subset of a bigger
# one's), none bigger than SIZE/32, until the image would be 87% full; plus
# the real old/new pairs of the test corpus ($CORPUS, default /work/corpus,
# if present; smallest first, within 3% of SIZE) at the paths their
# packages install them to. The update, seeded: 2% of the files edited in
# place (a few bytes overwritten, inserted, deleted or copied from elsewhere
# in the file), the corpus files replaced by their new versions, 1% of the
# files removed, about as many bytes of other /usr files added, 1% of the
# files renamed or moved to another directory, and two directories renamed.
#
# Each image is made afresh from its tree, as an image build does, so the
# files after the first change sit at other offsets: 82-84% of the 4 KiB
# blocks differ at the same offset although some 97% of the files are
# unchanged. About 20 s for 1G, 80 s for 3G, 3 minutes for 8G (15 cores).
#
# The same machine (the same /usr, on the same host file system, whose
# directory order mke2fs follows) gives the same bytes on every run: fixed
# file list and order, fixed seeds, fixed UUID and directory hash seed, root
# owner, block and inode sizes, every time stamp fixed (E2FSPROGS_FAKE_TIME
# for the file system's own, the files' modification times, and a small
# LD_PRELOAD shim, built with cc, that makes mke2fs see each file's access
# and change times equal to its modification time, which it otherwise copies
# from the tree just made). The tree lives in OUTDIR/.tree while the script
# runs (about 0.9 x SIZE of disk besides the two images) and is removed at
# the end. Needs python3, e2fsprogs (mke2fs, dumpe2fs, e2fsck, debugfs), cc.
set -euo pipefail
size=${1:?usage: make_image_pair.sh SIZE OUTDIR}
outdir=${2:?usage: make_image_pair.sh SIZE OUTDIR}
case $size in
  *[Kk]) bytes=$((${size%?} << 10)) ;;
  *[Mm]) bytes=$((${size%?} << 20)) ;;
  *[Gg]) bytes=$((${size%?} << 30)) ;;
  *[Tt]) bytes=$((${size%?} << 40)) ;;
  *[0-9]) bytes=$size ;;
  *) echo "make_image_pair: bad SIZE $size (use e.g. 1G)" >&2; exit 2 ;;
esac
((bytes >= 64 << 20)) || { echo "make_image_pair: SIZE must be at least 64M" >&2; exit 2; }
for tool in mke2fs dumpe2fs e2fsck debugfs python3 cc; do
  command -v "$tool" >/dev/null || { echo "make_image_pair: needs $tool" >&2; exit 2; }
done
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
rm -rf "$outdir/.tree" "$outdir/.tmp"
trap 'rm -rf "$outdir/.tree" "$outdir/.tmp"' EXIT
mkdir -p "$outdir/.tmp"

# mke2fs copies each file's access and change times from the tree; the
# change time cannot be set, so mke2fs is shown the modification time in
# their place.
cat >"$outdir/.tmp/fixtimes.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>

static void same_times(struct stat *s) {
  s->st_atim = s->st_mtim;
  s->st_ctim = s->st_mtim;
}

#define WRAP(name, type, params, args)                        \
  int name params {                                           \
    static int (*real) params;                                \
    if (!real) real = (int (*) params)dlsym(RTLD_NEXT, #name); \
    int r = real args;                                        \
    if (r == 0) same_times((struct stat *)s);                 \
    return r;                                                 \
  }
WRAP(stat, struct stat, (const char *p, struct stat *s), (p, s))
WRAP(lstat, struct stat, (const char *p, struct stat *s), (p, s))
WRAP(fstat, struct stat, (int fd, struct stat *s), (fd, s))
WRAP(fstatat, struct stat, (int d, const char *p, struct stat *s, int f), (d, p, s, f))
WRAP(stat64, struct stat64, (const char *p, struct stat64 *s), (p, s))
WRAP(lstat64, struct stat64, (const char *p, struct stat64 *s), (p, s))
WRAP(fstat64, struct stat64, (int fd, struct stat64 *s), (fd, s))
WRAP(fstatat64, struct stat64, (int d, const char *p, struct stat64 *s, int f), (d, p, s, f))
C
cc -O2 -shared -fPIC -o "$outdir/.tmp/fixtimes.so" "$outdir/.tmp/fixtimes.c" -ldl

python3 - "$outdir" "$bytes" "${CORPUS:-/work/corpus}" <<'PY'
import csv, hashlib, os, random, re, shutil, stat, subprocess, sys, time

outdir, size, corpus = sys.argv[1], int(sys.argv[2]), sys.argv[3]
tree, tmp = os.path.join(outdir, ".tree"), os.path.join(outdir, ".tmp")
BLOCK = 4096
FILL = 0.87                      # share of the blocks in use in the old image
T0 = 1767225600                  # 2026-01-01 00:00 UTC: the old image's time
T1 = T0 + 30 * 86400             # the update's time
CAP = size // 32                 # no single file bigger than this
started = time.time()
os.umask(0o022)

def log(msg):
    print(f"[{time.time() - started:6.1f}s] {msg}", flush=True)

def mkfs(image, when):
    if os.path.exists(image):
        os.unlink(image)
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(when), SOURCE_DATE_EPOCH=str(when),
               LD_PRELOAD=os.path.join(tmp, "fixtimes.so"), E2FSPROGS_SKIP_PROGRESS="1")
    cmd = ["mke2fs", "-q", "-F", "-t", "ext4", "-b", str(BLOCK), "-i", "16384", "-I", "256",
           "-m", "5", "-L", "kovrel-bench", "-U", "6b6f7672-656c-4265-8e63-68696d616765",
           "-E", "root_owner=0:0,hash_seed=6b6f7672-656c-4861-7368-536565640001", "-d", tree]
    subprocess.run(cmd + [image, str(size // BLOCK)], env=env, check=True,
                   stdout=subprocess.DEVNULL)

def superblock(image):
    out = subprocess.run(["dumpe2fs", "-h", image], capture_output=True, text=True,
                         check=True).stdout
    get = lambda key: int(re.search(rf"^{key}:\s+(\d+)", out, re.M).group(1))
    return get("Block count"), get("Free blocks"), get("Inode count"), get("Free inodes")

def check(image):
    subprocess.run(["e2fsck", "-fn", image], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    blocks, free, inodes, free_inodes = superblock(image)
    st = subprocess.run(["debugfs", "-R", "stat /usr", image], capture_output=True,
                        text=True).stdout
    times = dict(re.findall(r"^\s*(\w+):\s+(0x[0-9a-f]+)", st, re.M))
    if not times or times.get("ctime") != times.get("mtime"):
        print("make_image_pair: warning: the time shim did not take; the images are "
              "not the same bytes on every run", file=sys.stderr)
    used = (blocks - free) / blocks
    log(f"{os.path.basename(image)}: {used:.1%} of {blocks} blocks in use, "
        f"{inodes - free_inodes} inodes, e2fsck clean")

# The file system's own blocks: those in use in an empty one.
os.makedirs(tree)  # empty for now
mkfs(os.path.join(tmp, "empty.img"), T0)
blocks, free, inodes, _ = superblock(os.path.join(tmp, "empty.img"))
os.unlink(os.path.join(tmp, "empty.img"))
budget = int(FILL * blocks) - (blocks - free)

def nblocks(n):
    return (n + BLOCK - 1) // BLOCK

def fine(path):  # names any tool takes without quoting trouble
    return all(33 <= ord(c) < 127 for c in path) and '"' not in path and "\\" not in path

# The corpus pairs that are real files (not the synthetic ones), at the paths
# their packages install them to.
pairs = []
manifest = os.path.join(corpus, "MANIFEST.tsv")
if os.path.exists(manifest):
    with open(manifest, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["kind"].startswith("synthetic"):
                continue
            d = os.path.join(corpus, row["pair"])
            if not (os.path.isfile(f"{d}/old") and os.path.isfile(f"{d}/new")):
                continue
            src, leaf = row["source"], row["file"]
            if src.startswith("npm:") and leaf.startswith("package/"):
                old_path = new_path = f"opt/node_modules/{src[4:]}/{leaf[8:]}"
            elif src.startswith("npm:"):
                name = src[4:].replace("/", "-").lstrip("@")
                old_path = f"var/cache/npm/{name}-{row['old_version']}.tar"
                new_path = f"var/cache/npm/{name}-{row['new_version']}.tar"
            else:
                p = leaf.lstrip("./")
                old_path = new_path = p if p.startswith("usr/") else "usr/" + p
            pairs.append((os.path.getsize(f"{d}/old"), row["pair"], d, old_path, new_path))
pairs.sort()
chosen, total = [], 0
for p in pairs:
    if total + p[0] > size * 0.03:
        break
    chosen.append(p)
    total += p[0]
pairs = chosen
reserved = {p[3] for p in pairs} | {p[4] for p in pairs}

# Every file and symbolic link of /usr, in the order of a hash of its path.
entries = []
for root, dirs, names in os.walk("/usr"):
    dirs.sort()
    for n in sorted(names) + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
        p = os.path.join(root, n)
        rel = p[1:]
        if not fine(p) or rel in reserved:
            continue
        try:
            st = os.lstat(p)
        except OSError:
            continue
        if stat.S_ISLNK(st.st_mode):
            entries.append((rel, 0, True))
        elif stat.S_ISREG(st.st_mode) and st.st_size <= CAP and os.access(p, os.R_OK):
            entries.append((rel, st.st_size, False))
entries.sort(key=lambda e: hashlib.sha256(e[0].encode()).digest())

seen_dirs = set()

def cost(e):  # data blocks, plus a block for each new directory, plus the entry
    rel, nbytes, is_link = e
    c = nblocks(nbytes) + (1 if is_link else 0)  # a long link's target takes a block
    d = os.path.dirname(rel)
    while d and d not in seen_dirs:
        seen_dirs.add(d)
        c += 1
        d = os.path.dirname(d)
    return c + (len(os.path.basename(rel)) + 12) * 1.5 / BLOCK

def put(rel, is_link, when=None):
    src, dst = "/" + rel, os.path.join(tree, rel)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    try:
        if is_link:
            os.symlink(os.readlink(src), dst)
            os.utime(dst, (T0, T0), follow_symlinks=False)
        else:
            shutil.copy2(src, dst)
            if when:
                os.utime(dst, (when, when))
        return True
    except OSError:
        return False

used = sum(nblocks(p[0]) for p in pairs)
taken, rest = [], []
for i, e in enumerate(entries):
    c = cost(e)
    if used + c > budget:
        rest = entries[i:]
        break
    used += c
    taken.append(e)
log(f"old tree: {len(taken)} entries of /usr, {len(pairs)} corpus files, "
    f"{used * BLOCK / 2**30:.2f} GiB")
old = set()
for rel, n, is_link in taken:
    if put(rel, is_link) and not is_link:
        old.add(rel)
for _, _, d, old_path, _ in pairs:
    dst = os.path.join(tree, old_path)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(f"{d}/old", dst)
    os.chmod(dst, 0o755)
    os.utime(dst, (T0, T0))

def stamp_dirs(changed):
    for root, dirs, _ in os.walk(tree, topdown=False):
        rel = os.path.relpath(root, tree)
        when = T1 if rel in changed else T0
        os.utime(root, (when, when))

stamp_dirs(set())
log("old tree copied")
mkfs(os.path.join(outdir, "old.img"), T0)
check(os.path.join(outdir, "old.img"))

# The update.
r = random.Random(23)
files = sorted(old)
order = files[:]
r.shuffle(order)
n = len(files)
k = max(1, n // 100)
edit, remove, move = order[:2 * k], order[2 * k:3 * k], order[3 * k:4 * k]
changes, touched = [], set()

def note(kind, path, detail=""):
    changes.append((kind, path, detail))
    touched.add(os.path.dirname(path))

def edited(data):
    data = bytearray(data)
    for _ in range(1 + min(15, len(data) // (256 << 10))):
        at = r.randrange(len(data) + 1)
        kind = r.randrange(4)
        if kind == 0:
            piece = r.randbytes(min(r.randint(1, 16), len(data) - at))
            data[at:at + len(piece)] = piece
        elif kind == 1:
            data[at:at] = r.randbytes(r.randint(1, 64))
        elif kind == 2:
            del data[at:at + r.randint(1, 64)]
        else:
            src = r.randrange(len(data) + 1)
            data[at:at] = data[src:src + r.randint(64, 4096)]
    return bytes(data)

for rel in sorted(edit):
    dst = os.path.join(tree, rel)
    with open(dst, "rb") as f:
        data = f.read()
    new = edited(data)
    with open(dst + ".kovrel-tmp", "wb") as f:
        f.write(new)
    shutil.copymode(dst, dst + ".kovrel-tmp")
    os.replace(dst + ".kovrel-tmp", dst)
    os.utime(dst, (T1, T1))
    note("edited", rel, f"{len(data)} -> {len(new)} bytes")
for _, name, d, old_path, new_path in pairs:
    src = os.path.join(tree, old_path)
    dst = os.path.join(tree, new_path)
    if new_path != old_path:
        os.unlink(src)
    shutil.copyfile(f"{d}/new", dst)
    os.chmod(dst, 0o755)
    os.utime(dst, (T1, T1))
    note("new version", new_path, name + ("" if new_path == old_path else f", was {old_path}"))
freed = 0
for rel in sorted(remove):
    freed += nblocks(os.path.getsize(os.path.join(tree, rel)))
    os.unlink(os.path.join(tree, rel))
    note("removed", rel)
old_dirs = sorted({os.path.dirname(f) for f in files})
for rel in sorted(move):
    if r.randrange(2):
        to = rel + ".1"
    else:
        to = os.path.join(r.choice(old_dirs), os.path.basename(rel))
    if os.path.lexists(os.path.join(tree, to)):
        to += ".moved"
    os.replace(os.path.join(tree, rel), os.path.join(tree, to))
    note("moved", rel, to)
    touched.add(os.path.dirname(to))
# Other files of /usr, about as many bytes as were removed.
room, added = freed + size * 0.002 / BLOCK, 0
for rel, nbytes, is_link in rest:
    if added >= k:
        break
    if nblocks(nbytes) > room or os.path.lexists(os.path.join(tree, rel)):
        continue
    if put(rel, is_link, T1):
        room -= nblocks(nbytes)
        added += 1
        note("added", rel, f"{nbytes} bytes")
# Two directories of 10 to 400 files renamed: everything in them moves.
counts = {}
for f in files:
    counts[os.path.dirname(f)] = counts.get(os.path.dirname(f), 0) + 1
skip = {os.path.dirname(p[4]) for p in pairs}
candidates = [d for d in sorted(counts) if 10 <= counts[d] <= 400 and d.count("/") >= 2
              and not any(s == d or s.startswith(d + "/") for s in skip)]
renamed = []
for d in r.sample(candidates, min(2, len(candidates))):
    if any(d.startswith(x + "/") or x.startswith(d + "/") for x in renamed):
        continue
    if os.path.isdir(os.path.join(tree, d)) and not os.path.lexists(os.path.join(tree, d + "-2")):
        os.rename(os.path.join(tree, d), os.path.join(tree, d + "-2"))
        renamed.append(d)
        note("renamed directory", d, f"{d}-2, {counts[d]} files")
        touched.add(d + "-2")
stamp_dirs(touched)
with open(os.path.join(outdir, "changes.tsv"), "w") as f:
    f.write("kind\tpath\tdetail\n")
    for c in changes:
        f.write("\t".join(c) + "\n")
kinds = {}
for c in changes:
    kinds[c[0]] = kinds.get(c[0], 0) + 1
log(f"update of {n} files: " + ", ".join(f"{v} {kd}" for kd, v in kinds.items()))
mkfs(os.path.join(outdir, "new.img"), T1)
check(os.path.join(outdir, "new.img"))
PY
rm -rf "$outdir/.tree" "$outdir/.tmp"
ls -ls "$outdir"/old.img "$outdir"/new.img
