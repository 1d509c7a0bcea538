"""One thread edits a shared store while others walk it bar by bar, collect, backtest, resample and
copy it. Each result must be consistent with some state of the store, or the documented
IndexError of a bar that has gone; nothing may crash, tear a bar or lose an edit. The walk runs
with the interpreter lock held throughout; the bulk runs (collect, signal_list, resample) may
release it while they compute, so both kinds of interleaving are exercised.

The work is bounded by a count of edits (STRESS_EDITS, default 10,000), not by time."""

import datetime as dt
import math
import os
import random
import re
import sys
import threading

import pytest

import tarvo_core as tc
from tarvo import _lib

EDITS = int(os.environ.get("STRESS_EDITS", "10000"))
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
MISSING_BAR = re.compile(r"^bar index \d+ is out of range for a store of \d+ bars$")
Cum = _lib.Incr_fn_cum_8ced03
Sma = _lib.Incr_fn_sma_73aeaf


def make_bar(k):
    """Bar k; its fields are tied together, so a bar mixed from two bars shows."""
    t = START + dt.timedelta(hours=k)
    close = 100.0 + k
    return tc.OhlcvBar(t, t + dt.timedelta(hours=1), close - 0.5, close + 1.0, close - 1.0, close, 1.0)


def well_formed(bar):
    c = bar.close
    return (c == int(c) and bar.open == c - 0.5 and bar.high == c + 1.0 and bar.low == c - 1.0 and bar.volume == 1.0
            and bar.open_time == START + dt.timedelta(hours=c - 100.0)
            and bar.close_time == bar.open_time + dt.timedelta(hours=1))


class Editor:
    """Edits the store with a seeded mix of every editing method and counts its bars itself."""

    def __init__(self, store, seed):
        self.store, self.rng, self.count, self.k = store, random.Random(seed), len(store), len(store)

    def new_bars(self, n):
        self.k += n
        return [make_bar(self.k - n + i) for i in range(n)]

    def edit(self):
        s, rng = self.store, self.rng
        op = rng.choice(["push", "push_many", "pop", "shift", "sort", "reverse", "extend", "clear"])
        if op == "push":
            s.push(self.new_bars(1)[0])
            self.count += 1
        elif op == "push_many":
            n = rng.randint(1, 20)
            s.push_many(self.new_bars(n))
            self.count += n
        elif op in ("pop", "shift"):
            got = getattr(s, op)()
            assert (got is None) == (self.count == 0)
            self.count -= got is not None
        elif op == "sort":
            s.sort(rng.random() < 0.5)
        elif op == "reverse":
            s.reverse()
        elif op == "extend" and self.count < 200:
            s.extend(s.ref())  # doubles, through a second handle to the same store
            self.count *= 2
        elif op == "clear" and self.count > 300:
            s.clear()
            self.count = 0


def walk(store):
    ctx = tc.Ctx(store)
    sma = Sma(ctx)
    for _ in ctx:
        bar = ctx.bar
        assert well_formed(bar), bar
        sma.next(bar.close, 3)


def collect(store):
    # Each step adds one to the sum: whatever the store did, the results count 1, 2, 3, ...
    got = Cum(tc.Ctx(store)).collect([1.0] * 100_000)
    assert got == [float(i + 1) for i in range(len(got))]


def backtest(store):
    bt = tc.Backtest(tc.Ctx(store, tc.Sym.BTC_USD()))
    bt.signal_list([tc.Signal.Long(), None, tc.Signal.Short(), tc.Signal.Close_all()] * 500)
    assert not any(math.isnan(e) for e in bt.equity_list)
    # Fills happen at a bar's open or close: whole or half prices.
    events = [e for t in bt.trades for e in (t.entry, t.exit) if e is not None]
    assert all((e.price * 2) == int(e.price * 2) for e in events)


def resample(store):
    # One read of the whole store: pairs of bars, one volume each, add up to the bars it saw.
    groups = store.resample(tc.Timeframe.Ticks(2), False)
    volumes = groups.volume
    assert set(volumes) <= {1.0, 2.0}
    assert len(groups) == math.ceil(sum(volumes) / 2)


def copy_out(store):
    assert all(well_formed(b) for b in store.bars)
    n = len(store)
    assert all(well_formed(b) for b in store.tail(5).bars)
    assert store[n + 1000] is None


WORKERS = {"walk": walk, "collect": collect, "backtest": backtest, "resample": resample, "copy": copy_out}


@pytest.fixture
def fast_switching():
    # Hand the interpreter lock around far more often than usual, for more interleavings.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def test_edits_during_reads(fast_switching):
    store = tc.Ohlcv.from_bars([make_bar(k) for k in range(100)])
    editor = Editor(store, seed=17)
    done = threading.Event()
    failures, runs = [], {name: 0 for name in WORKERS}

    def work(name):
        handle = store.ref()  # each worker through its own handle of the one store
        while True:
            finishing = done.is_set()
            try:
                WORKERS[name](handle)
            except IndexError as e:
                if not MISSING_BAR.match(str(e)):
                    failures.append((name, repr(e)))
            except BaseException as e:  # noqa: BLE001 - reported below
                failures.append((name, repr(e)))
            runs[name] += 1
            if finishing:  # one more run after the last edit, on a quiet store
                return

    threads = [threading.Thread(target=work, args=(name,)) for name in WORKERS]
    for t in threads:
        t.start()
    try:
        for _ in range(EDITS):
            editor.edit()
    finally:
        done.set()
        for t in threads:
            t.join()

    assert failures == []
    assert len(store) == editor.count  # no edit lost
    assert all(n >= 2 for n in runs.values()), runs
