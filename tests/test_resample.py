import datetime as dt
import math
import random

import pytest

import tarvo_core as tc
from conftest import utc, hour_bars

TF = tc.Timeframe
H = dt.timedelta(hours=1)
M = dt.timedelta(minutes=1)


def fields(bar):
    """A bar as a comparable tuple (NaN replaced by a marker, since NaN != NaN)."""
    vals = (bar.open, bar.high, bar.low, bar.close, bar.volume)
    return (bar.open_time, bar.close_time) + tuple("nan" if math.isnan(v) else v for v in vals)


def bar(t, close_t=None, o=1.0, h=2.0, l=0.5, c=1.5, v=1.0):
    return tc.OhlcvBar(t, close_t, o, h, l, c, v)


def expected_group(bars, open_time=None, close_time=None):
    """A group by hand: first open, extreme high/low, last close, summed volume."""
    return (
        bars[0].open_time if open_time is None else open_time,
        max(b.close_time for b in bars) if close_time is None else close_time,
        bars[0].open,
        max(b.high for b in bars),
        min(b.low for b in bars),
        bars[-1].close,
        sum(b.volume for b in bars),
    )


# --- modes and buckets --------------------------------------------------------------------------

@pytest.mark.parametrize("tf, align", [
    (TF.Ticks(3), False), (TF.Ranges(0), True), (TF.Minutes(15), False), (TF.Minutes(15), True),
    (TF.Months(3), True), (TF.Unknown(), True),
])
def test_empty_store_gives_empty_store_with_requested_timeframe(tf, align):
    out = tc.Ohlcv().resample(tf, align)
    assert len(out) == 0
    assert repr(out.timeframe) == repr(tf)


@pytest.mark.parametrize("tf, runs", [
    (TF.Ticks(3), [(0, 3), (3, 6), (6, 7)]),
    (TF.Ranges(3), [(0, 3), (3, 6), (6, 7)]),
    (TF.Ticks(1), [(i, i + 1) for i in range(7)]),
    (TF.Ticks(0), [(i, i + 1) for i in range(7)]),
    (TF.Ticks(100), [(0, 7)]),
])
@pytest.mark.parametrize("align", [False, True])
def test_count_mode_cuts_runs_in_stored_order(tf, runs, align):
    src = hour_bars(7, closes=[5.0, 3.0, 9.0, 1.0, 4.0, 8.0, 2.0])
    src[2].high = float("nan")  # a NaN high loses to the numbers of its run
    src[4].open_time = None  # times are not needed in this mode
    out = tc.Ohlcv.from_bars(src).resample(tf, align)
    got = [fields(b) for b in out.bars]
    exp = []
    for a, b in runs:
        run = src[a:b]
        highs = [x.high for x in run if not math.isnan(x.high)]
        # the open side comes from the earliest open time, an absent one counting as earliest
        first = next((x for x in run if x.open_time is None), run[0])
        exp.append((first.open_time, run[-1].close_time, first.open,
                    max(highs) if highs else "nan", min(x.low for x in run), run[-1].close,
                    sum(x.volume for x in run)))
    assert got == exp


NAN = float("nan")
T = utc(2024, 1, 1, 10)


@pytest.mark.parametrize("a, b, exp", [
    # ties on either side keep the group's own values
    (bar(T, T + H, o=1, c=2), bar(T, T + H, o=3, c=4), (T, T + H, 1.0, 2.0, 0.5, 2.0, 2.0)),
    # an absent open time wins the open side, an absent close time loses the close side
    (bar(T, T + H, o=1, c=2), bar(None, None, o=3, c=4), (None, T + H, 3.0, 2.0, 0.5, 2.0, 2.0)),
    (bar(T, None, o=1, c=2), bar(T + H, T, o=3, c=4), (T, T, 1.0, 2.0, 0.5, 4.0, 2.0)),
    # a NaN extreme loses to a number; a NaN volume makes the sum NaN
    (bar(T, T + H, h=NAN, l=NAN), bar(T, T + H, h=3, l=0.25, v=NAN), (T, T + H, 1.0, 3.0, 0.25, 1.5, "nan")),
    (bar(T, T + H, h=-0.0, l=0.0), bar(T, T + H, h=0.0, l=-0.0), (T, T + H, 1.0, -0.0, 0.0, 1.5, 2.0)),
])
def test_fold_rule_of_a_group(a, b, exp):
    (g,) = tc.Ohlcv.from_bars([a, b]).resample(TF.Ticks(2), False).bars
    assert fields(g) == exp
    assert math.copysign(1, g.high) == math.copysign(1, exp[3])  # equal zeros keep the group's sign


