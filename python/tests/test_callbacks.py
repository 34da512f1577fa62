# SPDX-License-Identifier: MIT
# The progress callback: its stages, an exception it raises (KeyboardInterrupt
# and a real SIGINT included) cancelling the call and coming out of it, and
# the GIL released while the library works.
import signal
import sys
import threading

import pytest

import kovrel


def test_stages_in_order(pair, pair_patch):
    old, new = pair
    seen = []
    assert kovrel.diff(old, new, progress=lambda *report: seen.append(report)) == pair_patch
    stages = [stage for stage, _, _ in seen]
    assert sorted(set(stages), key=stages.index) == ["sort", "scan", "write"]
    for stage, done, total in seen:
        assert 0 <= done <= total
    assert seen[-1][1] == seen[-1][2]  # the last report is the end

    seen.clear()
    assert kovrel.patch(old, pair_patch, progress=lambda *report: seen.append(report)) == new
    assert {stage for stage, _, _ in seen} == {"apply"}
    assert seen[-1] == ("apply", len(new), len(new))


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
    "test": lambda pair, patch, progress: kovrel.test(pair[0], patch, progress=progress),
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
