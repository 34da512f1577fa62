# SPDX-License-Identifier: MIT
# The progress callback: its stages, an exception it raises (KeyboardInterrupt
# and a real SIGINT included) cancelling the call and coming out of it, and
# the GIL released while the library works.
import signal
import sys
import threading

import pytest

import kovrel


def stage_runs(seen):
    """The reports grouped by stage, in order: [(stage, [(done, total), ...])]."""
    runs = []
    for stage, done, total in seen:
        if not runs or runs[-1][0] != stage:
            runs.append((stage, []))
        runs[-1][1].append((done, total))
    return runs


def check_stage_events(seen, stages):
    runs = stage_runs(seen)
    assert [stage for stage, _ in runs] == stages
    for stage, reports in runs:
        # Each stage begins at 0 and ends at its total, rising between.
        assert reports[0][0] == 0 and reports[-1][0] == reports[-1][1], stage
        assert [d for d, _ in reports] == sorted(d for d, _ in reports), stage
        assert all(0 <= d <= t for d, t in reports), stage


def test_stages_begin_and_end_in_order(pair, pair_patch):
    old, new = pair
    seen = []
    report = seen.append
    assert kovrel.diff(old, new, check=False,
                       progress=lambda *r: report(r)) == pair_patch
    check_stage_events(seen, ["sort", "scan", "write"])

    seen.clear()
    assert kovrel.patch(old, pair_patch, progress=lambda *r: report(r)) == new
    check_stage_events(seen, ["apply"])
    assert seen[-1] == ("apply", len(new), len(new))

    seen.clear()
    index = kovrel.Index(old, progress=lambda *r: report(r))
    check_stage_events(seen, ["sort"])
    seen.clear()
    assert index.diff(new, check=False, progress=lambda *r: report(r)) == pair_patch
    check_stage_events(seen, ["scan", "write"])


CANCELLING = {
    "diff": lambda pair, patch, progress: kovrel.diff(*pair, progress=progress),
    "Index": lambda pair, patch, progress: kovrel.Index(pair[0], progress=progress),
    "Index.diff": lambda pair, patch, progress: kovrel.Index(pair[0]).diff(pair[1],
                                                                          progress=progress),
    "patch": lambda pair, patch, progress: kovrel.patch(pair[0], patch, progress=progress),
    "verify": lambda pair, patch, progress: kovrel.verify(pair[0], patch, progress=progress),
}


@pytest.mark.parametrize("call", CANCELLING)
@pytest.mark.parametrize("at", [1, 3])
def test_returning_false_cancels(call, at, pair, pair_patch):
    calls = []

    def progress(stage, done, total):
        calls.append(stage)
        return len(calls) < at and None  # None (or True) goes on, False stops

    with pytest.raises(kovrel.CallCancelledError) as caught:
        CANCELLING[call](pair, pair_patch, progress)
    assert caught.value.status == 6 and len(calls) == at


class Stop(Exception):
    pass


def raise_at(n, exc):
    calls = []

    def progress(stage, done, total):
        calls.append(stage)
        if len(calls) == n:
            raise exc
    return progress


CALLS = {
    "diff": lambda pair, patch, progress: kovrel.diff(*pair, progress=progress),
    "patch": lambda pair, patch, progress: kovrel.patch(pair[0], patch, progress=progress),
    "verify": lambda pair, patch, progress: kovrel.verify(pair[0], patch, progress=progress),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("exc", [Stop("mine"), KeyboardInterrupt()], ids=["Stop", "Interrupt"])
@pytest.mark.parametrize("at", [1, 3])
def test_callback_exception_comes_out(call, exc, at, pair, pair_patch):
    with pytest.raises(type(exc)) as caught:
        CALLS[call](pair, pair_patch, raise_at(at, exc))
    assert caught.value is exc
    # The callback is not called again once it raised.
    progress = raise_at(1, exc)
    with pytest.raises(type(exc)):
        CALLS[call](pair, pair_patch, progress)


def test_sigint_during_a_call_raises_keyboardinterrupt(pair):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals are handled on the main thread only")
    # SIGINT lands while the library runs; Python's handler runs at the next
    # report, in the callback, and the call ends with KeyboardInterrupt.
    with pytest.raises(KeyboardInterrupt):
        kovrel.diff(*pair, progress=lambda *a: signal.raise_signal(signal.SIGINT))


def test_callback_must_be_callable(pair):
    with pytest.raises(TypeError):
        kovrel.diff(*pair, progress=42)


def test_gil_released_while_working(pair):
    # With a switch interval far longer than the test, no thread takes the
    # GIL from another: it changes hands only where a thread gives it up. The
    # other thread waits for the first report, then appends its marker; if
    # the call held the GIL between reports, the marker could only come after
    # the last one.
    old, new = pair
    old, new = old * 8, new * 8
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        for _ in range(20):
            reports = []
            started = threading.Event()

            def progress(*report):
                reports.append(report)
                started.set()

            def other():
                started.wait()
                reports.append("other thread")

            thread = threading.Thread(target=other)
            thread.start()
            kovrel.diff(old, new, threads=1, progress=progress)
            thread.join()
            if 0 < reports.index("other thread") < len(reports) - 1:
                return
    finally:
        sys.setswitchinterval(interval)
    pytest.fail("no other thread ran during 20 calls")
