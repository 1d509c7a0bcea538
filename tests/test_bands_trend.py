"""Bands, channels and trend indicators: worked examples bit for bit, warm-up, and agreement with
TA-Lib (or TA-Lib compositions of the same formula) on a random walk."""
import math

import numpy as np
import pytest
import talib

import tarvo_core as tc
from conftest import assert_length_refused, bits, ohlc_bars, run_next
from talib_ref import WARM_UP, Walk, agree, shift
from tarvo import _lib

NAN = float("nan")

BB = _lib.Incr_fn_bollinger_bands_8fee12
BB_WIDTH = _lib.Incr_fn_bollinger_bands_width_a8a884
BB_PCT_B = _lib.Incr_fn_bollinger_bands_pct_b_7fc710
DONCHIAN = _lib.Incr_fn_donchian_channel_ae33a7
SUPERTREND = _lib.Incr_fn_supertrend_db8b53
CHANDE_KROLL = _lib.Incr_fn_chande_kroll_stop_2a596c
AROON = _lib.Incr_fn_aroon_bac3ef
VORTEX = _lib.Incr_fn_vortex_indicator_8172a1
CHOP = _lib.Incr_fn_choppiness_index_71f4f3


def hlc(*rows):
    """Bars from (high, low, close) rows; open and volume play no part here."""
    return ohlc_bars([(c, h, l, c, 1.0) for h, l, c in rows])


FLAT = hlc(*[(6.0, 4.0, 5.0)] * 22)
TWO = hlc((1.0, 1.0, 1.0), (1.0, 1.0, 1.0))


@pytest.mark.parametrize(
    "cls, ohlcv, args, src, expected",
    [
        (BB, TWO, (2, 2.0), [1.0, 3.0], [(NAN, NAN), (4.0, 0.0)]),
        (BB_WIDTH, TWO, (2, 2.0), [1.0, 3.0], [NAN, 200.0]),
        (BB_PCT_B, TWO, (2, 2.0), [1.0, 3.0], [NAN, 0.75]),
        # a constant source: the bands close on it, %B is 0 / 0 and the width 0
        (BB, FLAT, (), [5.0] * 22, [(NAN, NAN)] * 19 + [(5.0, 5.0)] * 3),
        (BB_WIDTH, FLAT, (), [5.0] * 22, [NAN] * 19 + [0.0] * 3),
        (BB_PCT_B, FLAT, (), [5.0] * 22, [NAN] * 22),
        # the source is ignored: highs and lows alone make the channel
        (DONCHIAN, hlc((5.0, 3.0, 4.0), (7.0, 4.0, 5.0)), (2,), [1.0, 2.0], [(NAN, NAN, NAN), (7.0, 3.0, 5.0)]),
        (DONCHIAN, hlc((5.0, 3.0, 4.0), (7.0, 4.0, 5.0)), (2,), [NAN, 1e9], [(NAN, NAN, NAN), (7.0, 3.0, 5.0)]),
        # highest high one bar back, lowest low two bars back in the three-bar window
        (AROON, hlc((1.0, 0.0, 0.5), (3.0, 2.0, 2.5), (2.0, 1.0, 1.5)), (2,), None,
         [(NAN, NAN), (NAN, NAN), (50.0, 0.0)]),
        # a na high is its own highest (offset 0): up is 100
        (AROON, hlc((1.0, 0.0, 0.5), (3.0, 2.0, 2.5), (NAN, 1.0, 1.5)), (2,), None,
         [(NAN, NAN), (NAN, NAN), (100.0, 0.0)]),
        # summed true ranges of length × the window's range give 100, of the range itself 0
        (CHOP, hlc((2.0, 0.0, 1.0), (2.0, 0.0, 1.0)), (2,), None, [NAN, 100.0]),
        (CHOP, hlc((1.0, 0.0, 1.0), (2.0, 1.0, 2.0)), (2,), None, [NAN, 0.0]),
        # no atr period: (0.0, 1) on the first bar (both bands start from 0), then na bands
        (SUPERTREND, hlc(*[(11.0 + i, 9.0 + i, 10.0 + i) for i in range(4)]), (3.0,), [10.0, 11.0, 12.0, 13.0],
         [(0.0, 1), (NAN, 1), (NAN, 1), (NAN, 1)]),
        # factor 1 and period 1 (atr = true range 2, 2, 5, 8); worked by hand: the upper band
        # starts at 0 and takes 13 once the previous close is above it; bar 2 closes above the
        # carried upper band 13 and flips to the lower band 10; bar 3 closes below the carried
        # lower band 10 and flips back to its upper band 16
        (SUPERTREND, hlc((11.0, 9.0, 10.0), (12.0, 10.0, 11.0), (16.0, 14.0, 15.0), (13.0, 7.0, 8.0)), (1.0, 1),
         [10.0, 11.0, 15.0, 8.0], [(0.0, 1), (13.0, 1), (10.0, -1), (16.0, 1)]),
    ],
)
def test_worked_examples(cls, ohlcv, args, src, expected):
    inputs = src if src is not None else [()] * len(ohlcv)
    assert bits(run_next(cls, inputs, *args, ohlcv=ohlcv)) == bits(expected)


