"""Volume indicators: worked examples bit for bit, warm-up, and agreement with TA-Lib (or TA-Lib
compositions of the same formula) on a random walk."""
import math

import numpy as np
import pytest
import talib

import tarvo_core as tc
from conftest import assert_length_refused, bits, ohlc_bars, run_next
from talib_ref import WARM_UP, Walk, agree, shift
from tarvo import _lib

NAN = float("nan")

ACCDIST = _lib.Incr_fn_accdist_494836
MFI = _lib.Incr_fn_money_flow_index_34c580
CMF = _lib.Incr_fn_chaikin_money_flow_c5e342
EOM = _lib.Incr_fn_ease_of_movement_97ff69
EFI = _lib.Incr_fn_elder_force_index_c3435a
VO = _lib.Incr_fn_volume_oscillator_47e5ec
ADR = _lib.Incr_fn_advance_decline_ratio_e4d2a8


def bars(*hlcv, open_=1.0):
    """Rows (high, low, close, volume) with one open for all."""
    return ohlc_bars([(open_, h, l, c, v) for h, l, c, v in hlcv])


RISING = [(2.0, 0.5, 1.0, 10.0), (3.0, 1.5, 2.0, 20.0), (4.0, 2.5, 3.0, 30.0), (5.0, 3.5, 4.0, 40.0)]


@pytest.mark.parametrize(
    "cls, ohlcv, args, src, expected",
    [
        (ACCDIST, bars((10, 8, 10, 100), (10, 8, 8, 50), (10, 8, 9, 70)), (), None, [100.0, 50.0, 50.0]),
        # close at the high adds the volume, at the low subtracts it, in the middle adds 0; a flat
        # bar (0 / 0) and a bar with a na volume add nothing, and the line is never na
        (ACCDIST, bars((10, 8, 10, 5), (10, 8, 8, 3), (10, 8, 9, 7), (9, 9, 9, 4), (10, 8, 10, NAN)), (), None,
         [5.0, 2.0, 2.0, 2.0, 2.0]),
        # a strictly rising source: at bar length - 1 the first bar (change na) still counts on both
        # sides; from bar length on there is no down flow
        (MFI, bars(*RISING), (3,), [1.0, 2.0, 3.0, 4.0],
         [NAN, NAN, 100 - 100 / (1 + (10 * 1 + 20 * 2 + 30 * 3) / (10 * 1)), 100.0]),
        # a constant source: 50 at bar length - 1, then both sums are 0
        (MFI, bars(*RISING), (3,), [5.0] * 4, [NAN, NAN, 50.0, NAN]),
        # the flat second bar adds no money flow but its volume counts
        (CMF, bars((10, 8, 10, 100), (9, 9, 5, 50)), (2,), None, [NAN, ((10 + 10 - 8) - 10) / 2 * 100 / 150]),
        # forces na, 10, -10: the ema of length 2 seeds on the third bar from (10 - 10) / 2
        (EFI, bars((12, 9, 10, 5), (12, 9, 12, 5), (12, 9, 11, 10)), (2,), None, [NAN, NAN, 0.0]),
        (VO, bars(*RISING * 2), (3, 3), None, [NAN, NAN, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]),
        # nine advancing bars and no decline: the advance count; then one decline in the window
        (ADR, ohlc_bars([(1.0, 2.0, 0.5, 1.0 + i % 2, 1.0) for i in range(9)] + [(2.0, 2.0, 0.5, 1.0, 1.0)]), (), None,
         [NAN] * 8 + [9.0, 8.0]),
        # a na close counts as a decline
        (ADR, ohlc_bars([(1.0, 2.0, 0.5, 2.0, 1.0), (1.0, 2.0, 0.5, NAN, 1.0)]), (2,), None, [NAN, 1.0]),
    ],
)
def test_worked_examples(cls, ohlcv, args, src, expected):
    inputs = src if src is not None else [()] * len(ohlcv)
    assert bits(run_next(cls, inputs, *args, ohlcv=ohlcv)) == bits(expected)


@pytest.fixture(scope="module")
def walk():
    return Walk()


