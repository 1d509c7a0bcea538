"""The momentum oscillators: worked examples bit for bit, result shapes, and plain-Python
evaluations of their formulas on a store and sources with na in them."""
import math
import random

import pytest

import tarvo_core as tc
from conftest import assert_length_refused, bits, hour_bars, ohlc_bars, run_next
from reference import back, div, na_max, na_min, ref_ema, ref_sma, ref_stdev, ref_swma, ref_window_sum
from tarvo import _lib

NAN = float("nan")

RSI = _lib.Incr_fn_rsi_9cbda3
STOCH_RSI = _lib.Incr_fn_stochastic_rsi_660b5b
CONNORS_RSI = _lib.Incr_fn_connors_rsi_38c0f3
RVI = _lib.Incr_fn_relative_volatility_index_cf7e8a
CCI = _lib.Incr_fn_cci_630142
WILLIAMS = _lib.Incr_fn_williams_pct_r_2bf449
ULTIMATE = _lib.Incr_fn_ultimate_oscillator_20c673
VIGOR = _lib.Incr_fn_relative_vigor_index_781d06
BOP = _lib.Incr_fn_balance_of_power_77053c
BULL_BEAR = _lib.Incr_fn_bull_bear_power_361f9a


def ref_rsi(xs, n):
    up = [na_max(x - back(xs, i, 1), 0.0) for i, x in enumerate(xs)]
    down = [na_max(back(xs, i, 1) - x, 0.0) for i, x in enumerate(xs)]
    return [100 - div(100, 1 + div(u, d)) for u, d in zip(ref_ema(up, n, 1 / n), ref_ema(down, n, 1 / n))]


# --- worked examples -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, args, inputs, expected",
    [
        # On the fourth bar both averages are 0.5.
        (RSI, (2,), [1, 2, 3, 2], [NAN, NAN, 100.0, 50.0]),
        (RSI, (3,), [1, 2, 3, 4, 5, 6], [NAN, NAN, NAN, 100.0, 100.0, 100.0]),
        (RSI, (3,), [5, 5, 5, 5, 5], [NAN] * 5),
        (CCI, (2,), [1, 3], [NAN, 1 / 0.015]),
        (CCI, (2,), [4, 4, 4], [NAN, NAN, NAN]),
    ],
)
def test_worked_examples(cls, args, inputs, expected):
    assert bits(run_next(cls, inputs, *args)) == bits(expected)


def test_rsi_first_value_with_the_default_length_is_at_bar_14():
    out = run_next(RSI, [100.0 + (i % 3) for i in range(30)])
    assert [math.isnan(v) for v in out] == [i < 14 for i in range(30)]


def test_stochastic_rsi_is_na_where_the_rsi_window_is_flat():
    # A rising series has rsi 100 on every bar once seeded: highest equals lowest, 0 / 0.
    out = run_next(STOCH_RSI, [float(i) for i in range(40)], 3, 2, 1, 1)
    assert all(isinstance(kd, tuple) and len(kd) == 2 for kd in out)
    assert bits(out) == bits([(NAN, NAN)] * 40)


def test_stochastic_rsi_collect_returns_the_tuples_of_next():
    xs = [100.0 + ((i * 7) % 11) for i in range(60)]
    ohlcv = tc.Ohlcv.from_bars(hour_bars(60))
    by_collect = STOCH_RSI(tc.Ctx(ohlcv)).collect(xs, 5, 4, 2, 2)
    assert all(isinstance(kd, tuple) for kd in by_collect)
    assert bits(by_collect) == bits(run_next(STOCH_RSI, xs, 5, 4, 2, 2, ohlcv=ohlcv))
    assert not math.isnan(by_collect[-1][1])


def test_connors_rsi_streak_counts_runs_and_resets_on_an_unchanged_bar():
    closes = [10, 11, 12, 12, 11, 10, 11]
    streak = [-1, 1, 2, 0, -1, -2, 1]  # the first bar counts as a fall
    # With roc_length 1 the rank is 100 when the change is at least the previous one, else 0.
    roc = [NAN] + [100 * (c - p) / p for p, c in zip(closes, closes[1:])]
    rank = [NAN] + [100.0 if back(roc, i, 1) <= roc[i] else 0.0 for i in range(1, 7)]
    expected = [(a + b + r) / 3 for a, b, r in zip(ref_rsi(closes, 2), ref_rsi(streak, 2), rank)]
    out = run_next(CONNORS_RSI, closes, 2, 2, 1)
    assert bits(out) == bits(expected)
    assert sum(not math.isnan(v) for v in out) >= 3


