"""Runs of the indicators that step a whole span of bars in one loop (sma, ema, rma, rsi) give
exactly what the same bars stepped one `next` at a time give: every result bit for bit, na
included, and a state from which later steps continue the same way."""
import math
import struct

import pytest

np = pytest.importorskip("numpy")

import tarvo  # noqa: E402
import tarvo_core as tc  # noqa: E402
from conftest import hour_bars  # noqa: E402
from tarvo import _arrays, _lib  # noqa: E402

BARS = 9000  # a run steps spans of 4096 bars: this crosses two span boundaries
CLASSES = [_lib.Incr_fn_sma_73aeaf, _lib.Incr_fn_ema_ebb8da, _lib.Incr_fn_rma_16b7fe, _lib.Incr_fn_rsi_9cbda3]


def source(n=BARS + 100):
    """A random walk with na at the start, single na, na runs longer than a window (one across a
    span boundary), signed zeros side by side, and infinities that make a window sum na."""
    x = 100.0 + np.cumsum(np.random.default_rng(11).normal(0.0, 1.0, n))
    x[[0, 3, 50, 4096, 8192]] = math.nan
    x[100:130] = math.nan
    x[4090:4110] = math.nan
    x[200:204] = [0.0, -0.0, 0.0, -0.0]
    x[7000], x[7003] = math.inf, -math.inf
    return x


def strided(x):
    wide = np.zeros(2 * len(x))
    wide[::2] = x
    return wide[::2]


SOURCES = {"array": lambda x: x, "list": lambda x: x.tolist(), "strided": strided, "short": lambda x: x[:6000]}

# Each plan: cursor moves without the indicator ("skip"), the indicator made on the cursor ("make"),
# `next` on k bars, a run over the rest with a kind of source, bars pushed to the store.
PLANS = {
    "whole run": [("make",), ("run", "array")],
    "whole run, list in and out": [("make",), ("run", "list")],
    "next across a span, run, push, next": [("make",), ("next", 4100), ("run", "array"), ("push", 40), ("next", 40)],
    "run from mid-store over a strided view": [("skip", 5000), ("make",), ("run", "strided")],
    "source shorter than the store": [("skip", 3), ("make",), ("next", 2), ("run", "short"), ("push", 5), ("next", 5)],
    "run, push, run again": [("make",), ("run", "array"), ("push", 60), ("run", "array"), ("push", 3), ("next", 3)],
}


def float_bits(values):
    return [struct.unpack("<Q", struct.pack("<d", v))[0] for v in values]


def results(cls, length, plan, x, in_bulk):
    """The bits of every result the plan produces; runs stepped by `next` unless in_bulk."""
    store = tc.Ohlcv.from_bars(hour_bars(BARS))
    ctx = tc.Ctx(store)
    ind, moved, out = None, 0, []

    def step(value):
        nonlocal moved
        ctx.next()
        moved += 1
        out.extend(float_bits([ind.next(value, length)]))

    for op, *arg in plan:
        if op == "skip":
            for _ in range(arg[0]):
                ctx.next()
            moved += arg[0]
        elif op == "make":
            ind = cls(ctx)
        elif op == "next":
            for _ in range(arg[0]):
                step(x[moved])
        elif op == "push":
            for _ in range(arg[0]):
                store.push(tc.OhlcvBar(close=1.0))
        elif not in_bulk:
            src = SOURCES[arg[0]](x)
            while moved < len(store):
                step(src[moved] if moved < len(src) else math.nan)
        elif arg[0] == "list":
            out.extend(float_bits(ind.collect(SOURCES["list"](x), length)))
            moved = len(store)
        else:
            run = np.asarray(_arrays.collect_array(ind, SOURCES[arg[0]](x), length))
            out.extend(run.view("<u8").tolist())
            moved = len(store)
    return out


@pytest.mark.parametrize("plan", PLANS.values(), ids=PLANS.keys())
@pytest.mark.parametrize("length", [1, 2, 14, 20_000])
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_a_run_in_bulk_equals_its_steps(cls, length, plan):
    x = source()
    assert results(cls, length, plan, x, in_bulk=True) == results(cls, length, plan, x, in_bulk=False)


@pytest.mark.parametrize("length", [1, 2, 14, 20_000])
@pytest.mark.parametrize("name", ["sma", "ema", "rma", "rsi"])
def test_a_run_without_a_store_equals_its_steps(name, length):
    cls = dict(zip(["sma", "ema", "rma", "rsi"], CLASSES))[name]
    x = source(BARS)
    ours = np.asarray(getattr(tarvo.ta, name)(x, length=length), dtype="f8")
    assert ours.view("<u8").tolist() == results(cls, length, [("make",), ("run", "array")], x, in_bulk=False)