def collect(cls, walk, *args, src=None):
    return cls(tc.Ctx(walk.ohlcv)).collect(*((list(src),) if src is not None else ()), *args)


def test_ease_of_movement_with_divisor_1_is_the_default_over_10000(walk):
    default = np.array(collect(EOM, walk))
    agree(run_next(EOM, [()] * len(default), None, 1, ohlcv=walk.ohlcv), default / 10000, 14)


def ref_cmf(w, n):
    flat = (w.high == w.low) | ((w.close == w.high) & (w.close == w.low))
    mfv = np.where(flat, 0.0, ((w.close + w.close - w.low) - w.high) / (w.high - w.low) * w.volume)
    return talib.SUM(mfv, n) / talib.SUM(w.volume, n)


def ref_adr(w, n):
    adv = (w.close - w.open >= 0).astype(float)
    a, d = talib.SUM(adv, n), talib.SUM(1.0 - adv, n)
    return np.where(d == 0, a, a / np.where(d == 0, 1.0, d))


def ref_vo(w, short, long):
    s, l = talib.EMA(w.volume, short), talib.EMA(w.volume, long)
    return 100 * ((s - l) / l)


# name, our values, reference; every row uses the defaults unless it says otherwise
TALIB_CASES = [
    # AD skips bars with high = low, where the multiplier here is infinite or na; the walk has none
    ("accdist", lambda w: collect(ACCDIST, w), lambda w: talib.AD(w.high, w.low, w.close, w.volume)),
    # MFI compares typical prices, so the source is hlc3; MFI starts at bar 14, where the first
    # bar (counted on both sides here) has left the window
    ("money_flow_index", lambda w: collect(MFI, w, src=w.hlc3),
     lambda w: talib.MFI(w.high, w.low, w.close, w.volume, 14)),
    ("chaikin_money_flow", lambda w: collect(CMF, w), lambda w: ref_cmf(w, 20)),
    ("ease_of_movement", lambda w: collect(EOM, w),
     lambda w: talib.SMA(10000 * (w.hl2 - shift(w.hl2)) * (w.high - w.low) / w.volume, 14)),
    ("elder_force_index", lambda w: collect(EFI, w), lambda w: talib.EMA((w.close - shift(w.close)) * w.volume, 13)),
    ("volume_oscillator", lambda w: collect(VO, w), lambda w: ref_vo(w, 5, 10)),
    ("advance_decline_ratio", lambda w: collect(ADR, w), lambda w: ref_adr(w, 9)),
]


@pytest.mark.parametrize("name, ours, ref", TALIB_CASES, ids=[c[0] for c in TALIB_CASES])
def test_agrees_with_talib(walk, name, ours, ref):
    agree(ours(walk), ref(walk), WARM_UP)


@pytest.mark.parametrize(
    "cls, default_args, first",
    [(MFI, (14,), 13), (CMF, (20,), 19), (EOM, (14, 10000), 14), (EFI, (13,), 13), (VO, (5, 10), 9), (ADR, (9,), 8)],
)
def test_defaults_and_first_value(walk, cls, default_args, first):
    src = walk.hlc3 if cls is MFI else None
    omitted = collect(cls, walk, src=src)
    assert [math.isnan(v) for v in omitted[:40]] == [i < first for i in range(40)]
    assert bits(collect(cls, walk, *default_args, src=src)) == bits(omitted)


@pytest.mark.parametrize("cls, kwargs, name", [
    (MFI, {"_31556_length": 0}, "_31556_length"),
    (CMF, {"_31375_length": -1}, "_31375_length"),
    (EOM, {"_31558_length": 0, "_31559_divisor": 0}, "_31558_length"),  # a divisor of 0 is a value
    (EFI, {"_31561_length": 0}, "_31561_length"),
    (VO, {"_31464_short_length": 5, "_31465_long_length": 0}, "_31465_long_length"),
    (ADR, {"_31483_length": -9}, "_31483_length"),
])
def test_lengths_below_one_are_refused(cls, kwargs, name):
    assert_length_refused(cls, kwargs, name)
