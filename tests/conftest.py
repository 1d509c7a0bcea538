import datetime as dt
import math
import random
import struct

import pytest

import tarvo_core as tc

UTC = dt.timezone.utc


def utc(*args):
    """A UTC datetime: utc(2024, 1, 1, 10, 0)."""
    return dt.datetime(*args, tzinfo=UTC)


def hour_bars(n, start=utc(2024, 1, 1), closes=None):
    """n one-hour bars from `start`; close i is closes[i] or 100 + i."""
    bars = []
    for i in range(n):
        t = start + dt.timedelta(hours=i)
        c = closes[i] if closes is not None else 100.0 + i
        bars.append(tc.OhlcvBar(t, t + dt.timedelta(hours=1), c - 0.5, c + 1.0, c - 1.0, c, 10.0 + i))
    return bars


@pytest.fixture
def store3():
    return tc.Ohlcv.from_bars(hour_bars(3))


@pytest.fixture
def store5():
    return tc.Ohlcv.from_bars(hour_bars(5))


def bits(values):
    """Results with floats as bit patterns (na as "na"), so that comparisons are exact; tuples
    element by element, ints as they are."""
    def one(v):
        if isinstance(v, tuple):
            return tuple(one(x) for x in v)
        if isinstance(v, float):
            return "na" if math.isnan(v) else struct.pack("<d", v)
        return v
    return [one(v) for v in values]


def ohlcv_of(rows, start=utc(2024, 1, 1)):
    """A store of one-hour bars given as (open, high, low, close, volume) rows."""
    hour = dt.timedelta(hours=1)
    return tc.Ohlcv.from_bars(
        [tc.OhlcvBar(start + i * hour, start + (i + 1) * hour, *row) for i, row in enumerate(rows)])


def step_all(cls, ohlcv, *args, src=None):
    """`next` on every bar of the store, with src[i] as the source of bar i when src is given."""
    ctx = tc.Ctx(ohlcv)
    ind = cls(ctx)
    out = []
    for i in range(len(ohlcv)):
        ctx.next()
        out.append(ind.next(*((src[i],) if src is not None else ()), *args))
    return out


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
