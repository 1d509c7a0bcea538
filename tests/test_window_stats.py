"""Window extremes, deviations, changes, bars-since, the cross tests and the true range: worked
examples bit for bit, the required stdev length, and plain-Python evaluations on data with na."""
import math
import random

import pytest

import tarvo_core as tc
from conftest import assert_length_refused, bits, hour_bars, ohlc_bars, run_next
from reference import back, na_max, ref_ema, ref_sma, ref_stdev
from tarvo import _lib

NAN = float("nan")

HIGHEST = _lib.Incr_fn_highest_767240
LOWEST = _lib.Incr_fn_lowest_fb2e79
HIGHESTBARS = _lib.Incr_fn_highestbars_056f39
LOWESTBARS = _lib.Incr_fn_lowestbars_34667a
DEV = _lib.Incr_fn_dev_a813c4
STDEV = _lib.Incr_fn_stdev_8dc29c
CHANGE = _lib.Incr_fn_change_0cddd1
ROC = _lib.Incr_fn_roc_969840
MOMENTUM = _lib.Incr_fn_momentum_7f20e6
BARSSINCE = _lib.Incr_fn_barssince_5cf752
CROSS = _lib.Incr_fn_cross_0a6985
CROSSOVER = _lib.Incr_fn_crossover_84e913
CROSSUNDER = _lib.Incr_fn_crossunder_d9bc47
TR = _lib.Incr_fn_tr_1a98cf
ATR = _lib.Incr_fn_atr_59d517


# --- worked examples -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, args, inputs, expected",
    [
        # The two 7s tie: the older one, one bar back, wins.
        (HIGHESTBARS, (3,), [5, 7, 7], [None, None, -1]),
        (HIGHEST, (3,), [5, 7, 7], [NAN, NAN, 7.0]),
        (LOWESTBARS, (3,), [3, 1, 1], [None, None, -1]),
        # A na current value keeps offset 0, so the value is na.
        (HIGHESTBARS, (3,), [1, 2, NAN], [None, None, 0]),
        (HIGHEST, (3,), [1, 2, NAN], [NAN, NAN, NAN]),
        # A na inside the window is skipped.
        (LOWEST, (3,), [1, NAN, 2], [NAN, NAN, 1.0]),
        (LOWESTBARS, (2,), [3, 1], [None, 0]),
        (HIGHESTBARS, (1,), [3, 1, 2], [0, 0, 0]),
        (DEV, (2,), [1, 3], [NAN, 1.0]),
        (STDEV, (2,), [1, 3], [NAN, 1.0]),
        (STDEV, (2, False), [1, 3], [NAN, math.sqrt(2.0)]),
        # Deviations of at most 1e-10 count as 0.
        (STDEV, (2,), [1.0, 1.0 + 1e-10], [NAN, 0.0]),
        (CHANGE, (), [1, 4], [NAN, 3.0]),
        (ROC, (1,), [2, 3], [NAN, 50.0]),
        (ROC, (1,), [0, 3, 0, 0], [NAN, math.inf, -100.0, NAN]),
        (MOMENTUM, (2,), [1, 2, 4, NAN], [NAN, NAN, 3.0, NAN]),
        # na until the condition has been true once; a na condition is not true.
        (BARSSINCE, (), [False, True, False, None, True], [None, 0, 1, 2, 0]),
        (BARSSINCE, (), [False, None], [None, None]),
        # No previous values on the first step: every previous comparison is false.
        (CROSSOVER, (), [(1, 2), (3, 2)], [False, True]),
        (CROSS, (), [(1, 2), (3, 2)], [False, True]),
        # Leaving a touch: crossover counts it (a[1] <= b[1]), cross does not (strict).
        (CROSSOVER, (), [(2, 2), (3, 2)], [False, True]),
        (CROSS, (), [(2, 2), (3, 2)], [False, False]),
        (CROSSUNDER, (), [(2, 2), (1, 2)], [False, True]),
        (CROSS, (), [(3, 2), (1, 2)], [False, True]),
        (CROSS, (), [(2, 2), (1, 2)], [False, False]),
        # A na current value is na; a na previous value makes the test false.
        (CROSSOVER, (), [(1, 2), (NAN, 2), (3, 2)], [False, None, False]),
        (CROSS, (), [(1, NAN), (3, 2)], [None, False]),
    ],
)
def test_worked_examples(cls, args, inputs, expected):
    assert bits(run_next(cls, inputs, *args)) == bits(expected)


