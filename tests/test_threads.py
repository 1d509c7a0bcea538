"""Bulk runs compute without the interpreter lock: a store changed by another thread meanwhile is
seen whole, before or after the change, never torn and never a crash."""

import sys
import threading
import time

import pytest

import tarvo_core as tc
from tarvo import _lib

from conftest import hour_bars

N = 20_000
# Closes 100, 101, ..., 100 + N - 1; the store is flipped by `reverse`, one locked edit each time.
FIRST, LAST = 100.0, 100.0 + N - 1


def hammer(store, edit, until):
    """Applies `edit` to `store` on a second thread until `until` is set; returns the thread."""
    errors = []

    def loop():
        try:
            while not until.is_set():
                edit(store)
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    t = threading.Thread(target=loop)
    t.start()
    return t, errors


def run_while_edited(store, edit, work, runs=12):
    done = threading.Event()
    t, errors = hammer(store, edit, done)
    try:
        results = [work() for _ in range(runs)]
    finally:
        done.set()
        t.join()
    assert errors == []
    return results


def round_trip_pnl():
    """Buy one contract on the first close, close the position on the last close."""
    def run(store):
        bt = tc.Backtest(tc.Ctx(store, tc.Sym.BTC_USD()), process_orders_on_close=True)
        bt.signal_list([tc.Signal.Size(1.0)] + [None] * (N - 2) + [tc.Signal.Close_all()])
        return [t.pnl for t in bt.closed_trades]
    return run


def test_signal_list_sees_the_store_before_or_after_a_concurrent_edit():
    store = tc.Ohlcv.from_bars(hour_bars(N))
    run = round_trip_pnl()
    results = run_while_edited(store, tc.Ohlcv.reverse, lambda: run(store.ref()))
    # In order the trade gains LAST - FIRST; reversed it loses as much; anything else is torn.
    assert {tuple(r) for r in results} <= {(LAST - FIRST,), (FIRST - LAST,)}


def vwma2(volumes):
    """The volume-weighted mean of the sources 0, 1, 2, ... over two bars (na on the first)."""
    np = pytest.importorskip("numpy")
    i = np.arange(1, N, dtype=float)
    v0, v1 = volumes[:-1], volumes[1:]
    return np.concatenate([[np.nan], ((i - 1) * v0 + i * v1) / (v0 + v1)])


@pytest.mark.parametrize("as_array", [True, False])
def test_collect_sees_the_store_before_or_after_a_concurrent_edit(as_array):
    np = pytest.importorskip("numpy")
    store = tc.Ohlcv.from_bars(hour_bars(N))  # volumes 10, 11, ...; reversed they run down
    src = np.arange(N, dtype=float) if as_array else [float(i) for i in range(N)]

    def run():
        return np.array(_lib.Incr_fn_vwma_1b28b8(tc.Ctx(store)).collect(src, 2))

    results = run_while_edited(store, tc.Ohlcv.reverse, run)
    volumes = 10.0 + np.arange(N, dtype=float)
    in_order, reversed_ = vwma2(volumes), vwma2(volumes[::-1])
    for r in results:
        assert (np.allclose(r, in_order, rtol=1e-12, equal_nan=True)
                or np.allclose(r, reversed_, rtol=1e-12, equal_nan=True))


def test_resample_sees_the_store_before_or_after_a_concurrent_edit():
    store = tc.Ohlcv.from_bars(hour_bars(N))
    everything = tc.Timeframe.Ticks(N)  # one group of every bar: its open and close show the order
    results = run_while_edited(store, tc.Ohlcv.reverse, lambda: store.resample(everything, False)[0])
    # hour_bars: open = close - 0.5; in order the group opens at the first bar, reversed at the last.
    assert {(b.open, b.close) for b in results} <= {(FIRST - 0.5, LAST), (LAST - 0.5, FIRST)}
    assert {b.volume for b in results} == {sum(10.0 + i for i in range(N))}


