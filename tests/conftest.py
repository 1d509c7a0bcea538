import contextlib
import datetime as dt
import faulthandler
import math
import os
import random
import struct

import pytest
from hypothesis import HealthCheck, settings

import tarvo_core as tc
from tarvo import _lib

UTC = dt.timezone.utc

# Property tests: a fixed sequence of examples in CI (the CI variable is set), fresh random ones
# by hand, and many more with HYPOTHESIS_PROFILE=explore. No deadline: tests never time anything.
_common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("ci", derandomize=True, database=None, print_blob=True, max_examples=60, **_common)
settings.register_profile("dev", max_examples=60, **_common)
settings.register_profile("explore", max_examples=2000, **_common)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") else "dev"))


def utc(*args):
    """A UTC datetime: utc(2024, 1, 1, 10, 0)."""
    return dt.datetime(*args, tzinfo=UTC)


def ohlc_bars(rows, start=utc(2024, 1, 1)):
    """One-hour bars from (open, high, low, close) rows, volume 1, or (open, ..., volume) rows."""
    bars = []
    for i, (o, h, l, c, *v) in enumerate(rows):
        t = start + dt.timedelta(hours=i)
        bars.append(tc.OhlcvBar(t, t + dt.timedelta(hours=1), o, h, l, c, v[0] if v else 1.0))
    return tc.Ohlcv.from_bars(bars)


def hour_bars(n, start=utc(2024, 1, 1), closes=None):
    """n one-hour bars from `start`; close i is closes[i] or 100 + i."""
    bars = []
    for i in range(n):
        t = start + dt.timedelta(hours=i)
        c = closes[i] if closes is not None else 100.0 + i
        bars.append(tc.OhlcvBar(t, t + dt.timedelta(hours=1), c - 0.5, c + 1.0, c - 1.0, c, 10.0 + i))
    return bars


def exact(value):
    """A result as a comparable value: floats by their bits (so na equals na), tuples element-wise,
    ints, bools and None as they are."""
    if isinstance(value, tuple):
        return tuple(exact(v) for v in value)
    if isinstance(value, float):
        return "na" if math.isnan(value) else struct.pack("<d", value)
    return value


def bits(values):
    """Result lists made comparable exactly, na positions included."""
    return [exact(v) for v in values]


def run_next(cls, inputs, *args, ohlcv=None):
    """One cursor move and one `next` per input; a tuple input gives several sources (or none)."""
    ctx = tc.Ctx(ohlcv if ohlcv is not None else tc.Ohlcv.from_bars(hour_bars(len(inputs))))
    ind = cls(ctx)
    out = []
    for x in inputs:
        ctx.next()
        out.append(ind.next(*x, *args) if isinstance(x, tuple) else ind.next(x, *args))
    return out


def assert_length_refused(cls, kwargs, name):
    """`next` and `collect` with a length below 1 raise ValueError naming it, and change nothing."""
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)))
    ind = cls(ctx)
    ctx.next()
    for call in (ind.next, ind.collect):
        with pytest.raises(ValueError, match=f"argument '{name}': length must be at least 1"):
            call(**kwargs)
    assert ctx.bar_index == 0
    # the refused calls left nothing behind: the same step with length 1 gives a fresh object's
    valid = {**kwargs, name: 1}
    assert bits([ind.next(**valid)]) == bits([cls(ctx).next(**valid)])


def indicator_classes():
    """Every indicator class of `_lib`, in registration order."""
    return [obj for obj in (getattr(_lib, name) for name in _lib.__all__) if isinstance(obj, type)]


# Makers of every thread-bound object kind, each from a Ctx: the cursor itself, a backtest, a
# portfolio of one leg, and every indicator class.
THREAD_BOUND = {
    "Ctx": lambda ctx: ctx.ref(),
    "Backtest": lambda ctx: tc.Backtest(ctx),
    "Portfolio": lambda ctx: tc.Portfolio({"a": (ctx.ohlcv, ctx.sym)}),
    **{cls.__name__: cls for cls in indicator_classes()},
}


@pytest.fixture
def store3():
    return tc.Ohlcv.from_bars(hour_bars(3))


@pytest.fixture
def store5():
    return tc.Ohlcv.from_bars(hour_bars(5))


def random_walk(n, seed):
    """n clean bars of a multiplicative random walk: (opens, highs, lows, closes, volumes)."""
    rng = random.Random(seed)
    opens, highs, lows, closes, volumes = [], [], [], [], []
    price = 100.0
    for _ in range(n):
        o = price
        price = price * math.exp(rng.gauss(0.0, 0.01))
        opens.append(o)
        highs.append(max(o, price) * (1.0 + rng.uniform(0.0, 0.005)))
        lows.append(min(o, price) * (1.0 - rng.uniform(0.0, 0.005)))
        closes.append(price)
        volumes.append(rng.uniform(100.0, 1000.0))
    return opens, highs, lows, closes, volumes


@contextlib.contextmanager
def dask_executor():
    """The executor of a local Dask cluster of two worker processes. A stuck cluster must not stall
    the suite: the stacks are dumped and the run ends instead."""
    distributed = pytest.importorskip("distributed")
    faulthandler.dump_traceback_later(180, exit=True)
    try:
        with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                      dashboard_address=None, worker_dashboard_address=None,
                                      silence_logs=40) as cluster, \
                distributed.Client(cluster, timeout=60) as client:
            yield client.get_executor()
    finally:
        faulthandler.cancel_dump_traceback_later()
