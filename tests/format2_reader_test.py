#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Applies kovrel's format-2 patches with the reader written from the document
# alone (format2_reader.py) and compares with the new file byte for byte,
# over generated pairs, the examples and, when KOVREL_CORPUS names a
# directory of <pair>/{old,new}, every corpus pair. Damaged patches and wrong
# old files must be refused by that reader and by kovmira alike.
#
# Usage: format2_reader_test.py KOVREL KOVMIRA EXAMPLES_DIR
# Exits 77 (skipped) when kovrel does not write format 2.
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import format2_reader  # noqa: E402

SKIP = 77
MIB = 1 << 20


def random_bytes(rng, count):
    return rng.getrandbits(8 * count).to_bytes(count, "little") if count else b""


def block_edits(rng, old, edits):
    """old with some blocks replaced, inserted, deleted and copied elsewhere."""
    new = bytearray(old)
    for _ in range(edits):
        at = rng.randrange(len(new))
        size = rng.randrange(1, 4096)
        choice = rng.randrange(4)
        if choice == 0:
            new[at:at + size] = random_bytes(rng, size)
        elif choice == 1:
            new[at:at] = random_bytes(rng, size)
        elif choice == 2:
            del new[at:at + size]
        else:
            source = rng.randrange(len(new))
            new[at:at] = new[source:source + size]
    return bytes(new)


def text(rng, lines):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"return", b"if", b"else",
             b"value", b"count", b"(x)", b"{", b"}", b";", b"=", b"+"]
    return [b" ".join(rng.choice(words) for _ in range(rng.randrange(2, 12))) + b"\n"
            for _ in range(lines)]


def text_with_moves(rng):
    lines = text(rng, 6000)
    moved = list(lines)
    for _ in range(40):  # move paragraphs around
        at = rng.randrange(len(moved) - 50)
        paragraph = moved[at:at + 50]
        del moved[at:at + 50]
        to = rng.randrange(len(moved))
        moved[to:to] = paragraph
    for _ in range(100):  # and edit lines here and there
        moved[rng.randrange(len(moved))] = b"changed " + moved[rng.randrange(len(moved))]
    return b"".join(lines), b"".join(moved)


def generated_pairs():
    """(name, old, new) pairs around every edge the format has: empty files,
    equal files, unrelated bytes, edits, moved text, and block ends of 1 MiB
    (and 4 MiB for equal files)."""
    rng = random.Random(28)
    small = random_bytes(rng, 5000)
    big = random_bytes(rng, MIB + 300000)
    pairs = [
        ("empty-both", b"", b""),
        ("empty-new", small, b""),
        ("empty-old", b"", small),
        ("one-byte", b"a", b"b"),
        ("identical-small", small, small),
        ("unrelated-small", small, random_bytes(rng, 4000)),
        ("unrelated-2mib", random_bytes(rng, 2 * MIB), random_bytes(rng, 2 * MIB + 5)),
        ("edits-small", small, block_edits(rng, small, 5)),
        ("edits-big", big, block_edits(rng, big, 60)),
        ("text-moves", *text_with_moves(rng)),
    ]
    # New sizes on either side of one block and of the equal files' block.
    base = block_edits(rng, big, 10)
    for size in (MIB - 1, MIB, MIB + 1):
        pairs.append((f"new-{size}", big, base[:size]))
    equal = (base * 4)[:4 * MIB + 1]
    for size in (4 * MIB - 1, 4 * MIB, 4 * MIB + 1):
        pairs.append((f"identical-{size}", equal[:size], equal[:size]))
    return pairs


class Runner:
    def __init__(self, kovrel, kovmira, directory):
        self.kovrel, self.kovmira, self.directory = kovrel, kovmira, directory
        self.failures = []

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
        return self.path(name)

    def make_patch(self, old_path, new_path, patch_path):
        subprocess.run([self.kovrel, "-q", "--format=2", old_path, new_path, patch_path],
                       check=True)
        with open(patch_path, "rb") as file:
            return file.read()

    def fail(self, message):
        print("FAIL", message)
        self.failures.append(message)

    def round_trip(self, name, old_path, new_path):
        """Patches old to new and applies the patch with the independent reader."""
        patch_path = self.path(name + ".patch")
        rebuilt = self.path(name + ".rebuilt")
        patch = self.make_patch(old_path, new_path, patch_path)
        result = subprocess.run([sys.executable, format2_reader.__file__, old_path, patch_path,
                                 rebuilt], capture_output=True)
        with open(new_path, "rb") as file:
            new = file.read()
        if result.returncode != 0:
            self.fail(f"{name}: the reader refused kovrel's patch: {result.stderr!r}")
        else:
            with open(rebuilt, "rb") as file:
                if file.read() != new:
                    self.fail(f"{name}: the reader rebuilt another file")
        print(f"{name}: old {os.path.getsize(old_path)} new {len(new)} patch {len(patch)}")
        for leftover in (patch_path, rebuilt):
            if os.path.exists(leftover):
                os.unlink(leftover)
        return patch

    def refused(self, name, old_path, patch, expected):
        """Both readers refuse patch (written as a file) and leave NEW alone."""
        patch_path = self.write(name + ".damaged", patch)
        target = self.path(name + ".out")
        reader = subprocess.run([sys.executable, format2_reader.__file__, old_path, patch_path,
                                 target], capture_output=True)
        if reader.returncode != 1 or reader.stderr.decode() != expected + "\n":
            self.fail(f"{name}: the reader said {reader.returncode} {reader.stderr!r}")
        mira = subprocess.run([self.kovmira, old_path, target, patch_path], capture_output=True)
        if mira.returncode == 0:
            self.fail(f"{name}: kovmira applied a patch that the document refuses")
        if os.path.exists(target):
            self.fail(f"{name}: a refused patch left {target}")
            os.unlink(target)
        os.unlink(patch_path)


