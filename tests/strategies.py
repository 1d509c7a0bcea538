"""Hypothesis strategies for bars and stores: times from a small grid (so ties and disorder are
common), prices with na, volumes that are small whole numbers (so sums are exact)."""

import datetime as dt

from hypothesis import strategies as st

import tarvo_core as tc

START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
NAN = float("nan")

# Minutes from START on a coarse grid, across day, week and month boundaries.
times = st.integers(min_value=-3 * 1440, max_value=40 * 1440).map(lambda m: START + dt.timedelta(minutes=m // 5 * 5))
optional_times = st.one_of(st.none(), times)
prices = st.one_of(st.just(NAN), st.floats(min_value=1.0, max_value=1000.0, allow_nan=False))
volumes = st.one_of(st.just(NAN), st.integers(min_value=0, max_value=1000).map(float))


@st.composite
def bars(draw, timed=False):
    open_time = draw(times if timed else optional_times)
    close_time = draw(optional_times)
    return tc.OhlcvBar(open_time, close_time, draw(prices), draw(prices), draw(prices), draw(prices), draw(volumes))


def bar_lists(timed=False, max_size=30):
    return st.lists(bars(timed), max_size=max_size)


@st.composite
def walks(draw, min_size=0, max_size=60):
    """A store of consecutive hourly bars whose prices walk, with some na prices and volumes."""
    n = draw(st.integers(min_value=min_size, max_value=max_size))
    na = draw(st.sets(st.integers(min_value=0, max_value=max(0, n - 1)), max_size=n // 4))
    steps = draw(st.lists(st.floats(min_value=-3.0, max_value=3.0), min_size=n, max_size=n))
    out, close = [], 100.0
    for i, step in enumerate(steps):
        close = max(1.0, close + step)
        t = START + dt.timedelta(hours=i)
        if i in na:
            out.append(tc.OhlcvBar(t, t + dt.timedelta(hours=1), NAN, NAN, NAN, NAN, NAN))
        else:
            out.append(tc.OhlcvBar(t, t + dt.timedelta(hours=1), close - step / 2, close + 1.0, close - 1.0, close,
                                   float(10 + i % 7)))
    return tc.Ohlcv.from_bars(out)
