"""Moving-average and rate-of-change oscillators: worked examples bit for bit, first-value bars,
and agreement with TA-Lib (or TA-Lib compositions of the same formula) on a random walk."""
import math

import numpy as np
import pytest
import talib

import tarvo_core as tc
from conftest import assert_length_refused, bits, hour_bars
from talib_ref import WARM_UP, Walk, agree, shift
from tarvo import _lib

NAN = float("nan")

TRIX = _lib.Incr_fn_trix_4a4a28
TSI = _lib.Incr_fn_true_strength_index_31df01
MACD = _lib.Incr_fn_macd_e5fd69
PPO = _lib.Incr_fn_price_oscillator_81421b
APO = _lib.Incr_fn_absolute_price_oscillator_2d8afd
AO = _lib.Incr_fn_awesome_oscillator_1a1349
DPO = _lib.Incr_fn_detrended_price_oscillator_93b509
KST = _lib.Incr_fn_know_sure_thing_4417d6
COPPOCK = _lib.Incr_fn_coppock_curve_766084

N = 80
RISING = [100.0 + i for i in range(N)]  # bar i closes at 100 + i (hour_bars), a constant change
STORE = tc.Ohlcv.from_bars(hour_bars(N))


def collect(cls, *args, ohlcv=STORE):
    return cls(tc.Ctx(ohlcv)).collect(*args)


def first_value(values):
    """Index of the first result with no na in it."""
    for i, v in enumerate(values):
        if not any(math.isnan(x) for x in (v if isinstance(v, tuple) else (v,))):
            return i
    return None


@pytest.mark.parametrize(
    "name, values, expected",
    [
        # a constant positive source: na until the bar after the third average's first value
        ("trix, constant", collect(TRIX, [1.0] * N, 2), [NAN] * 4 + [0.0] * (N - 4)),
        ("trix default, constant", collect(TRIX, [5.0] * N)[:54], [NAN] * 52 + [0.0] * 2),
        # a constant change: both smoothings are the same numbers, from bar 1 + 24 + 12 on
        ("tsi, rising", collect(TSI, RISING), [NAN] * 37 + [100.0] * (N - 37)),
        ("tsi, constant", collect(TSI, [5.0] * N), [NAN] * N),
        ("macd, equal lengths", collect(MACD, RISING, 5, 5), [NAN] * 4 + [0.0] * (N - 4)),
        ("price oscillator, equal lengths", collect(PPO, RISING, 5, 5), [NAN] * 4 + [0.0] * (N - 4)),
        ("absolute price oscillator, equal lengths", collect(APO, RISING, 5, 5), [NAN] * 4 + [0.0] * (N - 4)),
    ],
)
def test_worked_examples(name, values, expected):
    assert bits(values) == bits(expected)


def test_absolute_price_oscillator_orders_its_lengths():
    src = [100.0 + math.sin(i / 3.0) for i in range(N)]
    assert bits(collect(APO, src, 26, 12)) == bits(collect(APO, src, 12, 26))


def test_awesome_oscillator_takes_the_slow_length_first():
    # With the defaults (slow 5, fast 34) the line is the 34-bar average minus the 5-bar one:
    # the sign of the usual 5 - 34 oscillator is reversed.
    src = [100.0 + math.sin(i / 3.0) for i in range(N)]
    usual = collect(AO, src, 34, 5)
    assert bits(collect(AO, src)) == bits([-v for v in usual])
    assert first_value(usual) == 34


@pytest.mark.parametrize(
    "name, values, first",
    [
        # barsback 11: the average has a value from bar 19, read 11 bars later
        ("dpo 20", collect(DPO, 20), 30),
        ("dpo 20 centered", collect(DPO, 20, True), 19),
        ("dpo default", collect(DPO), 31),  # 21: barsback 11, average from bar 20
        ("dpo 10", collect(DPO, 10), 15),  # barsback 6
        # a 30-bar rate of change from bar 30, its 15-bar average from bar 44
        ("kst", [v[0] for v in collect(KST, RISING)], 44),
        ("kst signal", [v[1] for v in collect(KST, RISING)], 52),
        # a 14-bar rate of change from bar 14, ten of them weighted
        ("coppock", collect(COPPOCK, RISING), 23),
    ],
)
def test_first_value_bar(name, values, first):
    assert first_value(values) == first
    assert all(not math.isnan(v) for v in values[first:])