def test_connors_rsi_percent_rank():
    # Changes na, 10, 10, 0, 100 with roc_length 2 and rsi lengths 1:
    # - bars 0 and 1: bar_index below 2, no rank;
    # - bar 2: the equal 10 counts, the na does not but keeps its place: 1 / 2 -> 50;
    # - bar 3: the rsi of an unchanged bar is 0 / 0 -> na;
    # - bar 4: both earlier changes are below 100 -> 100, and both rsi are 100.
    out = run_next(CONNORS_RSI, [100, 110, 121, 121, 242], 1, 1, 2)
    assert bits(out) == bits([NAN, NAN, (100 + 100 + 50) / 3, NAN, (100 + 100 + 100) / 3])


# Bars as (open, high, low, close).
@pytest.mark.parametrize(
    "cls, args, rows, inputs, expected",
    [
        # src at the window's highest high gives 0, at its lowest low -100.
        (WILLIAMS, (2,), [(5, 10, 6, 8), (8, 12, 7, 9)], [10, 12], [NAN, 0.0]),
        (WILLIAMS, (2,), [(5, 10, 6, 8), (8, 12, 7, 9)], [10, 6], [NAN, -100.0]),
        # high = low: an infinity of the sign of close - open, or na when close = open.
        (BOP, (), [(10, 12, 8, 11), (10, 10, 10, 11), (12, 10, 10, 11), (10, 10, 10, 10)], None,
         [0.25, math.inf, -math.inf, NAN]),
        # na until the ema of the closes (length 2) has a value: (13 - 11) + (9 - 11).
        (BULL_BEAR, (2,), [(10, 12, 8, 10), (10, 13, 9, 12)], None, [NAN, 0.0]),
    ],
)
def test_bar_worked_examples(cls, args, rows, inputs, expected):
    inputs = inputs if inputs is not None else [()] * len(rows)
    assert bits(run_next(cls, inputs, *args, ohlcv=ohlc_bars(rows))) == bits(expected)


def test_ultimate_oscillator_first_value_with_the_defaults_is_at_bar_28():
    out = run_next(ULTIMATE, [()] * 40, ohlcv=tc.Ohlcv.from_bars(hour_bars(40, closes=[100.0 + (i % 4) for i in range(40)])))
    assert [math.isnan(v) for v in out] == [i < 28 for i in range(40)]


def test_bull_bear_power_waits_for_the_default_ema():
    out = run_next(BULL_BEAR, [()] * 20, ohlcv=tc.Ohlcv.from_bars(hour_bars(20)))
    assert [math.isnan(v) for v in out] == [i < 12 for i in range(20)]


@pytest.mark.parametrize(
    "cls, kwargs, name",
    [
        (RSI, {"_31327_length": 0}, "_31327_length"),
        (STOCH_RSI, {"_31442_k": 0}, "_31442_k"),
        (CONNORS_RSI, {"_31401_roc_length": -1}, "_31401_roc_length"),
        (ULTIMATE, {"_31454_slow_length": 0}, "_31454_slow_length"),
        (VIGOR, {"_31430_length": 0}, "_31430_length"),
    ],
)
def test_lengths_below_one_are_refused(cls, kwargs, name):
    assert_length_refused(cls, kwargs, name)


# --- plain-Python evaluations on data with na ---------------------------------------------------


def window(xs, i, n):
    return [back(xs, i, j) for j in range(n)]


def ref_stoch_rsi(xs, stoch_n, rsi_n, k, d):
    r = ref_rsi(xs, rsi_n)
    stoch = []
    for i, v in enumerate(r):
        w = [x for x in window(r, i, stoch_n) if not math.isnan(x)]
        if i + 1 < stoch_n or math.isnan(v):
            lo = hi = NAN
        else:
            # ties and order do not change the extreme's value
            lo, hi = min(w), max(w)
        stoch.append(div(100 * (v - lo), hi - lo))
    kline = ref_sma(stoch, k)
    return list(zip(kline, ref_sma(kline, d)))


def ref_streak(xs):
    out, prev = [], 0.0
    for i, x in enumerate(xs):
        p = back(xs, i, 1)
        if x == p:
            s = 0.0
        elif x > p:
            s = 1.0 if prev <= 0 else prev + 1
        else:
            s = -1.0 if prev >= 0 else prev - 1
        out.append(s)
        prev = s
    return out


def ref_connors(xs, rsi_n, ud_n, roc_n):
    roc = [div(100 * (x - back(xs, i, 1)), back(xs, i, 1)) for i, x in enumerate(xs)]
    rank = []
    for i, cur in enumerate(roc):
        if i < roc_n or math.isnan(cur):
            rank.append(NAN)
        else:
            count = sum(1 for k in range(1, roc_n + 1) if back(roc, i, k) <= cur)
            rank.append(count / roc_n * 100)
    return [(a + b + c) / 3 for a, b, c in zip(ref_rsi(xs, rsi_n), ref_rsi(ref_streak(xs), ud_n), rank)]


