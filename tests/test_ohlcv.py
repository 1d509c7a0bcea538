"""Bars and the shared bar store."""

import datetime as dt
import math
import random
import re
import struct

import pytest

import tarvo_core as tc
from conftest import hour_bars, utc

NAN = float("nan")
FIELDS = ["open_time", "close_time", "open", "high", "low", "close", "volume"]


def values(bar):
    """A bar's fields as a comparable tuple (NaN as the text 'nan')."""
    return tuple("nan" if isinstance(v, float) and math.isnan(v) else v for v in (getattr(bar, f) for f in FIELDS))


def closes(store):
    return store.close


def bar_at(hour, close, volume=1.0, open_=None):
    t = None if hour is None else utc(2024, 1, 1, hour)
    return tc.OhlcvBar(t, None if t is None else t + dt.timedelta(minutes=59), open_, close + 1, close - 1, close, volume)


# --- OhlcvBar ----------------------------------------------------------------------------------


def test_bar_defaults():
    assert values(tc.OhlcvBar()) == (None, None, "nan", "nan", "nan", "nan", "nan")


def test_bar_by_position_and_keyword():
    t0, t1 = utc(2024, 1, 1), utc(2024, 1, 1, 1)
    a = tc.OhlcvBar(t0, t1, 1, 2, 0.5, 1.5, 10)
    b = tc.OhlcvBar(volume=10, close=1.5, low=0.5, high=2, open=1, close_time=t1, open_time=t0)
    assert values(a) == values(b) == (t0, t1, 1.0, 2.0, 0.5, 1.5, 10.0)
    assert values(tc.OhlcvBar(None, None, None, 2.0)) == (None, None, "nan", 2.0, "nan", "nan", "nan")


def test_bar_setters():
    bar = tc.OhlcvBar()
    t = utc(2030, 6, 1, 12, 30, 15, 250)
    bar.open_time, bar.close_time = t, t
    bar.open, bar.high, bar.low, bar.close, bar.volume = 1, 2.5, -1, math.inf, 0
    assert values(bar) == (t, t, 1.0, 2.5, -1.0, math.inf, 0.0)
    bar.open_time = None
    assert bar.open_time is None


@pytest.mark.parametrize("name", ["open", "high", "low", "close", "volume"])
def test_price_setters_refuse_none(name):
    bar = tc.OhlcvBar(open=1, high=1, low=1, close=1, volume=1)
    with pytest.raises(TypeError):
        setattr(bar, name, None)
    assert getattr(bar, name) == 1.0


def test_changing_a_returned_time_changes_nothing():
    bar = tc.OhlcvBar(open_time=utc(2024, 1, 1))
    t = bar.open_time
    t += dt.timedelta(days=1)
    assert bar.open_time == utc(2024, 1, 1)


