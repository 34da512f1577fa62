#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python binding's cost over the C calls, and its threads.

    /usr/bin/python3 bench/python_binding.py [--build build] [--pair DIR] [--runs 9]

1. Overhead: kovrel.diff and kovrel.patch against kovrel_create_to_buffer
   and kovrel_apply_to_buffer of the build's libkovrel.so, called through
   ctypes (which releases the GIL and adds microseconds), on the same bytes
   in the same process; runs interleaved (applications 5 times as many),
   medians, ratio binding / C.
2. Threads: 4 threads each making the patch at once with threads=1, through
   the binding and through the C call, against one such call alone. A GIL
   held during the work would make the binding's 4 calls take 4 times one.
3. The index: kovrel.Index(old) once, then index.diff(new) again and again,
   against a fresh kovrel.diff(old, new) each time (the same bytes); ratio
   later diff / fresh diff, and the index's making / a fresh diff.
The binding's calls run with check=False, the C calls' default; --only
picks one part (overhead, threads, index).
Prints ratios and the core count; the machine may be shared, so read the
ratios rather than the seconds.
"""
import argparse
import ctypes
import os
import pathlib
import statistics
import sys
import threading
import time


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(root / "build"), help="the build tree")
    parser.add_argument("--pair", default="/work/corpus/esbuild-bin",
                        help="a directory holding old and new")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--only", choices=["overhead", "threads", "index"])
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    sys.path.insert(0, str(build / "python"))
    import kovrel

    lib = ctypes.CDLL(str(build / "libkovrel.so"))
    u8p = ctypes.POINTER(ctypes.c_uint8)
    for name in ("kovrel_create_to_buffer", "kovrel_apply_to_buffer"):
        fn = getattr(lib, name)
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                       ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p]
        fn.restype = ctypes.c_int
    lib.kovrel_free.argtypes = [ctypes.c_void_p]
    lib.kovrel_options_create.restype = ctypes.c_void_p
    lib.kovrel_options_set_threads.argtypes = [ctypes.c_void_p, ctypes.c_uint]
    lib.kovrel_options_free.argtypes = [ctypes.c_void_p]

    def c_call(fn, a, b, threads):
        options = lib.kovrel_options_create()
        lib.kovrel_options_set_threads(options, threads)
        out, size = u8p(), ctypes.c_size_t()
        status = fn(a, len(a), b, len(b), ctypes.byref(out), ctypes.byref(size), options)
        lib.kovrel_options_free(options)
        assert status == 0, status
        lib.kovrel_free(out)
        return size.value

    pair = pathlib.Path(args.pair)
    old, new = (pair / "old").read_bytes(), (pair / "new").read_bytes()
    patch = kovrel.diff(old, new, check=False)
    assert kovrel.patch(old, patch) == new
    assert c_call(lib.kovrel_create_to_buffer, old, new, 0) == len(patch)

    def timed(fn):
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    cases = {
        "create, all cores": (lambda: c_call(lib.kovrel_create_to_buffer, old, new, 0),
                              lambda: kovrel.diff(old, new, check=False)),
        "create, 1 thread": (lambda: c_call(lib.kovrel_create_to_buffer, old, new, 1),
                             lambda: kovrel.diff(old, new, threads=1, check=False)),
        "apply, all cores": (lambda: c_call(lib.kovrel_apply_to_buffer, old, patch, 0),
                             lambda: kovrel.patch(old, patch)),
        "apply, 1 thread": (lambda: c_call(lib.kovrel_apply_to_buffer, old, patch, 1),
                            lambda: kovrel.patch(old, patch, threads=1)),
    }
    print(f"pair {pair.name}: old {len(old)} B, new {len(new)} B, patch {len(patch)} B; "
          f"{os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {args.runs} runs")
    if args.only in (None, "overhead"):
        overhead(cases, args.runs, timed)
    if args.only in (None, "threads"):
        threads_at_once(lib, c_call, old, new, args.runs, timed)
    if args.only in (None, "index"):
        index_reuse(old, new, args.runs, timed)


def overhead(cases, runs, timed):
    print("| call | C median s | binding median s | binding / C |")
    print("|---|---:|---:|---:|")
    for name, (c_fn, py_fn) in cases.items():
        c_times, py_times = [], []
        # An application is short: more runs for a stable median.
        for run in range(runs * (5 if name.startswith("apply") else 1)):
            order = [(c_fn, c_times), (py_fn, py_times)]
            for fn, times in order if run % 2 == 0 else reversed(order):
                times.append(timed(fn))
        c, py = statistics.median(c_times), statistics.median(py_times)
        print(f"| {name} | {c:.4f} | {py:.4f} | {py / c:.3f} |")


def threads_at_once(lib, c_call, old, new, runs, timed):
    import kovrel

    def concurrently(fn, count=4):
        workers = [threading.Thread(target=fn) for _ in range(count)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return time.perf_counter() - start

    one_c = lambda: c_call(lib.kovrel_create_to_buffer, old, new, 1)
    one_py = lambda: kovrel.diff(old, new, threads=1, check=False)
    rows = {"C": ([], []), "binding": ([], [])}
    for run in range(max(3, runs // 2)):
        order = [("C", one_c), ("binding", one_py)]
        for name, fn in order if run % 2 == 0 else reversed(order):
            rows[name][0].append(timed(fn))
            rows[name][1].append(concurrently(fn))
    print()
    print("| 4 threads creating at once, threads=1 each | one call s | 4 at once s | "
          "4 at once / one |")
    print("|---|---:|---:|---:|")
    medians = {}
    for name, (single, four) in rows.items():
        s, f = statistics.median(single), statistics.median(four)
        medians[name] = f
        print(f"| {name} | {s:.4f} | {f:.4f} | {f / s:.3f} |")
    print(f"binding 4 at once / C 4 at once: {medians['binding'] / medians['C']:.3f}")


def index_reuse(old, new, runs, timed):
    import kovrel

    made = []
    start = time.perf_counter()
    index = kovrel.Index(old)
    made.append(time.perf_counter() - start)
    assert index.diff(new, check=False) == kovrel.diff(old, new, check=False)
    fresh, reused = [], []
    for run in range(runs):
        order = [(lambda: kovrel.diff(old, new, check=False), fresh),
                 (lambda: index.diff(new, check=False), reused)]
        for fn, times in order if run % 2 == 0 else reversed(order):
            times.append(timed(fn))
    f, r = statistics.median(fresh), statistics.median(reused)
    print()
    print("| index, all cores | median s | / fresh diff |")
    print("|---|---:|---:|")
    print(f"| fresh kovrel.diff | {f:.4f} | 1.000 |")
    print(f"| kovrel.Index(old), once | {made[0]:.4f} | {made[0] / f:.3f} |")
    print(f"| index.diff, later diffs | {r:.4f} | {r / f:.3f} |")


if __name__ == "__main__":
    main()