TIMES_15 = [utc(2024, 3, 5, 10, m) for m in (7, 14, 15, 29, 30)]


@pytest.mark.parametrize("align, groups", [
    (True, [(utc(2024, 3, 5, 10, 0), 0, 2), (utc(2024, 3, 5, 10, 15), 2, 4), (utc(2024, 3, 5, 10, 30), 4, 5)]),
    (False, [(utc(2024, 3, 5, 10, 7), 0, 3), (utc(2024, 3, 5, 10, 29), 3, 5)]),
])
def test_quarter_hours_calendar_and_fixed_window(align, groups):
    src = [bar(t, t + M, o=float(i), h=10.0 + i, l=-float(i), c=100.0 + i, v=2.0 ** i) for i, t in enumerate(TIMES_15)]
    out = tc.Ohlcv.from_bars(src).resample(TF.Minutes(15), align)
    assert [fields(b) for b in out.bars] == [expected_group(src[a:b], open_time=t) for t, a, b in groups]
    assert str(out.timeframe) == "15m"


# Calendar buckets: (timeframe, bar open time, group open time, group close time or None = the bar's own).
CALENDAR = [
    # hours are counted from midnight: the last five-hour bucket of a day is four hours long
    (TF.Hours(5), utc(2024, 1, 1, 23, 30), utc(2024, 1, 1, 20), utc(2024, 1, 2, 1)),
    (TF.Hours(5), utc(2024, 1, 2, 4, 59), utc(2024, 1, 2, 0), utc(2024, 1, 2, 5)),
    (TF.Hours(1), utc(2024, 1, 2, 4, 59, 59, 999999), utc(2024, 1, 2, 4), utc(2024, 1, 2, 5)),
    (TF.Hours(48), utc(2024, 1, 2, 13), utc(2024, 1, 2), utc(2024, 1, 4)),
    (TF.Days(1), utc(2024, 2, 29, 17, 45), utc(2024, 2, 29), utc(2024, 3, 1)),
    (TF.Days(2), utc(1969, 12, 31, 12), utc(1969, 12, 30), utc(1970, 1, 1)),
    (TF.Days(2), utc(1970, 1, 1, 12), utc(1970, 1, 1), utc(1970, 1, 3)),
    (TF.Days(3), utc(1970, 1, 3, 1), utc(1970, 1, 1), utc(1970, 1, 4)),
    (TF.Weeks(1), utc(2024, 1, 7, 23), utc(2024, 1, 1), None),   # Sunday
    (TF.Weeks(1), utc(2024, 1, 8, 0), utc(2024, 1, 8), None),    # Monday
    (TF.Weeks(1), utc(1970, 1, 1), utc(1969, 12, 29), None),
    (TF.Weeks(2), utc(1970, 1, 5), utc(1970, 1, 5), None),
    (TF.Weeks(2), utc(1970, 1, 4), utc(1969, 12, 22), None),
    (TF.Weeks(2), utc(1970, 1, 18), utc(1970, 1, 5), None),
    (TF.Weeks(2), utc(1970, 1, 19), utc(1970, 1, 19), None),
    (TF.Months(3), utc(2024, 5, 20, 8), utc(2024, 4, 1), None),
    (TF.Months(3), utc(1969, 12, 31), utc(1969, 10, 1), None),
    (TF.Months(5), utc(1969, 1, 15), utc(1968, 10, 1), None),   # month -12 lies in block -15..-11
    (TF.Months(1), utc(2024, 2, 29, 23), utc(2024, 2, 1), None),
    (TF.Years(1), utc(2024, 7, 1), utc(2024, 1, 1), None),
    (TF.Years(4), utc(2024, 7, 1), utc(2022, 1, 1), None),
    (TF.Years(4), utc(1969, 7, 1), utc(1966, 1, 1), None),
    # minutes from the full hour, seconds from the full minute, fractions dropped
    (TF.Minutes(7), utc(2024, 1, 1, 10, 59, 30), utc(2024, 1, 1, 10, 56), None),
    (TF.Minutes(90), utc(2024, 1, 1, 10, 59), utc(2024, 1, 1, 10), None),
    (TF.Seconds(10), utc(2024, 1, 1, 10, 0, 59, 500000), utc(2024, 1, 1, 10, 0, 50), None),
    (TF.Seconds(10), utc(1969, 12, 31, 23, 59, 3, 1), utc(1969, 12, 31, 23, 59, 0), None),
    # Unknown: the bucket is the bar's own open time
    (TF.Unknown(), utc(2024, 1, 1, 10, 0, 0, 7), utc(2024, 1, 1, 10, 0, 0, 7), None),
]


