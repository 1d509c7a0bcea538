"""Every indicator class of `tarvo._lib`: `next` bar by bar gives what `collect` gives, element
for element and na positions included, on a store with na prices in it."""
import inspect
import math
import random

import pytest

import tarvo_core as tc
from conftest import bits, exact, hour_bars
from tarvo import _lib

NAN = float("nan")
N_BARS = 160

# Arguments that the defaults do not cover: values given to every class that takes them.
SPECIAL_ARGS = {
    "_31333_length": 14,  # stdev has no default length
    "_31339_factor": 3.0,  # supertrend has no defaults: without them its bands are na
    "_31340_atr_period": 10,
}


def column_of(name):
    """The store column (or derived condition) a source argument is fed from."""
    if name.endswith("_condition"):
        return "condition"
    if name.endswith("_source2"):
        return "open"
    if name.endswith(("_src", "_source1")):
        return "close"
    return None


@pytest.fixture(scope="module")
def store():
    rng = random.Random(7)
    price = 100.0
    closes = []
    for _ in range(N_BARS):
        price = round(price + rng.uniform(-1.5, 1.5), 1)  # rounding makes unchanged bars and ties
        closes.append(price)
    bars = hour_bars(N_BARS, closes=closes)
    for i, bar in enumerate(bars):
        bar.open = round(bar.close + rng.uniform(-1.0, 1.0), 1)
        bar.high = max(bar.open, bar.close) + round(rng.uniform(0.0, 1.0), 1)
        bar.low = min(bar.open, bar.close) - round(rng.uniform(0.0, 1.0), 1)
    for field, indices in {"close": (9, 40, 41, 90), "open": (12, 41, 100), "high": (25, 26, 110),
                           "low": (25, 60, 111), "volume": (33, 70, 71)}.items():
        for i in indices:
            setattr(bars[i], field, NAN)
    ohlcv = tc.Ohlcv.from_bars(bars)
    opens, closes = ohlcv.open, ohlcv.close
    condition = [None if math.isnan(o) or math.isnan(c) else c > o for o, c in zip(opens, closes)]
    return ohlcv, {"close": closes, "open": opens, "condition": condition}


def is_value(value):
    return any(is_value(v) for v in value) if isinstance(value, tuple) else exact(value) not in ("na", None)


CLASSES = [name for name in _lib.__all__ if name.startswith("Incr_fn_")]


@pytest.mark.parametrize("name", CLASSES)
def test_next_equals_collect(store, name):
    ohlcv, columns = store
    cls = getattr(_lib, name)
    params = list(inspect.signature(cls.next).parameters)[1:]
    sources = {p: columns[column_of(p)] for p in params if column_of(p)}
    fixed = {p: SPECIAL_ARGS[p] for p in params if p in SPECIAL_ARGS}

    ctx = tc.Ctx(ohlcv)
    ind = cls(ctx)
    by_next = []
    for i in range(len(ohlcv)):
        ctx.next()
        by_next.append(ind.next(**{p: col[i] for p, col in sources.items()}, **fixed))
    by_collect = cls(tc.Ctx(ohlcv)).collect(**sources, **fixed)

    assert bits(by_collect) == bits(by_next)
    assert any(is_value(v) for v in by_next), "the store gives this indicator no value at all"
