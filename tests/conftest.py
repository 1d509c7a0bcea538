import datetime as dt
import os

import pytest
from hypothesis import settings

import tarvo_core as tc

UTC = dt.timezone.utc

# Property tests: the same examples on every run unless HYPOTHESIS_PROFILE=explore asks for more.
settings.register_profile("repeatable", derandomize=True, database=None, deadline=None, max_examples=60)
settings.register_profile("explore", deadline=None, max_examples=2000)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "repeatable"))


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
