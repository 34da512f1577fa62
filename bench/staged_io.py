#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# What kovmira's inputs and outputs cost when they are not plain files: the
# rebuild to a regular file, to a pipe, from pipes (the old file, and a patch
# with trailing bytes) and from a loop device (root only), for two builds
# run interleaved on one pair. Reports medians of whole-process wall time,
# peak resident memory (/usr/bin/time), the largest in-memory staging file
# (memfd) the process held, and for pipe output the time to the first byte.
#
#   bench/staged_io.py REF_BUILD NEW_BUILD OLD NEW [SCRATCH [RUNS]]
#
# The patch is made once with REF_BUILD's kovrel; SCRATCH (default
# /work/big/io) takes the patch, the padded patch and the loop image, and
# is emptied at the end.
import os
import statistics
import subprocess
import sys
import threading
import time

ref_build, new_build, old_path, new_path = (os.path.abspath(a) for a in sys.argv[1:5])
scratch = sys.argv[5] if len(sys.argv) > 5 else "/work/big/io"
runs = int(sys.argv[6]) if len(sys.argv) > 6 else 3
os.makedirs(scratch, exist_ok=True)
patch = os.path.join(scratch, "patch")
padded = os.path.join(scratch, "padded.patch")
out = os.path.join(scratch, "out")
subprocess.run([os.path.join(ref_build, "kovrel"), old_path, new_path, patch], check=True)
with open(padded, "wb") as f, open(patch, "rb") as p:
    f.write(p.read())
    f.write(b"\0" * (100 << 20))  # trailing bytes that the reader skips
expected_size = os.path.getsize(new_path)

loop = None
if os.geteuid() == 0:
    # A loop device holds whole sectors: the image is the old file padded,
    # which a patch without a trailer never reads past.
    image = os.path.join(scratch, "old.img")
    size = os.path.getsize(old_path)
    with open(image, "wb") as f, open(old_path, "rb") as o:
        f.write(o.read())
        f.write(b"\0" * ((-size) % 512))
    made = subprocess.run(["losetup", "-f", "--show", "-r", image], capture_output=True, text=True)
    if made.returncode == 0:
        loop = made.stdout.strip()


def memfd_peak(pid, stop, result):
    """Largest memfd among the descriptors of `pid`, sampled until `stop`."""
    peak = 0
    while not stop.is_set():
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = f"/proc/{pid}/fd/{fd}"
                try:
                    if os.readlink(link).startswith("/memfd:"):
                        peak = max(peak, os.stat(link).st_size)
                except OSError:
                    pass
        except OSError:
            pass
        time.sleep(0.01)
    result.append(peak)


def run_case(build, case):
    kovmira = os.path.join(build, "kovmira")
    timed = ["/usr/bin/time", "-f", "'%e %M'", "-o", os.path.join(scratch, "time")]
    shell = {
        "file": f"{kovmira} {old_path} {out} {patch}",
        "pipe-out": f"{kovmira} {old_path} - {patch} | cat > /dev/null",
        "pipe-in": f"cat {old_path} | {kovmira} - {out} /dev/fd/3 3< <(cat {padded})",
        "loop": f"{kovmira} {loop} {out} {patch}",
    }[case]
    # /usr/bin/time wraps kovmira alone; the shell only plumbs.
    shell = shell.replace(kovmira, " ".join(timed) + " " + kovmira, 1)
    start = time.monotonic()
    proc = subprocess.Popen(["bash", "-c", shell] if case != "pipe-out" else
                            ["bash", "-c", shell.replace("| cat > /dev/null", "")],
                            stdout=subprocess.PIPE if case == "pipe-out" else None)
    stop, peak = threading.Event(), []
    first = None
    # The sampler looks for the kovmira process among the shell's descendants.
    def find_and_sample():
        for _ in range(2000):
            todo = [proc.pid]
            while todo:
                pid = todo.pop()
                try:
                    if open(f"/proc/{pid}/comm").read().strip() == "kovmira":
                        memfd_peak(pid, stop, peak)
                        return
                    todo += [int(k) for k in
                             open(f"/proc/{pid}/task/{pid}/children").read().split()]
                except OSError:
                    pass
            time.sleep(0.001)
        peak.append(0)
    sampler = threading.Thread(target=find_and_sample)
    sampler.start()
    got = 0
    if case == "pipe-out":
        chunk = proc.stdout.read(1)
        first = time.monotonic() - start
        got = len(chunk)
        while True:
            chunk = proc.stdout.read(1 << 20)
            if not chunk:
                break
            got += len(chunk)
    proc.wait()
    stop.set()
    sampler.join()
    if proc.returncode != 0:
        sys.exit(f"{case} failed with {build}: {shell}")
    wall, rss = open(os.path.join(scratch, "time")).read().split()[-2:]
    if case == "pipe-out" and got != expected_size:
        sys.exit(f"{case}: {got} bytes, expected {expected_size}")
    if case != "pipe-out":
        if subprocess.run(["cmp", "-s", out, new_path]).returncode != 0:
            sys.exit(f"{case}: output differs with {build}")
    return float(wall), int(rss) / 1024, (peak[0] if peak else 0) / (1 << 20), first


cases = ["file", "pipe-out", "pipe-in"] + (["loop"] if loop else [])
results = {(b, c): [] for b in ("ref", "new") for c in cases}
try:
    for i in range(runs):
        for case in cases:
            # Each build goes first in every other run, so that the write-back
            # of the one before falls on both alike.
            order = [("ref", ref_build), ("new", new_build)]
            for name, build in (order if i % 2 == 0 else order[::-1]):
                results[(name, case)].append(run_case(build, case))
finally:
    if loop:
        subprocess.run(["losetup", "-d", loop])
    for name in ("patch", "padded.patch", "out", "old.img", "time"):
        try:
            os.unlink(os.path.join(scratch, name))
        except FileNotFoundError:
            pass

print(f"{os.cpu_count()} cores (nproc {os.sysconf('SC_NPROCESSORS_ONLN')}), {runs} runs, "
      f"old {os.path.getsize(old_path)} bytes, new {expected_size} bytes; medians")
print(f"{'case':10} {'ref s':>7} {'new s':>7} {'ratio':>6} {'ref MiB':>8} {'new MiB':>8} "
      f"{'ref memfd':>9} {'new memfd':>9} {'ref 1st':>7} {'new 1st':>7}")
for case in cases:
    ref, new = results[("ref", case)], results[("new", case)]
    med = lambda rows, i: statistics.median(r[i] for r in rows)
    first = ("", "")
    if case == "pipe-out":
        first = (f"{med(ref, 3):7.2f}", f"{med(new, 3):7.2f}")
    print(f"{case:10} {med(ref, 0):7.2f} {med(new, 0):7.2f} {med(new, 0) / med(ref, 0):6.3f} "
          f"{med(ref, 1):8.1f} {med(new, 1):8.1f} {med(ref, 2):9.1f} {med(new, 2):9.1f} "
          f"{first[0]:>7} {first[1]:>7}")