@pytest.mark.parametrize("tf, t, start, close", CALENDAR, ids=lambda v: str(v) if isinstance(v, TF) else None)
def test_calendar_bucket_of_a_bar(tf, t, start, close):
    b = bar(t, t + dt.timedelta(seconds=1))
    (g,) = tc.Ohlcv.from_bars([b]).resample(tf, True).bars
    assert g.open_time == start
    assert g.close_time == (close if close is not None else t + dt.timedelta(seconds=1))
    assert fields(g)[2:] == fields(b)[2:]


@pytest.mark.parametrize("tf, times, starts", [
    (TF.Weeks(1), [utc(2024, 1, 7), utc(2024, 1, 8)], [utc(2024, 1, 1), utc(2024, 1, 8)]),
    (TF.Days(2), [utc(1969, 12, 31), utc(1970, 1, 1)], [utc(1969, 12, 30), utc(1970, 1, 1)]),
    (TF.Days(2), [utc(1969, 12, 30), utc(1969, 12, 31)], [utc(1969, 12, 30)]),
    (TF.Months(3), [utc(2024, 4, 1), utc(2024, 6, 30), utc(2024, 7, 1)], [utc(2024, 4, 1), utc(2024, 7, 1)]),
    # only consecutive bars group: out-of-order bars give two groups with one start
    (TF.Hours(1), [utc(2024, 1, 1, 10), utc(2024, 1, 1, 11), utc(2024, 1, 1, 10, 30)],
     [utc(2024, 1, 1, 10), utc(2024, 1, 1, 11), utc(2024, 1, 1, 10)]),
    (TF.Unknown(), [utc(2024, 1, 1), utc(2024, 1, 1), utc(2024, 1, 2)], [utc(2024, 1, 1), utc(2024, 1, 2)]),
])
def test_calendar_grouping_of_neighbours(tf, times, starts):
    out = tc.Ohlcv.from_bars([bar(t, t + M) for t in times]).resample(tf, True)
    assert out.open_time == starts


def test_calendar_day_closes_at_next_midnight_whatever_the_bars_say():
    src = [bar(utc(2024, 1, 1, 9), utc(2024, 1, 1, 9, 5)), bar(utc(2024, 1, 1, 15), None),
           bar(utc(2024, 1, 2, 3), utc(2024, 1, 9))]
    out = tc.Ohlcv.from_bars(src).resample(TF.Days(1), True)
    assert out.open_time == [utc(2024, 1, 1), utc(2024, 1, 2)]
    assert out.close_time == [utc(2024, 1, 2), utc(2024, 1, 3)]


def test_calendar_group_opens_with_first_stored_bar_but_fixed_window_with_earliest():
    # Within one half-hour bucket the later-stored bar opens earlier.
    src = [bar(utc(2024, 1, 1, 10, 20), utc(2024, 1, 1, 10, 21), o=1.0),
           bar(utc(2024, 1, 1, 10, 5), utc(2024, 1, 1, 10, 6), o=2.0)]
    (cal,) = tc.Ohlcv.from_bars(src).resample(TF.Minutes(30), True).bars
    assert (cal.open_time, cal.open, cal.close_time) == (utc(2024, 1, 1, 10), 1.0, utc(2024, 1, 1, 10, 21))
    (fixed,) = tc.Ohlcv.from_bars(src).resample(TF.Minutes(30), False).bars
    assert (fixed.open_time, fixed.open) == (utc(2024, 1, 1, 10, 5), 2.0)