@pytest.mark.parametrize(
    "cls, defaults",
    [(TRIX, (18,)), (TSI, (25, 13)), (MACD, (12, 26)), (PPO, (12, 26)), (APO, (12, 26)), (AO, (5, 34)),
     (KST, (10, 15, 20, 30, 10, 10, 10, 15, 9)), (COPPOCK, (10, 14, 11))],
)
def test_defaults(cls, defaults):
    src = [100.0 + math.sin(i / 3.0) + i / 10.0 for i in range(N)]
    assert bits(collect(cls, src)) == bits(collect(cls, src, *defaults))


def test_dpo_defaults():
    assert bits(collect(DPO)) == bits(collect(DPO, 21, False))


@pytest.fixture(scope="module")
def walk():
    return Walk()


def ours(cls, *args):
    return lambda w: cls(tc.Ctx(w.ohlcv)).collect(list(w.close), *args)


def ema3(x, n):
    return talib.EMA(talib.EMA(talib.EMA(x, n), n), n)


def ref_trix(w, n):
    # TRIX is the percent change of the triple ema; here it is 10000 × its difference
    log = np.log(w.close)
    return talib.TRIX(log, n) / 100 * shift(ema3(log, n)) * 10000


def ref_tsi(w, long, short):
    pc = w.close - shift(w.close)
    double = lambda x: talib.EMA(talib.EMA(x, long), short)  # noqa: E731
    return 100 * (double(pc) / double(np.abs(pc)))


def ref_ao(w, slow, fast):
    ao = talib.SMA(w.close, fast) - talib.SMA(w.close, slow)
    return ao - shift(ao)


def ref_kst(w, k):
    rocs = [talib.SMA(talib.ROC(w.close, r), s) for r, s in ((10, 10), (15, 10), (20, 10), (30, 15))]
    kst = rocs[0] + 2 * rocs[1] + 3 * rocs[2] + 4 * rocs[3]
    return kst if k == 0 else talib.SMA(kst, 9)


# name, our values, reference (defaults throughout). TA-Lib seeds its emas from the first
# values too, but MACD starts its fast ema where the slow one starts, and ROC is
# (x / x[n] - 1) × 100 rather than 100 × (x - x[n]) / x[n]: equal once warmed up, up to rounding.
TALIB_CASES = [
    ("macd", ours(MACD), lambda w: talib.MACD(w.close, 12, 26, 9)[0]),
    ("price_oscillator", ours(PPO), lambda w: talib.PPO(w.close, 12, 26, matype=1)),
    ("absolute_price_oscillator", ours(APO), lambda w: talib.APO(w.close, 12, 26, matype=1)),
    ("trix", ours(TRIX), lambda w: ref_trix(w, 18)),
    ("true_strength_index", ours(TSI), lambda w: ref_tsi(w, 25, 13)),
    ("awesome_oscillator", ours(AO), lambda w: ref_ao(w, 5, 34)),
    ("detrended_price_oscillator", lambda w: DPO(tc.Ctx(w.ohlcv)).collect(),
     lambda w: w.close - shift(talib.SMA(w.close, 21), 11)),
    ("detrended_price_oscillator centered", lambda w: DPO(tc.Ctx(w.ohlcv)).collect(21, True),
     lambda w: shift(w.close, 11) - talib.SMA(w.close, 21)),
    ("know_sure_thing", lambda w: [v[0] for v in ours(KST)(w)], lambda w: ref_kst(w, 0)),
    ("know_sure_thing signal", lambda w: [v[1] for v in ours(KST)(w)], lambda w: ref_kst(w, 1)),
    ("coppock_curve", ours(COPPOCK), lambda w: talib.WMA(talib.ROC(w.close, 14) + talib.ROC(w.close, 11), 10)),
]


@pytest.mark.parametrize("name, ours, ref", TALIB_CASES, ids=[c[0] for c in TALIB_CASES])
def test_agrees_with_talib(walk, name, ours, ref):
    agree(ours(walk), ref(walk), WARM_UP)


@pytest.mark.parametrize("cls, kwargs, name", [
    (TRIX, {"_31528_length": 0}, "_31528_length"),
    (TSI, {"_31532_short_length": 0}, "_31532_short_length"),
    (MACD, {"_31420_long_length": -26}, "_31420_long_length"),
    (PPO, {"_31424_short_length": 0}, "_31424_short_length"),
    (APO, {"_31502_fast_length": 0}, "_31502_fast_length"),
    (AO, {"_31344_fast_length": 0}, "_31344_fast_length"),
    (DPO, {"_31489_length": 0}, "_31489_length"),
    (KST, {"_31516_sig_length": 0}, "_31516_sig_length"),
    (COPPOCK, {"_31408_wma_length": 0}, "_31408_wma_length"),
])
def test_lengths_below_one_are_refused(cls, kwargs, name):
    assert_length_refused(cls, kwargs, name)
