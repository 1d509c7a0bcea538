"""Agreement with TA-Lib on a clean random walk, after warm-up, where the two define the same
quantity; where the definitions differ, the test says how."""
import numpy as np
import pytest
import talib

import tarvo_core as tc
from talib_ref import RTOL, Walk, agree
from tarvo import _lib


@pytest.fixture(scope="module")
def walk():
    w = Walk()
    return w.ohlcv, w.open, w.high, w.low, w.close


def collect(walk, name, *args):
    ohlcv = walk[0]
    return np.array(getattr(_lib, name)(tc.Ctx(ohlcv)).collect(*args), dtype=float)


# name, our arguments after the source, TA-Lib call over (open, high, low, close), warm-up, scale.
# Our sma keeps a running window sum where TA-Lib adds each window afresh: the two roundings
# differ by about 1e-14 of the prices, which is visible, relatively, only in results near 0. Those
# (cci close to its mean, D of a stochastic at 0) are compared on the indicator's 0..100 scale.
SOURCE_CASES = [
    # Both seed each rma with the average of the first 14 moves, then smooth by 1/14.
    ("Incr_fn_rsi_9cbda3", (14,), lambda o, h, l, c: talib.RSI(c, 14), 14, 0.0),
    # TA-Lib's cci reads the typical price; with high = low = close it is the close.
    ("Incr_fn_cci_630142", (14,), lambda o, h, l, c: talib.CCI(c, c, c, 14), 13, 100.0),
    ("Incr_fn_momentum_7f20e6", (10,), lambda o, h, l, c: talib.MOM(c, 10), 10, 0.0),
    ("Incr_fn_roc_969840", (10,), lambda o, h, l, c: talib.ROC(c, 10), 10, 0.0),
    # Biased (population) deviation: TA-Lib's STDDEV divides by the length as well.
    ("Incr_fn_stdev_8dc29c", (14, True), lambda o, h, l, c: talib.STDDEV(c, 14, 1.0), 13, 0.0),
    ("Incr_fn_highest_767240", (14,), lambda o, h, l, c: talib.MAX(c, 14), 13, 0.0),
    ("Incr_fn_lowest_fb2e79", (14,), lambda o, h, l, c: talib.MIN(c, 14), 13, 0.0),
    # With K smoothed over one bar, K is the raw stochastic of the rsi, as TA-Lib's fast K is.
    ("Incr_fn_stochastic_rsi_660b5b", (14, 14, 1, 3), None, 30, 100.0),
]


@pytest.mark.parametrize("name, args, ref, warm_up, scale", SOURCE_CASES, ids=[c[0] for c in SOURCE_CASES])
def test_source_indicators_agree(walk, name, args, ref, warm_up, scale):
    _, o, h, l, c = walk
    ours = collect(walk, name, c.tolist(), *args)
    if ref is None:  # stochastic rsi: a pair per bar
        k, d = talib.STOCHRSI(c, 14, 14, 3, 0)
        agree(ours[:, 0], k, warm_up, scale)
        agree(ours[:, 1], d, warm_up, scale)
    else:
        agree(ours, ref(o, h, l, c), warm_up, scale)


def test_williams_pct_r_agrees_with_willr(walk):
    _, o, h, l, c = walk
    agree(collect(walk, "Incr_fn_williams_pct_r_2bf449", c.tolist(), 14), talib.WILLR(h, l, c, 14), 13)


def test_ultimate_oscillator_agrees_with_ultosc(walk):
    _, o, h, l, c = walk
    agree(collect(walk, "Incr_fn_ultimate_oscillator_20c673", 7, 14, 28), talib.ULTOSC(h, l, c, 7, 14, 28), 28)


def test_balance_of_power_agrees_with_bop(walk):
    _, o, h, l, c = walk
    agree(collect(walk, "Incr_fn_balance_of_power_77053c"), talib.BOP(o, h, l, c), 0)


def test_true_range_agrees_with_trange_after_the_first_bar(walk):
    # TA-Lib has no range for the first bar; ours is its high - low.
    _, o, h, l, c = walk
    ours = collect(walk, "Incr_fn_tr_1a98cf")
    assert ours[0] == h[0] - l[0]
    agree(ours, talib.TRANGE(h, l, c), 1)


def test_atr_converges_to_talib_atr(walk):
    # The seeds differ: ours averages the first 14 ranges, the first bar's high - low included,
    # while TA-Lib's starts a bar later without it. Both then smooth by 1/14, so the difference
    # shrinks by 13/14 a bar and is below rounding after a few hundred bars.
    _, o, h, l, c = walk
    ours = collect(walk, "Incr_fn_atr_59d517", 14)
    theirs = talib.ATR(h, l, c, 14)
    assert abs(ours[14] / theirs[14] - 1.0) > RTOL
    agree(ours, theirs, 600)