def python_float_text(x):
    """The float text form, derived from Python's own shortest repr (same exponent thresholds)."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = repr(x)
    m = re.fullmatch(r"(-?[\d.]+)e([+-])(\d+)", text)
    if m:
        return f"{m[1]}e{'-' if m[2] == '-' else ''}{int(m[3])}"
    return text


@pytest.mark.parametrize("x, text", [
    (1.0, "1.0"), (0.5, "0.5"), (-2.0, "-2.0"), (0.0, "0.0"), (-0.0, "-0.0"), (NAN, "NaN"),
    (math.inf, "inf"), (-math.inf, "-inf"), (1e16, "1e16"), (1.5e-7, "1.5e-7"), (1e-4, "0.0001"),
    (9.9e-5, "9.9e-5"), (9999999999999998.0, "9999999999999998.0"), (-1e16, "-1e16"), (2.5e20, "2.5e20"),
    (0.1 + 0.2, "0.30000000000000004"), (123456.789, "123456.789"), (1e100, "1e100"),
    (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e308"), (100.0, "100.0"),
])
def test_float_text(x, text):
    assert str(tc.OhlcvBar(close=x)).endswith(f"close: {text}, volume: NaN }}")
    assert python_float_text(x) == text


def test_float_text_matches_shortest_round_trip():
    rng = random.Random(20240101)
    xs = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(300)]
    xs += [rng.uniform(-1e6, 1e6) for _ in range(100)] + [10.0**k for k in range(-8, 20)]
    for x in xs:
        text = str(tc.OhlcvBar(volume=x)).split("volume: ")[1][:-2]
        assert text == python_float_text(x)
        if not math.isnan(x):
            assert float(text) == x


@pytest.mark.parametrize("t, text", [
    (utc(2024, 1, 1), "2024-01-01T00:00:00Z"),
    (utc(2024, 1, 1, 9, 5, 7, 500000), "2024-01-01T09:05:07.500Z"),
    (utc(2024, 1, 1, 0, 0, 0, 120000), "2024-01-01T00:00:00.120Z"),
    (utc(2024, 1, 1, 0, 0, 0, 123456), "2024-01-01T00:00:00.123456Z"),
    (utc(2024, 1, 1, 0, 0, 0, 1), "2024-01-01T00:00:00.000001Z"),
    (utc(1, 1, 1), "0001-01-01T00:00:00Z"),
    (utc(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999Z"),
])
def test_time_text(t, text):
    assert str(tc.OhlcvBar(open_time=t)).startswith(f"OhlcvBar {{ open_time: Some({text}), close_time: None, ")


def test_bar_text():
    bar = tc.OhlcvBar(utc(2024, 1, 1), None, 1.0, 2.0, 0.5, 1.5)
    text = ("OhlcvBar { open_time: Some(2024-01-01T00:00:00Z), close_time: None, "
            "open: 1.0, high: 2.0, low: 0.5, close: 1.5, volume: NaN }")
    assert str(bar) == repr(bar) == text


def test_merge_example_both_orders():
    a = tc.OhlcvBar(utc(2024, 1, 1, 10), utc(2024, 1, 1, 10, 59), 1, 3, 1, 2, 5)
    b = tc.OhlcvBar(utc(2024, 1, 1, 11), utc(2024, 1, 1, 11, 59), 2, 4, 0.5, 3, 7)
    expected = (utc(2024, 1, 1, 10), utc(2024, 1, 1, 11, 59), 1.0, 4.0, 0.5, 3.0, 12.0)
    before_a, before_b = values(a), values(b)
    assert values(a.merge(b)) == values(b.merge(a)) == expected
    assert values(a) == before_a and values(b) == before_b


T10, T11 = utc(2024, 1, 1, 10), utc(2024, 1, 1, 11)


@pytest.mark.parametrize("a, b, expected", [
    # equal times: self wins both sides
    ((T10, T11, 1, 5, 1, 2, 1), (T10, T11, 9, 6, 0, 8, 1), (T10, T11, 1.0, 6.0, 0.0, 2.0, 2.0)),
    # an absent open time orders first and wins; an absent close time orders first and loses
    ((None, None, 1, 1, 1, 1, 1), (T10, T11, 2, 2, 2, 2, 2), (None, T11, 1.0, 2.0, 1.0, 2.0, 3.0)),
    ((T10, T11, 1, 1, 1, 1, 1), (None, None, 2, 2, 2, 2, 2), (None, T11, 2.0, 2.0, 1.0, 1.0, 3.0)),
    # extremes ignore NaN; the sum does not
    ((T10, T10, 1, NAN, NAN, 1, NAN), (T10, T10, 1, 4, 3, 1, 5), (T10, T10, 1.0, 4.0, 3.0, 1.0, "nan")),
    ((T10, T10, 1, NAN, NAN, 1, 1), (T10, T10, 1, NAN, NAN, 1, 2), (T10, T10, 1.0, "nan", "nan", 1.0, 3.0)),
])
def test_merge_rules(a, b, expected):
    assert values(tc.OhlcvBar(*a).merge(tc.OhlcvBar(*b))) == expected


# --- Ohlcv: building, reading ------------------------------------------------------------------


def test_new_store():
    store = tc.Ohlcv()
    assert len(store) == 0 and store.timeframe.unknown
    assert store.pop() is None and store.shift() is None
    assert store[0] is None and store[-1] is None
    assert store.bars == [] and store.open_time == [] and store.volume == []


@pytest.mark.parametrize("index, close", [(0, 100.0), (2, 102.0), (-1, 102.0), (-3, 100.0), (-4, None), (3, None)])
def test_subscript(store3, index, close):
    bar = store3[index]
    assert (None if bar is None else bar.close) == close


def test_columns():
    bars = hour_bars(2) + [tc.OhlcvBar(close=7.0)]
    store = tc.Ohlcv.from_bars(bars)
    for field in FIELDS:
        column = getattr(store, field)
        assert [("nan" if isinstance(v, float) and math.isnan(v) else v) for v in column] == [values(b)[FIELDS.index(field)] for b in bars]
    assert [values(b) for b in store.bars] == [values(b) for b in bars]
    assert store.open_time[0].tzinfo is dt.timezone.utc


def test_bars_leaving_the_store_are_copies(store3):
    before = [values(b) for b in store3.bars]
    store3[0].close = -1.0
    store3.bars[1].open_time = None
    store3.close.append(5.0)
    assert [values(b) for b in store3.bars] == before
    popped = store3.pop()
    popped.close = -1.0
    assert store3.close == [100.0, 101.0]


def test_bars_entering_the_store_are_copies():
    bar = tc.OhlcvBar(close=1.0)
    bars = [bar]
    store = tc.Ohlcv.from_bars(bars)
    store.push(bar)
    store.push_many(bars)
    bar.close = 2.0
    bars.append(bar)
    assert store.close == [1.0, 1.0, 1.0]


def test_timeframe_label():
    store = tc.Ohlcv.from_bars(hour_bars(2))
    assert store.timeframe.unknown
    store.timeframe = tc.Timeframe.Days(1)
    assert repr(store.timeframe) == "Days(1)"
    tf = store.timeframe
    store.timeframe = tc.Timeframe.Minutes(5)
    assert repr(tf) == "Days(1)"
    with pytest.raises(TypeError):
        store.timeframe = None
    assert repr(store.timeframe) == "Minutes(5)"


# --- sharing and independence ------------------------------------------------------------------


@pytest.mark.parametrize("derive, shared", [
    (lambda s: s.ref(), True),
    (lambda s: s.copy(), True),
    (lambda s: s.head(10), False),
    (lambda s: s.tail(10), False),
    (lambda s: s.slice(slice(None)), False),
])
def test_handles_and_copies(store3, derive, shared):
    other = derive(store3)
    store3.push(tc.OhlcvBar(close=1.0))
    store3.timeframe = tc.Timeframe.Hours(1)
    assert len(other) == (4 if shared else 3)
    assert other.timeframe.unknown is not shared
    other.shift()
    assert len(store3) == (3 if shared else 4)


# --- head, tail, slice -------------------------------------------------------------------------


@pytest.mark.parametrize("method, count, expected", [
    ("head", 0, []), ("head", 2, [100.0, 101.0]), ("head", 3, [100.0, 101.0, 102.0]),
    ("head", 10, [100.0, 101.0, 102.0]), ("head", 2**64 - 1, [100.0, 101.0, 102.0]),
    ("tail", 0, []), ("tail", 2, [101.0, 102.0]), ("tail", 10, [100.0, 101.0, 102.0]),
    ("tail", 2**64 - 1, [100.0, 101.0, 102.0]),
])
def test_head_tail(store3, method, count, expected):
    store3.timeframe = tc.Timeframe.Hours(1)
    part = getattr(store3, method)(count)
    assert closes(part) == expected
    assert repr(part.timeframe) == "Hours(1)"


@pytest.mark.parametrize("sl", [
    slice(1, None), slice(None, None, 2), slice(2, 1), slice(-2, None), slice(None, -1), slice(-100, 100),
    slice(None), slice(5, None), slice(0, 0), slice(1, 4, 3), slice(-1, -3), slice(None, None, 10**30),
    slice(2**70, None), slice(-(2**70), 2),
])
def test_slice_follows_python_bounds_and_ignores_step(store5, sl):
    store5.timeframe = tc.Timeframe.Hours(1)
    reference = [100.0 + i for i in range(5)]
    start, stop, _ = sl.indices(5)
    part = store5.slice(sl)
    assert closes(part) == reference[start:stop]
    assert repr(part.timeframe) == "Hours(1)"


@pytest.mark.parametrize("sl, error, message", [
    (slice(None, None, -1), ValueError, "Negative step is not supported"),
    (slice(3, 1, -2), ValueError, "Negative step is not supported"),
    (slice(None, None, 0), ValueError, "slice step cannot be zero"),
    (slice("a", None), TypeError, "slice indices must be integers or None or have an __index__ method"),
    (slice(None, 1.5), TypeError, "slice indices must be integers or None or have an __index__ method"),
    (3, TypeError, "argument 'slice': 'int' object cannot be converted to 'PySlice'"),
    (None, TypeError, "argument 'slice': 'NoneType' object cannot be converted to 'PySlice'"),
])
def test_slice_errors(store3, sl, error, message):
    with pytest.raises(error) as e:
        store3.slice(sl)
    assert str(e.value) == message


# --- editing -----------------------------------------------------------------------------------


def test_extend():
    a = tc.Ohlcv.from_bars(hour_bars(2))
    b = tc.Ohlcv.from_bars(hour_bars(2, closes=[7.0, 8.0]))
    a.timeframe = tc.Timeframe.Hours(1)
    assert a.extend(b) is None
    assert a.close == [100.0, 101.0, 7.0, 8.0] and b.close == [7.0, 8.0]
    assert repr(a.timeframe) == "Hours(1)"
    b.clear()
    assert len(a) == 4


@pytest.mark.parametrize("handle", ["copy", "ref"])
def test_extend_by_itself_doubles(store3, handle):
    store3.extend(getattr(store3, handle)())
    assert store3.close == [100.0, 101.0, 102.0] * 2


def test_sort_is_stable_with_absent_times_first():
    # open times 3, absent, 1, 1; the two bars at 1 told apart by their close
    bars = [bar_at(3, 30.0), bar_at(None, 0.0), bar_at(1, 11.0), bar_at(1, 12.0)]
    store = tc.Ohlcv.from_bars(bars)
    assert store.sort(True) is None
    assert store.close == [0.0, 11.0, 12.0, 30.0]
    store = tc.Ohlcv.from_bars(bars)
    store.sort(ascending=False)
    assert store.close == [30.0, 11.0, 12.0, 0.0]
    # descending from the ascending order keeps the tie order too
    store.sort(True)
    store.sort(False)
    assert store.close == [30.0, 11.0, 12.0, 0.0]


def test_reverse_clear_pop_shift_push(store3):
    store3.timeframe = tc.Timeframe.Hours(1)
    assert store3.reverse() is None
    assert store3.close == [102.0, 101.0, 100.0]
    assert store3.pop().close == 100.0
    assert store3.shift().close == 102.0
    assert store3.close == [101.0]
    assert store3.push(tc.OhlcvBar(close=5.0)) is None
    assert store3.push_many((tc.OhlcvBar(close=6.0), tc.OhlcvBar(close=7.0))) is None
    assert store3.close == [101.0, 5.0, 6.0, 7.0]
    assert store3.clear() is None
    assert len(store3) == 0 and repr(store3.timeframe) == "Hours(1)"


def test_push_takes_anything_in_any_order():
    store = tc.Ohlcv()
    later, earlier = bar_at(5, 1.0), bar_at(1, 2.0)
    store.push_many([later, earlier, later, tc.OhlcvBar()])
    assert len(store) == 4 and store.close[:3] == [1.0, 2.0, 1.0]


def test_failed_push_many_changes_nothing(store3):
    with pytest.raises(TypeError):
        store3.push_many([tc.OhlcvBar(), tc.OhlcvBar(), "bar"])
    assert len(store3) == 3