def flip(data, bit):
    damaged = bytearray(data)
    damaged[bit // 8] ^= 1 << (bit % 8)
    return bytes(damaged)


def every_damage_refused(runner, name, old, patch):
    """Every truncation and every single bit flip of a small patch is refused,
    in process (the document claims that every bit is covered by a check)."""
    for length in range(len(patch)):
        try:
            format2_reader.apply_patch(old, patch[:length])
            runner.fail(f"{name}: truncation to {length} bytes applied")
        except (format2_reader.CorruptPatch, format2_reader.WrongOldFile):
            pass
    for bit in range(8 * len(patch)):
        try:
            format2_reader.apply_patch(old, flip(patch, bit))
            runner.fail(f"{name}: bit {bit} flipped applied")
        except format2_reader.CorruptPatch:
            pass
        except format2_reader.WrongOldFile:
            runner.fail(f"{name}: bit {bit} flipped refused as a wrong old file")


def check_damage(runner, old_path, new_path):
    """Damaged patches and wrong old files, with kovmira's verdict beside."""
    with open(old_path, "rb") as file:
        old = file.read()
    patch = runner.make_patch(old_path, new_path, runner.path("damage.patch"))
    every_damage_refused(runner, "examples", old, patch)
    empty_new = runner.make_patch(old_path, runner.write("empty", b""),
                                  runner.path("empty.patch"))
    every_damage_refused(runner, "empty-new", old, empty_new)
    middle = len(patch) // 2
    for name, damaged in (("truncated", patch[:middle]), ("appended", patch + b"\0"),
                          ("magic", flip(patch, 0)), ("table", flip(patch, 8 * 60)),
                          ("stream", flip(patch, 8 * middle)),
                          ("last-byte", flip(patch, 8 * len(patch) - 1))):
        runner.refused(name, old_path, damaged, "corrupt patch")
    runner.refused("old-shorter", runner.write("old-shorter", old[:-1]), patch, "wrong old file")
    same_size = bytearray(old)
    same_size[len(old) // 3] ^= 0x20
    runner.refused("old-changed", runner.write("old-changed", bytes(same_size)), patch,
                   "wrong old file")


def writes_format2(runner):
    old = runner.write("probe-old", b"probe")
    try:
        runner.make_patch(old, old, runner.path("probe.patch"))
        return True
    except subprocess.CalledProcessError:
        return False


def corpus_pairs(directory):
    for name in sorted(os.listdir(directory)):
        old, new = (os.path.join(directory, name, part) for part in ("old", "new"))
        if os.path.isfile(old) and os.path.isfile(new):
            yield name, old, new


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: format2_reader_test.py KOVREL KOVMIRA EXAMPLES_DIR\n")
        return 2
    kovrel, kovmira, examples = argv[1:]
    with tempfile.TemporaryDirectory(prefix="format2-reader-") as directory:
        runner = Runner(kovrel, kovmira, directory)
        if not writes_format2(runner):
            print("skipped: this kovrel does not write format 2 (--format=2)")
            return SKIP
        for name, old, new in generated_pairs():
            runner.round_trip(name, runner.write(name + ".old", old),
                              runner.write(name + ".new", new))
            os.unlink(runner.path(name + ".old"))
            os.unlink(runner.path(name + ".new"))
        old_example = os.path.join(examples, "thermostat-1.0.c")
        new_example = os.path.join(examples, "thermostat-1.1.c")
        runner.round_trip("examples", old_example, new_example)
        runner.round_trip("examples-reversed", new_example, old_example)
        check_damage(runner, old_example, new_example)
        corpus = os.environ.get("KOVREL_CORPUS")
        if corpus:
            for name, old, new in corpus_pairs(corpus):
                runner.round_trip("corpus-" + name, old, new)
        if runner.failures:
            print(f"{len(runner.failures)} failures")
            return 1
    print("every patch applied by the independent reader")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