def test_supertrend_direction_is_an_int():
    results = run_next(SUPERTREND, [1.0, 1.0], 1.0, 1, ohlcv=TWO) + SUPERTREND(tc.Ctx(TWO)).collect([1.0], 1.0, 1)
    assert [type(direction) for _, direction in results] == [int] * 4


def test_aroon_counts_equal_highs_from_the_older_bar_where_talib_takes_the_newer():
    highs, lows = [1.0, 3.0, 3.0, 2.0], [0.0, 0.5, 0.5, 0.5]
    ours = run_next(AROON, [()] * 4, 2, ohlcv=hlc(*[(h, l, h) for h, l in zip(highs, lows)]))
    assert bits(ours[2:]) == bits([(50.0, 0.0), (0.0, 0.0)])
    down, up = talib.AROON(np.array(highs), np.array(lows), 2)
    assert list(up[2:]) == [100.0, 50.0]


@pytest.fixture(scope="module")
def walk():
    return Walk()


def collect(cls, walk, *args, src=None):
    return cls(tc.Ctx(walk.ohlcv)).collect(*((list(src),) if src is not None else ()), *args)


def column(k, values):
    return [v[k] for v in values]


def ref_supertrend(w, factor, period):
    """Supertrend written out from its description, on TA-Lib's ATR."""
    atr = talib.ATR(w.high, w.low, w.close, period)
    out = []
    prev_upper = prev_lower = prev_st = NAN
    for i in range(len(w.close)):
        upper, lower = w.close[i] + factor * atr[i], w.close[i] - factor * atr[i]
        pl = 0.0 if math.isnan(prev_lower) else prev_lower
        pu = 0.0 if math.isnan(prev_upper) else prev_upper
        prev_close = w.close[i - 1] if i else NAN
        lower = lower if lower > pl or prev_close < pl else pl
        upper = upper if upper < pu or prev_close > pu else pu
        if i == 0 or math.isnan(atr[i - 1]):
            direction = 1
        elif prev_st == pu:
            direction = -1 if w.close[i] > upper else 1
        else:
            direction = 1 if w.close[i] < lower else -1
        prev_st = lower if direction == -1 else upper
        prev_upper, prev_lower = upper, lower
        out.append((prev_st, direction))
    return out


def ref_bollinger(w, n, k):
    upper, middle, lower = talib.BBANDS(w.close, n, k, k, 0)
    return upper, middle, lower


def ref_chop(w, n):
    tr = talib.TRANGE(w.high, w.low, w.close)
    return 100 * np.log10(talib.SUM(tr, n) / (talib.MAX(w.high, n) - talib.MIN(w.low, n))) / np.log10(n)


def ref_vortex(w, n, k):
    move = np.abs(w.high - shift(w.low)) if k == 0 else np.abs(w.low - shift(w.high))
    return talib.SUM(move, n) / talib.SUM(talib.TRANGE(w.high, w.low, w.close), n)


def ref_chande_kroll(w, k):
    atr = talib.ATR(w.high, w.low, w.close, 10)
    if k == 0:
        return talib.MAX(talib.MAX(w.high, 10) - 1.0 * atr, 9)
    return talib.MIN(talib.MIN(w.low, 10) + 1.0 * atr, 9)