def test_highest_and_lowest_defaults_warm_up_over_14_steps():
    inputs = [float(i % 5) for i in range(20)]
    for cls in (HIGHEST, LOWEST, HIGHESTBARS, LOWESTBARS, DEV):
        out = run_next(cls, inputs)
        assert [v is None or (isinstance(v, float) and math.isnan(v)) for v in out] == [i < 13 for i in range(20)]
    assert [math.isnan(v) for v in run_next(MOMENTUM, inputs)] == [i < 10 for i in range(20)]
    assert [math.isnan(v) for v in run_next(ROC, [1.0 + i for i in range(20)])] == [i < 14 for i in range(20)]


# Bars as (open, high, low, close): the first range is 11 - 9 = 2; the second bar's true range
# is max(14 - 11, |14 - 10|, |11 - 10|) = 4; the third follows a bar without a close.
RANGE_BARS = [(10, 11, 9, 10), (12, 14, 11, 13), (12, 13, 10, NAN), (11, 12, 10.5, 11)]


@pytest.mark.parametrize(
    "cls, args, expected",
    [
        (TR, (), [2.0, 4.0, 3.0, 1.5]),
        (TR, (None,), [2.0, 4.0, 3.0, 1.5]),
        (TR, (True,), [2.0, 4.0, 3.0, 1.5]),
        # Without a usable previous bar the range is na unless handle_na accepts high - low.
        (TR, (False,), [NAN, 4.0, 3.0, NAN]),
        # The seed is the average of the first two ranges (2 + 4) / 2; then the rma steps.
        (ATR, (2,), [NAN, 3.0, 3.0 * 0.5 + 0.5 * 3.0, (3.0 * 0.5 + 0.5 * 3.0) * 0.5 + 0.5 * 1.5]),
    ],
)
def test_true_range_and_atr(cls, args, expected):
    assert bits(run_next(cls, [()] * len(RANGE_BARS), *args, ohlcv=ohlc_bars(RANGE_BARS))) == bits(expected)


# --- stdev: the length it needs and the rounding band ------------------------------------------


def test_stdev_without_a_length_is_refused_and_changes_nothing():
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)))
    stdev = STDEV(ctx)
    message = "argument '_31333_length': a length is required, got None"
    with pytest.raises(TypeError, match=message):
        stdev.next(1.0)
    with pytest.raises(TypeError, match=message):
        stdev.next(1.0, None)
    with pytest.raises(TypeError, match=message):
        stdev.collect([1.0, 2.0, 3.0])
    assert ctx.bar_index == 0 and not ctx.is_initialized
    # Nothing entered the history: the first real step is still the first.
    assert bits(stdev.collect([1.0, 3.0, 5.0], 2)) == bits([NAN, 1.0, 1.0])


def test_stdev_deviations_between_the_bands_enter_unchanged():
    # Deviations of 1e-5 lie in (1e-10, 1e-4]: they enter as they are, not as a constant.
    xs = [1.0, 1.00002]
    m = (0.0 + xs[0] + xs[1]) / 2
    d0, d1 = xs[1] + -m, xs[0] + -m
    assert run_next(STDEV, xs, 2)[1] == math.sqrt((0.0 + d0 * d0 + d1 * d1) / 2)
    assert abs(run_next(STDEV, xs, 2)[1] - 1e-5) < 1e-12


@pytest.mark.parametrize(
    "cls, kwargs, name",
    [
        (HIGHEST, {"_31291_length": 0}, "_31291_length"),
        (LOWESTBARS, {"_31288_length": -3}, "_31288_length"),
        (DEV, {"_31320_length": 0}, "_31320_length"),
        (STDEV, {"_31333_length": 0}, "_31333_length"),
        (ROC, {"_31273_length": 0}, "_31273_length"),
        (MOMENTUM, {"_31525_length": 0}, "_31525_length"),
        (ATR, {"_31324_length": 0}, "_31324_length"),
    ],
)
def test_lengths_below_one_are_refused(cls, kwargs, name):
    assert_length_refused(cls, kwargs, name)