def test_the_same_store_object_can_be_edited_while_another_thread_resamples_it():
    # The released run holds no borrow of the Python object: the edit is not refused meanwhile.
    store = tc.Ohlcv.from_bars(hour_bars(N))
    bar = tc.OhlcvBar()

    def push_pop(s):
        s.push(bar)
        s.pop()

    results = run_while_edited(store, push_pop, lambda: len(store.resample(tc.Timeframe.Ticks(1000), False)))
    # N or N + 1 bars, in groups of 1000 (the extra bar makes a group of its own).
    assert set(results) <= {N // 1000, N // 1000 + 1}


@pytest.mark.parametrize("figure", [lambda bt: bt.sharpe_ratio(0.0), lambda bt: bt.sortino_ratio(0.0),
                                    lambda bt: len(bt.returns_list)])
def test_statistics_run_while_other_threads_work(figure):
    store = tc.Ohlcv.from_bars(hour_bars(N, closes=[100.0 + i % 7 for i in range(N)]))  # ups and downs
    bt = tc.Backtest(tc.Ctx(store, tc.Sym.BTC_USD()))
    bt.signal_list([tc.Signal.Size(1.0)])
    bt.signal_dict({})  # runs every remaining bar
    first = figure(bt)
    assert run_while_edited(store, tc.Ohlcv.reverse, lambda: figure(bt), runs=5) == [first] * 5


# --- no wait that can never end, no frozen interpreter --------------------------------------------

class WaitsOn:
    """A number whose conversion runs `use` on another thread and waits for it to finish."""

    def __init__(self, use, value=1.0):
        self.use, self.value = use, value

    def _wait(self):
        t = threading.Thread(target=self.use, daemon=True)
        t.start()
        t.join()

    def __float__(self):
        self._wait()
        return self.value

    def __index__(self):
        self._wait()
        return int(self.value)


def finishes(call, timeout=30):
    """Runs `call` on a daemon thread; its result once it finished within `timeout` seconds."""
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("result", call()), daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "hung"
    return box.get("result")


def set_open(bar, value):
    bar.open = value
    return bar.open


DEADLOCKS = {
    # A setter converts its value while another thread reads or writes the same object.
    "setter, other reads": lambda bar, store: set_open(bar, WaitsOn(lambda: bar.high)) == 1.0,
    "setter, other writes": lambda bar, store: set_open(bar, WaitsOn(lambda: setattr(bar, "high", 2.0))) == 1.0,
    # A subscript converts its index while another thread edits the store.
    "subscript, other pushes": lambda bar, store: store[WaitsOn(lambda: store.push(bar), 0)] is not None,
    "subscript, other sets": lambda bar, store: store[WaitsOn(
        lambda: setattr(store, "timeframe", tc.Timeframe.Days(1)), 0)] is not None,
    "slice bounds, other clears": lambda bar, store: len(store.slice(slice(WaitsOn(store.clear, 0), None))) == 0,
    # Two objects, two threads: each conversion waits for a use of the other's object.
    "two objects": lambda bar, store: set_open(bar, WaitsOn(
        lambda: setattr(tc.OhlcvBar(), "open", WaitsOn(lambda: bar.high)))) == 1.0,
}


@pytest.mark.parametrize("case", DEADLOCKS)
def test_a_conversion_that_waits_for_another_thread_using_the_object_finishes(case):
    bar, store = tc.OhlcvBar(high=5.0), tc.Ohlcv.from_bars(hour_bars(3))
    assert finishes(lambda: DEADLOCKS[case](bar, store))


def test_a_writer_waiting_for_a_long_read_lets_other_threads_run():
    np = pytest.importorskip("numpy")
    store = tc.Ohlcv.from_bars(hour_bars(1000))
    while len(store) < 200_000:
        store.extend(store.ref())
    n = len(store)
    x = np.arange(n + 1, dtype=float)

    def attempt():
        log, seen, go, reading = [], [], threading.Event(), threading.Event()

        def other():
            go.wait()
            log.append("other thread ran")

        def reader():  # one run over the whole store, under its read lock, without the interpreter lock
            reading.set()
            seen.append(len(_lib.Incr_fn_wma_fb28a2(tc.Ctx(store)).collect(x, 20_000)))

        threads = [threading.Thread(target=other), threading.Thread(target=reader)]
        for t in threads:
            t.start()
        try:
            reading.wait()
            time.sleep(0.05)  # lets the reader take the store's read lock
            go.set()
            store.push(tc.OhlcvBar())  # waits for the reader: the other thread runs meanwhile
            log.append("push returned")
        finally:
            for t in threads:
                t.join()
        store.pop()
        return log, seen == [n]  # the reader did not see the pushed bar: the push came after it

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)  # the interpreter lock changes hands only when it is let go
    try:
        for _ in range(5):
            log, push_waited = attempt()
            if push_waited:
                break
    finally:
        sys.setswitchinterval(old)
    assert push_waited and log == ["other thread ran", "push returned"]


def test_to_frame_reads_a_store_without_times_whole_while_it_grows():
    pytest.importorskip("pandas")
    import tarvo

    store = tc.Ohlcv.from_bars([tc.OhlcvBar(None, None, 1.0, 2.0, 0.5, 1.5, 1.0)] * 100)
    more = [tc.OhlcvBar(None, None, 1.0, 2.0, 0.5, 1.5, 1.0)] * 50
    done = threading.Event()
    t, errors = hammer(store.ref(), lambda s: s.push_many(more) if len(s) < 5_000 else s.clear(), done)
    try:
        frames = [tarvo.to_frame(store) for _ in range(100)]
    finally:
        done.set()
        t.join()
    assert errors == []
    assert all(f["open_time"].isna().all() and (f["close"] == 1.5).all() for f in frames)


# --- exiting while daemon threads are inside native calls ----------------------------------------

EXIT_SCRIPT = """
import sys, threading, time
import numpy as np
import tarvo_core as tc
from tarvo import _lib, ta

store = tc.Ohlcv.from_bars([tc.OhlcvBar(None, None, 1.0 + i % 3, 3.0, 0.5, 1.5, 1.0) for i in range(20_000)])
x = np.random.default_rng(1).random(20_000)
WORK = {
    "ta function": lambda: ta.sma(x, length=20),
    "to_pandas": lambda: store.to_pandas(),
    "collect": lambda: _lib.Incr_fn_wma_fb28a2(tc.Ctx(store)).collect(x, 50),
    "backtest": lambda: tc.Backtest(tc.Ctx(store, tc.Sym.BTC_USD())).signal_list([tc.Signal.Long(), None] * 5_000),
    "resample": lambda: store.resample(tc.Timeframe.Ticks(7), False),
    "push while read": lambda: (store.push(tc.OhlcvBar()), store.pop()),
}

def loop(work):
    while True:
        work()

for name in sys.argv[1].split("+"):
    threading.Thread(target=loop, args=(WORK[name],), daemon=True).start()
time.sleep(1.0)
"""


@pytest.mark.parametrize("kinds", ["ta function", "to_pandas", "collect", "backtest", "resample",
                                   "push while read+collect"])
def test_the_process_exits_cleanly_while_daemon_threads_are_in_native_calls(kinds):
    pytest.importorskip("pandas")
    import os
    import subprocess

    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, kinds], capture_output=True, text=True, env=env,
                          timeout=120)
    assert (proc.returncode, proc.stderr) == (0, "")