@pytest.mark.parametrize("tf, times, sizes", [
    # a new window starts at the first bar at or after anchor + length
    (TF.Hours(1), [utc(2024, 1, 1, 10, 30), utc(2024, 1, 1, 11, 29), utc(2024, 1, 1, 11, 30)], [2, 1]),
    (TF.Months(1), [utc(2024, 1, 1), utc(2024, 1, 30, 23), utc(2024, 1, 31)], [2, 1]),     # 30 days
    (TF.Years(1), [utc(2023, 1, 1), utc(2023, 12, 31, 23), utc(2024, 1, 1)], [2, 1]),      # 365 days
    # count 0: a bar joins only when it opens before the anchor
    (TF.Minutes(0), [utc(2024, 1, 1, 10), utc(2024, 1, 1, 9), utc(2024, 1, 1, 10)], [2, 1]),
    (TF.Weeks(1), [utc(2024, 1, 1), utc(2024, 1, 7, 23), utc(2024, 1, 8), utc(2023, 6, 1)], [2, 2]),
])
def test_fixed_window_is_anchored_at_the_data(tf, times, sizes):
    src = [bar(t, t + M) for t in times]
    out = tc.Ohlcv.from_bars(src).resample(tf, False)
    assert [b.volume for b in out.bars] == [float(s) for s in sizes]


