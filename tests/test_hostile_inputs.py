"""Hostile values at every public entry point of Timeframe, OhlcvBar and Ohlcv: each call either
gives a sound result or a clear Python exception, never a crash, and a failed call changes nothing."""

import datetime as dt

import numpy as np
import pytest

import tarvo_core as tc
from conftest import hour_bars, utc

UTC = dt.timezone.utc


class Boom(Exception):
    pass


class RaisesOnConvert:
    def __float__(self):
        raise Boom

    def __index__(self):
        raise Boom


class LyingSequence:
    """Claims an enormous length; its items cannot be read."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        raise Boom


class BadTz(dt.tzinfo):
    def utcoffset(self, d):
        return dt.timedelta(0)

    def __eq__(self, other):
        raise Boom

    __hash__ = None


HOSTILE = [
    2**64, -(2**64), 10**400, -1, 2**31, float("nan"), float("inf"), -0.0, np.nan, np.int64(-1), np.uint64(2**64 - 1),
    np.bool_(True), True, "", "1D", "\ud800", "\x00", b"1D", None, object(), [], [None], (), {}, set(),
    dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))),
    dt.datetime.min.replace(tzinfo=UTC), dt.datetime.max.replace(tzinfo=UTC), dt.datetime(2024, 1, 1, tzinfo=BadTz()),
    dt.date(2024, 1, 1), dt.timedelta.max, dt.timedelta.min, dt.timedelta(0),
    slice(None, None, -1), slice(2**70, -(2**70)), slice(None, None, 0), slice(object()),
    tc.OhlcvBar(), tc.Ohlcv(), tc.Timeframe.Days(1), RaisesOnConvert(), LyingSequence(),
]

ALLOWED = (TypeError, ValueError, OverflowError, Boom)


def tf_entry(name):
    return lambda store, bar, x: getattr(tc.Timeframe, name)(x)


def bar_ctor(field):
    return lambda store, bar, x: tc.OhlcvBar(**{field: x})


def bar_setter(field):
    return lambda store, bar, x: setattr(bar, field, x)


def setitem_timeframe(store, bar, x):
    store.timeframe = x


ENTRY_POINTS = {
    **{f"Timeframe.{n}": tf_entry(n) for n in
       ("from_str", "Years", "Months", "Weeks", "Days", "Hours", "Minutes", "Seconds", "Ticks", "Ranges",
        "from_duration", "Unknown")},
    "Timeframe.duration": lambda store, bar, x: tc.Timeframe.Seconds(x).duration,
    **{f"OhlcvBar({f}=)": bar_ctor(f) for f in ("open_time", "close_time", "open", "high", "low", "close", "volume")},
    **{f"OhlcvBar.{f} =": bar_setter(f) for f in ("open_time", "close_time", "open", "high", "low", "close", "volume")},
    "OhlcvBar(x)": lambda store, bar, x: tc.OhlcvBar(x),
    "OhlcvBar.merge": lambda store, bar, x: bar.merge(x),
    "Ohlcv(x)": lambda store, bar, x: tc.Ohlcv(x),
    "Ohlcv.from_bars": lambda store, bar, x: tc.Ohlcv.from_bars(x),
    "Ohlcv.from_bars([x])": lambda store, bar, x: tc.Ohlcv.from_bars([bar, x]),
    "Ohlcv.timeframe =": setitem_timeframe,
    "Ohlcv.slice": lambda store, bar, x: store.slice(x),
    "Ohlcv.head": lambda store, bar, x: store.head(x),
    "Ohlcv.tail": lambda store, bar, x: store.tail(x),
    "Ohlcv.extend": lambda store, bar, x: store.extend(x),
    "Ohlcv.sort": lambda store, bar, x: store.sort(x),
    "Ohlcv.push": lambda store, bar, x: store.push(x),
    "Ohlcv.push_many": lambda store, bar, x: store.push_many(x),
    "Ohlcv.push_many([x])": lambda store, bar, x: store.push_many([bar, x]),
    "Ohlcv[x]": lambda store, bar, x: store[x],
    "Ohlcv.copy(x)": lambda store, bar, x: store.copy(x),
    "Ohlcv.reverse(x)": lambda store, bar, x: store.reverse(x),
}


def snapshot(store, bar):
    return (str(store.bars), repr(store.timeframe), str(bar))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # NumPy's own, for a NumPy bool used as an int
@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_hostile_values(name):
    call = ENTRY_POINTS[name]
    for x in HOSTILE:
        store = tc.Ohlcv.from_bars(hour_bars(3))
        bar = tc.OhlcvBar(utc(2024, 1, 1), None, 1.0, 2.0, 0.5, 1.5, 3.0)
        before = snapshot(store, bar)
        try:
            call(store, bar, x)
        except ALLOWED as e:
            assert str(e) or isinstance(e, Boom), f"{name}({x!r}): empty message"
            assert snapshot(store, bar) == before, f"{name}({x!r}) failed but changed its object"


@pytest.mark.parametrize("x, expected", [
    (float("nan"), "NaN"), (float("inf"), "inf"), (-0.0, "-0.0"), (2**64, "1.8446744073709552e19"), (np.nan, "NaN"),
])
def test_odd_numbers_are_kept_as_given(x, expected):
    assert f"close: {expected}," in str(tc.OhlcvBar(close=x))


@pytest.mark.parametrize("x", [10**400, -(10**400)])
def test_ints_too_large_for_a_float(x):
    with pytest.raises(OverflowError, match=r"^argument 'open': int too large to convert to float$"):
        tc.OhlcvBar(open=x)


@pytest.mark.parametrize("cls, values", [
    ("Incr_fn_barssince_5cf752", [True, False, None, True, False]),   # a condition source
    ("Incr_fn_sma_73aeaf", [1.0, 2.0, float("nan"), 4.0, 5.0]),      # a float source
])
def test_collect_reads_a_series_by_iteration_not_by_label(cls, values):
    # A Series on a DatetimeIndex answers [0] with a KeyError: items are read by iteration.
    pd = pytest.importorskip("pandas")
    from tarvo import _lib

    index = pd.date_range("2024-01-01", periods=len(values), freq="D", tz="UTC")
    series = pd.Series(values, index=index, dtype=object if values[2] is None else float)
    store = tc.Ohlcv.from_bars(hour_bars(len(values)))
    got = getattr(_lib, cls)(tc.Ctx(store)).collect(series, *([2] if "sma" in cls else []))
    want = getattr(_lib, cls)(tc.Ctx(store)).collect(list(values), *([2] if "sma" in cls else []))
    assert np.array_equal(np.array(got, dtype=float), np.array(want, dtype=float), equal_nan=True)
