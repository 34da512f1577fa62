#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Creation's memory estimate against real runs (not a test).

Runs `kovrel` on generated pairs and corpus pairs and prints, per run, the
measured peaks (VmHWM, the peak resident size, and VmPeak, the peak address
space, which the kernel keeps in /proc/PID/status: read every few
milliseconds until the process ends, so a rise in its last milliseconds
may be missed) beside kovrel_estimate_create_memory's figures for
the same sizes and options, and their ratios. The estimate must be at least
the measured peak; above 64 MiB at most about 1.3 times it.

  bench/memory_estimate.py [--build DIR] [--work DIR] [--sizes MIB,...]
                           [--threads N,...] [--pair DIR]... [--quick]
    --build DIR    build directory with kovrel and bench_memory_estimate
    --work DIR     where the generated pairs go (default /work/big/est),
                   removed at the end
    --sizes        sizes of the generated pairs in MiB (default 1,16,64,256)
    --threads      thread counts (default 1,2,15)
    --pair DIR     also a real pair DIR/{old,new} (repeatable)
    --families     generated families (default similar,unrelated; "" none)
    --modes        default,--check,--best (the default: all three)

Families: "similar" (old random, new the same with an edit every 64 KiB),
"unrelated" (both random: the largest patch, every byte stored). Modes:
default, --check, and --best (--best on sizes up to 64 MiB only: it takes a
few times as long).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time

MIB = 1 << 20


def random_bytes(rng, size):
    # randbytes takes at most 2^31 bits at a time.
    return b"".join(rng.randbytes(min(16 * MIB, size - at)) for at in range(0, size, 16 * MIB))


def make_pair(directory, family, size):
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(f"{family}-{size}")
    old = random_bytes(rng, size)
    if family == "unrelated":
        new = random_bytes(rng, size)
    else:
        new = bytearray(old)
        for at in range(1000, size - 64, 64 << 10):
            new[at:at + 16] = rng.randbytes(16)
        new = bytes(new)
    for name, data in (("old", old), ("new", new)):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def status_field(text, name):
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1]) * 1024
    return 0


def measure(command):
    """The last VmHWM and VmPeak seen, in bytes; exit status; standard error."""
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rss = vm_peak = 0
    path = f"/proc/{proc.pid}/status"
    # Until the exec, the status is the forked interpreter's.
    program = os.path.basename(command[0])[:15]
    while True:
        try:
            with open(path) as f:
                text = f.read()
            if f"Name:\t{program}" in text:
                rss = max(rss, status_field(text, "VmHWM"))
                vm_peak = max(vm_peak, status_field(text, "VmPeak"))
        except OSError:
            pass
        finished, status, _ = os.wait4(proc.pid, os.WNOHANG)
        if finished != 0:
            proc.returncode = os.waitstatus_to_exitcode(status)
            break
        time.sleep(0.003)
    err = proc.stderr.read().decode(errors="replace").strip()
    proc.stderr.close()
    return rss, vm_peak, proc.returncode, err


def estimate(build, old_size, new_size, threads, mode):
    args = [os.path.join(build, "bench_memory_estimate"), str(old_size), str(new_size),
            str(threads)] + ([mode] if mode else [])
    resident, address_space = subprocess.check_output(args, text=True).split()
    return int(resident), int(address_space)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/work/big/est")
    parser.add_argument("--sizes", default="1,16,64,256")
    parser.add_argument("--threads", default="1,2,15")
    parser.add_argument("--pair", action="append", default=[])
    parser.add_argument("--families", default="similar,unrelated")
    parser.add_argument("--modes", default="default,--check,--best")
    opts = parser.parse_args()
    kovrel = os.path.join(opts.build, "kovrel")
    sizes = [int(s) for s in opts.sizes.split(",")]
    thread_counts = [int(t) for t in opts.threads.split(",")]

    pairs = []
    for size in sizes:
        for family in filter(None, opts.families.split(",")):
            directory = os.path.join(opts.work, f"{family}-{size}")
            make_pair(directory, family, size * MIB)
            pairs.append((f"{family} {size} MiB", directory, size))
    for directory in opts.pair:
        size = os.path.getsize(os.path.join(directory, "new")) // MIB
        pairs.append((os.path.basename(directory.rstrip("/")), directory, size))

    print(f"# {os.cpu_count()} cores (nproc: {len(os.sched_getaffinity(0))}), "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    print("| pair | T | mode | VmHWM MiB | est. | ratio | VmPeak MiB | est. | ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    patch = os.path.join(opts.work, "patch")
    failures = 0
    for label, directory, size in pairs:
        old = os.path.join(directory, "old")
        new = os.path.join(directory, "new")
        for threads in thread_counts:
            for mode in ("" if m == "default" else m for m in opts.modes.split(",")):
                if mode == "--best" and size > 64:
                    continue
                command = [kovrel, "-q", f"-T{threads}"] + ([mode] if mode else [])
                rss, vm_peak, rc, err = measure(command + [old, new, patch])
                est_rss, est_vm = estimate(opts.build, os.path.getsize(old),
                                           os.path.getsize(new), threads, mode)
                low = est_rss < rss or est_vm < vm_peak
                failures += low or rc != 0
                note = " (estimate low)" if low else ""
                if rc != 0:
                    note += f" (exit {rc}: {err})"
                print(f"| {label} | {threads} | {mode or 'default'} | {rss / MIB:.0f} | "
                      f"{est_rss / MIB:.0f} | {est_rss / rss:.2f} | {vm_peak / MIB:.0f} | "
                      f"{est_vm / MIB:.0f} | {est_vm / vm_peak:.2f} |{note}", flush=True)
    shutil.rmtree(opts.work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
