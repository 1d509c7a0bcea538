"""Bulk runs compute without the interpreter lock: a store changed by another thread meanwhile is
seen whole, before or after the change, never torn and never a crash."""

import threading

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