# --- plain-Python evaluations on data with na ---------------------------------------------------


def extreme_offset(xs, i, n, better):
    if i + 1 < n:
        return None
    best, offset = xs[i], 0
    for j in range(1, n):
        v = back(xs, i, j)
        if not math.isnan(v) and not math.isnan(best) and better(v, best):
            best, offset = v, j
    return offset


def ref_extreme_bars(xs, n, better):
    return [None if (o := extreme_offset(xs, i, n, better)) is None else -o for i in range(len(xs))]


def ref_extreme(xs, n, better):
    return [NAN if (o := extreme_offset(xs, i, n, better)) is None else xs[i - o] for i in range(len(xs))]


def ref_dev(xs, n):
    out = []
    for i, m in enumerate(ref_sma(xs, n)):
        acc = 0.0
        for j in range(n):
            acc = acc + abs(back(xs, i, j) - m)
        out.append(acc / n)
    return out


def ref_true_range(highs, lows, closes, handle_na=True):
    out = []
    for i, (h, l) in enumerate(zip(highs, lows)):
        pc = back(closes, i, 1)
        if math.isnan(back(highs, i, 1)) or math.isnan(back(lows, i, 1)) or math.isnan(pc):
            out.append(h - l if handle_na else NAN)
        else:
            out.append(na_max(na_max(h - l, abs(h - pc)), abs(l - pc)))
    return out


def ref_roc(xs, n):
    out = []
    for i, x in enumerate(xs):
        base = back(xs, i, n)
        e = 100 * (x - base)
        out.append(NAN if math.isnan(e) or base == 0 else e / base)
    return out


N_BARS = 120


@pytest.fixture(scope="module")
def data():
    rng = random.Random(11)
    closes = [round(100 + rng.uniform(-5, 5), 1) for _ in range(N_BARS)]
    bars = hour_bars(N_BARS, closes=closes)
    for i, bar in enumerate(bars):
        bar.high = bar.close + round(rng.uniform(0, 2), 1)
        bar.low = bar.close - round(rng.uniform(0, 2), 1)
    for i in (7, 50, 51):
        bars[i].close = NAN
    for i in (20, 80):
        bars[i].high = NAN
    src = [NAN if i in (3, 30, 31, 32, 90) else c for i, c in enumerate(closes)]
    return tc.Ohlcv.from_bars(bars), src


def ge(a, b):
    return a >= b


def le(a, b):
    return a <= b


# class, arguments, reference over (store, src)
CASES = [
    (HIGHEST, (5,), lambda o, xs: ref_extreme(xs, 5, ge)),
    (LOWEST, (5,), lambda o, xs: ref_extreme(xs, 5, le)),
    (HIGHESTBARS, (6,), lambda o, xs: ref_extreme_bars(xs, 6, ge)),
    (LOWESTBARS, (6,), lambda o, xs: ref_extreme_bars(xs, 6, le)),
    (DEV, (4,), lambda o, xs: ref_dev(xs, 4)),
    (STDEV, (4,), lambda o, xs: ref_stdev(xs, 4)),
    (STDEV, (4, False), lambda o, xs: ref_stdev(xs, 4, False)),
    (CHANGE, (), lambda o, xs: [x - back(xs, i, 1) for i, x in enumerate(xs)]),
    (ROC, (3,), lambda o, xs: ref_roc(xs, 3)),
    (MOMENTUM, (3,), lambda o, xs: [x - back(xs, i, 3) for i, x in enumerate(xs)]),
    (TR, (), lambda o, xs: ref_true_range(o.high, o.low, o.close)),
    (TR, (False,), lambda o, xs: ref_true_range(o.high, o.low, o.close, False)),
    (ATR, (5,), lambda o, xs: ref_ema(ref_true_range(o.high, o.low, o.close), 5, 1 / 5)),
]


@pytest.mark.parametrize("cls, args, ref", CASES, ids=lambda c: getattr(c, "__name__", str(c)))
def test_formula_agreement_bit_for_bit(data, cls, args, ref):
    ohlcv, src = data
    inputs = [()] * N_BARS if cls in (TR, ATR) else src
    out = run_next(cls, inputs, *args, ohlcv=ohlcv)
    assert bits(out) == bits(ref(ohlcv, src))
