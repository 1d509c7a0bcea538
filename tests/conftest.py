import datetime as dt
import os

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


def hour_bars(n, start=utc(2024, 1, 1), closes=None):
    """n one-hour bars from `start`; close i is closes[i] or 100 + i."""
    bars = []
    for i in range(n):
        t = start + dt.timedelta(hours=i)
        c = closes[i] if closes is not None else 100.0 + i
        bars.append(tc.OhlcvBar(t, t + dt.timedelta(hours=1), c - 0.5, c + 1.0, c - 1.0, c, 10.0 + i))
    return bars


def indicator_classes():
    """Every indicator class of `_lib`, in registration order."""
    return [obj for obj in (getattr(_lib, name) for name in _lib.__all__) if isinstance(obj, type)]


# Makers of every thread-bound object kind, each from a Ctx: the cursor itself, a backtest, and
# every indicator class.
THREAD_BOUND = {
    "Ctx": lambda ctx: ctx.ref(),
    "Backtest": lambda ctx: tc.Backtest(ctx),
    **{cls.__name__: cls for cls in indicator_classes()},
}


@pytest.fixture
def store3():
    return tc.Ohlcv.from_bars(hour_bars(3))


@pytest.fixture
def store5():
    return tc.Ohlcv.from_bars(hour_bars(5))