def _reference_bucket(t, unit, n):
    """Plain-Python bucket start, written from the calendar rules with datetime arithmetic."""
    if unit == "Hours":
        return t.replace(hour=t.hour - t.hour % n, minute=0, second=0, microsecond=0)
    if unit == "Minutes":
        return t.replace(minute=t.minute - t.minute % n, second=0, microsecond=0)
    day = t.replace(hour=0, minute=0, second=0, microsecond=0)
    if unit == "Days":
        d = (day - utc(1970, 1, 1)).days
        return day - dt.timedelta(days=d % n)
    if unit == "Weeks":
        monday = day - dt.timedelta(days=day.weekday())
        w = (monday - utc(1970, 1, 5)).days // 7
        return monday - dt.timedelta(weeks=w % n)
    k = (t.year - 1970) * 12 + t.month - 1
    k -= k % n
    return utc(1970 + k // 12, k % 12 + 1, 1)


@pytest.mark.parametrize("unit, n", [("Hours", 5), ("Minutes", 13), ("Days", 3), ("Weeks", 3), ("Months", 5)])
def test_calendar_matches_a_plain_python_fold(unit, n):
    rng = random.Random(7)
    t = utc(1969, 6, 1)
    src = []
    for _ in range(400):
        t += dt.timedelta(minutes=rng.choice([1, 7, 50, 600, 3000, 20000]))
        c = rng.uniform(50, 150)
        src.append(bar(t, t + M, c, c + rng.random(), c - rng.random(), c + 0.25, rng.random()))
    exp = []
    for b in src:
        start = _reference_bucket(b.open_time, unit, n)
        if exp and exp[-1][0] == start:
            exp[-1][1].append(b)
        else:
            exp.append((start, [b]))
    nominal = {"Hours": dt.timedelta(hours=n), "Days": dt.timedelta(days=n)}.get(unit)
    out = tc.Ohlcv.from_bars(src).resample(getattr(TF, unit)(n), True)
    assert [fields(g) for g in out.bars] == [
        expected_group(bs, open_time=s, close_time=s + nominal if nominal else None) for s, bs in exp]


def test_result_is_independent_and_source_unchanged(store5):
    before = [fields(b) for b in store5.bars]
    out = store5.resample(TF.Hours(2), True)
    out.push(store5[0])
    store5.push(store5[0])
    assert len(out) == 4 and len(store5) == 6
    assert [fields(b) for b in store5.bars][:5] == before


# --- failures -----------------------------------------------------------------------------------

@pytest.mark.parametrize("tf, align, exc, msg", [
    (TF.Unknown(), False, ValueError, "Unknown timeframe"),
    (TF.Hours(0), True, ValueError, "count of at least 1"),
    (TF.Years(1_000_000), False, OverflowError, "date-time range"),
    (TF.Seconds(2**64 - 1), False, OverflowError, "date-time range"),
    (TF.Days(10**15), True, OverflowError, "date-time range"),    # close time = open + n days
    (TF.Hours(2**64 - 1), True, OverflowError, "date-time range"),
    (TF.Years(10**6), True, OverflowError, "date-time range"),    # 1969 falls back a million years
    (TF.Weeks(2**64 - 1), True, OverflowError, "date-time range"),
])
def test_refusals_build_nothing_and_keep_the_store(tf, align, exc, msg):
    src = tc.Ohlcv.from_bars([bar(utc(1969, 7, 1), utc(1969, 7, 2)), bar(utc(2024, 1, 1), utc(2024, 1, 2))])
    with pytest.raises(exc, match=msg):
        src.resample(tf, align)
    assert src.open_time == [utc(1969, 7, 1), utc(2024, 1, 1)]


@pytest.mark.parametrize("tf, align", [(TF.Hours(1), False), (TF.Hours(1), True), (TF.Unknown(), True)])
def test_bar_without_open_time_is_refused_where_times_matter(tf, align):
    src = tc.Ohlcv.from_bars([bar(utc(2024, 1, 1), None), bar(None, utc(2024, 1, 2))])
    with pytest.raises(ValueError, match="^Bar must have an open time$"):
        src.resample(tf, align)


@pytest.mark.parametrize("kwargs, name", [
    (dict(timeframe="1h", align_utc=True), "timeframe"),
    (dict(timeframe=None, align_utc=True), "timeframe"),
    (dict(timeframe=TF.Hours(1), align_utc=1), "align_utc"),
])
def test_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        tc.Ohlcv().resample(**kwargs)


# --- sanity check -------------------------------------------------------------------------------

T0, T1, T2 = utc(2024, 1, 1, 10), utc(2024, 1, 1, 10, 59), utc(2024, 1, 1, 11)
S = lambda t: f"Some({t.strftime('%Y-%m-%dT%H:%M:%S')}Z)"


@pytest.mark.parametrize("bars, problems", [
    ([], ["ohlcv is empty", "ohlcv volume is all NaN"]),
    ([bar(T0, T1)], []),
    ([tc.OhlcvBar()], ["ohlcv volume is all NaN",
                       "bar[0 | None | None]: close_time <= open_time, open is NaN, high is NaN, low is NaN, close is NaN"]),
    ([bar(T0, T1), bar(T0, T1)],
     [f"bar[1 | {S(T0)} | {S(T1)}]: open_time < prev_bar.close_time, close_time <= prev_bar.close_time, "
      "open_time <= prev_bar.open_time"]),
    # volume NaN is a bar problem only when some bar has a volume
    ([bar(T0, T1), bar(T2, None, v=float("nan"))],
     [f"bar[1 | {S(T2)} | None]: close_time <= open_time, close_time <= prev_bar.close_time, volume is NaN"]),
    ([bar(T0, T1, v=float("nan")), bar(T2, T2 + H, c=float("nan"), v=float("nan"))],
     ["ohlcv volume is all NaN", f"bar[1 | {S(T2)} | {S(T2 + H)}]: close is NaN"]),
    # absent open time orders before the previous bar's times; fractions print as in bar text
    ([bar(T0, T1), bar(None, T2 + dt.timedelta(microseconds=1500))],
     ["bar[1 | None | Some(2024-01-01T11:00:00.001500Z)]: open_time < prev_bar.close_time, "
      "open_time <= prev_bar.open_time"]),
    ([bar(T1, T0), bar(T2, T2 + H), bar(T2 + H, T2 + 2 * H, h=float("nan"), l=float("nan"))],
     [f"bar[0 | {S(T1)} | {S(T0)}]: close_time <= open_time",
      f"bar[2 | {S(T2 + H)} | {S(T2 + 2 * H)}]: high is NaN, low is NaN"]),
])
def test_sanity_check_lines(bars, problems):
    ok, got = tc.Ohlcv.from_bars(bars).sanity_check()
    assert got == problems
    assert ok is (problems == [])