# name, our values, reference; every row uses the defaults unless it says otherwise. TA-Lib's
# ATR and TRANGE start one bar later (they have no range for the first bar, here high - low), and
# its ATR seeds from there; after the warm-up the seeds have decayed away.
TALIB_CASES = [
    # BBANDS with the simple average and population deviation is the same band
    ("bollinger upper", lambda w: column(0, collect(BB, w, src=w.close)), lambda w: ref_bollinger(w, 20, 2.0)[0]),
    ("bollinger lower", lambda w: column(1, collect(BB, w, src=w.close)), lambda w: ref_bollinger(w, 20, 2.0)[2]),
    ("bollinger width", lambda w: collect(BB_WIDTH, w, src=w.close),
     lambda w: (lambda u, m, l: 100 * ((u - l) / m))(*ref_bollinger(w, 20, 2.0))),
    ("bollinger %b", lambda w: collect(BB_PCT_B, w, src=w.close),
     lambda w: (lambda u, m, l: (w.close - l) / (u - l))(*ref_bollinger(w, 20, 2.0))),
    ("donchian upper", lambda w: column(0, collect(DONCHIAN, w)), lambda w: talib.MAX(w.high, 20)),
    ("donchian lower", lambda w: column(1, collect(DONCHIAN, w)), lambda w: talib.MIN(w.low, 20)),
    ("donchian middle", lambda w: column(2, collect(DONCHIAN, w)),
     lambda w: (talib.MAX(w.high, 20) + talib.MIN(w.low, 20)) * 0.5),
    ("supertrend", lambda w: column(0, collect(SUPERTREND, w, 3.0, 10, src=w.close)),
     lambda w: column(0, ref_supertrend(w, 3.0, 10))),
    ("supertrend direction", lambda w: column(1, collect(SUPERTREND, w, 3.0, 10, src=w.close)),
     lambda w: column(1, ref_supertrend(w, 3.0, 10))),
    ("chande kroll high stop", lambda w: column(0, collect(CHANDE_KROLL, w)), lambda w: ref_chande_kroll(w, 0)),
    ("chande kroll low stop", lambda w: column(1, collect(CHANDE_KROLL, w)), lambda w: ref_chande_kroll(w, 1)),
    # AROON takes the newer of equal extremes (see the tie test); the walk's highs never tie
    ("aroon up", lambda w: column(0, collect(AROON, w)), lambda w: talib.AROON(w.high, w.low, 14)[1]),
    ("aroon down", lambda w: column(1, collect(AROON, w)), lambda w: talib.AROON(w.high, w.low, 14)[0]),
    ("vortex plus", lambda w: column(0, collect(VORTEX, w)), lambda w: ref_vortex(w, 14, 0)),
    ("vortex minus", lambda w: column(1, collect(VORTEX, w)), lambda w: ref_vortex(w, 14, 1)),
    ("choppiness", lambda w: collect(CHOP, w), lambda w: ref_chop(w, 14)),
]


@pytest.mark.parametrize("name, ours, ref", TALIB_CASES, ids=[c[0] for c in TALIB_CASES])
def test_agrees_with_talib(walk, name, ours, ref):
    agree(ours(walk), ref(walk), WARM_UP)


def test_supertrend_flips_both_ways_on_the_walk(walk):
    directions = column(1, collect(SUPERTREND, walk, 3.0, 10, src=walk.close))
    flips = sum(a != b for a, b in zip(directions, directions[1:]))
    assert set(directions) == {1, -1} and flips > 10


# class, default arguments, first bar with a value (every tuple element at once)
FIRST_VALUES = [
    (BB, (20, 2.0), 19),
    (BB_WIDTH, (20, 2.0), 19),
    (BB_PCT_B, (20, 2.0), 19),
    (DONCHIAN, (20,), 19),
    (CHANDE_KROLL, (10, 1.0, 9), 9),
    (AROON, (14,), 14),
    (VORTEX, (14,), 14),  # the movements need a previous bar; the true-range sum has a value at 13
    (CHOP, (14,), 13),
]


@pytest.mark.parametrize("cls, default_args, first", FIRST_VALUES, ids=lambda c: getattr(c, "__name__", None))
def test_defaults_and_first_value(walk, cls, default_args, first):
    takes_src = cls in (BB, BB_WIDTH, BB_PCT_B, DONCHIAN)
    src = walk.close if takes_src else None
    omitted = collect(cls, walk, src=src)
    na = [all(math.isnan(x) for x in (v if isinstance(v, tuple) else (v,))) for v in omitted[:40]]
    some_na = [any(math.isnan(x) for x in (v if isinstance(v, tuple) else (v,))) for v in omitted[:40]]
    assert na == some_na == [i < first for i in range(40)]
    assert bits(collect(cls, walk, *default_args, src=src)) == bits(omitted)


@pytest.mark.parametrize("cls, kwargs, name", [
    (BB, {"_31368_length": 0}, "_31368_length"),
    (BB_WIDTH, {"_31359_length": 0}, "_31359_length"),
    (BB_PCT_B, {"_31350_length": -1}, "_31350_length"),
    (DONCHIAN, {"_31413_length": 0}, "_31413_length"),
    (SUPERTREND, {"_31339_factor": 3.0, "_31340_atr_period": 0}, "_31340_atr_period"),
    (CHANDE_KROLL, {"_31380_atr_length": 10, "_31382_stop_length": 0}, "_31382_stop_length"),
    (AROON, {"_31336_length": 0}, "_31336_length"),
    (VORTEX, {"_31470_length": 0}, "_31470_length"),
    (CHOP, {"_31391_length": 0}, "_31391_length"),
])
def test_lengths_below_one_are_refused(cls, kwargs, name):
    assert_length_refused(cls, kwargs, name)