def ref_rvi(xs, n):
    sd = ref_stdev(xs, n)
    up, down = [], []
    for i, x in enumerate(xs):
        p = back(xs, i, 1)
        up.append(0.0 if x - p <= 0 else sd[i])
        down.append(0.0 if x > p else sd[i])
    a = 2 / (n + 1)
    return [100 * div(u, u + dn) for u, dn in zip(ref_ema(up, n, a), ref_ema(down, n, a))]


def ref_cci(xs, n):
    out = []
    for i, m in enumerate(ref_sma(xs, n)):
        acc = 0.0
        for x in window(xs, i, n):
            acc = acc + abs(x - m)
        out.append(div(xs[i] - m, 0.015 * (acc / n)))
    return out


def ref_extreme(xs, i, n, pick):
    w = window(xs, i, n)
    if i + 1 < n or math.isnan(w[0]):
        return NAN
    return pick(x for x in w if not math.isnan(x))


def ref_williams(src, highs, lows, n):
    out = []
    for i, x in enumerate(src):
        hi, lo = ref_extreme(highs, i, n, max), ref_extreme(lows, i, n, min)
        out.append(div(100 * (x - hi), hi - lo))
    return out


def ref_ultimate(highs, lows, closes, fast, medium, slow):
    bp, tr = [], []
    for i, c in enumerate(closes):
        pc = back(closes, i, 1)
        true_low, true_high = na_min(lows[i], pc), na_max(highs[i], pc)
        bp.append(c - true_low)
        tr.append(true_high - true_low)

    def average(n):
        return [div(p, r) for p, r in zip(ref_window_sum(bp, n), ref_window_sum(tr, n))]

    return [100 * (4 * f + 2 * m + s) / 7 for f, m, s in zip(average(fast), average(medium), average(slow))]


def ref_vigor(o, h, l, c, n):
    num = ref_swma([a - b for a, b in zip(c, o)])
    den = ref_swma([a - b for a, b in zip(h, l)])
    return [div(a, b) for a, b in zip(ref_window_sum(num, n), ref_window_sum(den, n))]


def ref_bull_bear(h, l, c, n):
    return [(hi - e) + (lo - e) for hi, lo, e in zip(h, l, ref_ema(c, n, 2 / (n + 1)))]


N_BARS = 150


@pytest.fixture(scope="module")
def data():
    rng = random.Random(5)
    price, closes = 100.0, []
    for _ in range(N_BARS):
        price = round(price + rng.uniform(-1.0, 1.0), 1)  # unchanged bars and equal changes occur
        closes.append(price)
    bars = hour_bars(N_BARS, closes=closes)
    for bar in bars:
        bar.open = round(bar.close + rng.uniform(-1, 1), 1)
        bar.high = max(bar.open, bar.close) + round(rng.uniform(0, 1), 1)
        bar.low = min(bar.open, bar.close) - round(rng.uniform(0, 1), 1)
    for field, indices in {"close": (15, 70, 71), "open": (40,), "high": (90,), "low": (91, 120)}.items():
        for i in indices:
            setattr(bars[i], field, NAN)
    src = [NAN if i in (6, 50, 51, 52, 100) else c for i, c in enumerate(closes)]
    return tc.Ohlcv.from_bars(bars), src


# class, arguments, takes src, reference over (store, src)
CASES = [
    (RSI, (5,), True, lambda o, xs: ref_rsi(xs, 5)),
    (STOCH_RSI, (6, 5, 3, 2), True, lambda o, xs: ref_stoch_rsi(xs, 6, 5, 3, 2)),
    (CONNORS_RSI, (3, 2, 10), True, lambda o, xs: ref_connors(xs, 3, 2, 10)),
    (RVI, (5,), True, lambda o, xs: ref_rvi(xs, 5)),
    (CCI, (6,), True, lambda o, xs: ref_cci(xs, 6)),
    (WILLIAMS, (6,), True, lambda o, xs: ref_williams(xs, o.high, o.low, 6)),
    (ULTIMATE, (3, 6, 12), False, lambda o, xs: ref_ultimate(o.high, o.low, o.close, 3, 6, 12)),
    (VIGOR, (5,), False, lambda o, xs: ref_vigor(o.open, o.high, o.low, o.close, 5)),
    (BOP, (), False, lambda o, xs: [div(c - op, h - l) for op, h, l, c in zip(o.open, o.high, o.low, o.close)]),
    (BULL_BEAR, (5,), False, lambda o, xs: ref_bull_bear(o.high, o.low, o.close, 5)),
]


@pytest.mark.parametrize("cls, args, takes_src, ref", CASES, ids=lambda c: getattr(c, "__name__", str(c)))
def test_formula_agreement_bit_for_bit(data, cls, args, takes_src, ref):
    ohlcv, src = data
    out = run_next(cls, src if takes_src else [()] * N_BARS, *args, ohlcv=ohlcv)
    assert bits(out) == bits(ref(ohlcv, src))
    assert sum(1 for v in bits(out) if v != "na" and v != ("na", "na")) > N_BARS // 2
