"""The eleven moving averages (and cum): worked examples bit for bit, defaults, and `next` bar by
bar against `collect` and against plain-Python evaluations of the same formulas."""
import math
import random
import struct

import pytest

import tarvo_core as tc
from conftest import bits, hour_bars, run_next
from reference import back, div, nz, ref_ema, ref_sma, ref_swma
from tarvo import _lib

NAN = float("nan")

SMA = _lib.Incr_fn_sma_73aeaf
EMA = _lib.Incr_fn_ema_ebb8da
RMA = _lib.Incr_fn_rma_16b7fe
WMA = _lib.Incr_fn_wma_fb28a2
LWMA = _lib.Incr_fn_lwma_38b636
HMA = _lib.Incr_fn_hma_937c41
VWMA = _lib.Incr_fn_vwma_1b28b8
SWMA = _lib.Incr_fn_swma_496721
FWMA = _lib.Incr_fn_fwma_513c70
DEMA = _lib.Incr_fn_dema_0f3440
TEMA = _lib.Incr_fn_tema_3a0de2
CUM = _lib.Incr_fn_cum_8ced03


# --- worked examples -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, length, inputs, expected",
    [
        (SMA, 2, [1, NAN, 3], [NAN, NAN, 1.5]),
        (SMA, 2, [1, 3, NAN, NAN], [NAN, 2.0, 1.5, 0.0]),
        (EMA, 3, [1, 2, 3, 4], [NAN, NAN, 2.0, 3.0]),
        (RMA, 3, [1, 2, 3, 4], [NAN, NAN, 2.0, 2.666666666666667]),
        # The fifth step re-seeds from the window sum kept since the third: (6 + 5 - 2) / 3.
        (EMA, 3, [1, 2, 3, NAN, 5], [NAN, NAN, 2.0, NAN, 3.0]),
        (WMA, 3, [1, 2, 3], [NAN, NAN, 14 / 6]),
        (LWMA, 3, [1, 2, 3], [NAN, NAN, 14 / 6]),
        (SWMA, None, [1, 2, 3, 4], [NAN, NAN, NAN, 2.5]),
        # Half length 0 and a window of length 0 give na on every step.
        (HMA, 1, [1, 2, 3], [NAN, NAN, NAN]),
        # F(3), F(2), F(1) = 2, 1, 1: the first step is 6 * 2 / 4.
        (FWMA, 3, [6], [3.0]),
        (CUM, None, [1, 2, NAN, 4, 5], [1.0, 3.0, NAN, 4.0, 9.0]),
    ],
)
def test_worked_examples(cls, length, inputs, expected):
    args = () if length is None else (length,)
    assert bits(run_next(cls, inputs, *args)) == bits(expected)


def test_fwma_of_na_inputs_is_zero_not_na():
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)))
    fwma = FWMA(ctx)
    assert [(ctx.next(), fwma.next())[1] for _ in range(3)] == [0.0, 0.0, 0.0]


def test_fwma_with_a_length_past_the_float_range_is_na():
    # F(2000) overflows a double: the weights are infinite and the average is na, at once.
    assert math.isnan(run_next(FWMA, [1.0], 2000)[0])


# --- defaults --------------------------------------------------------------------------------

# class, default length (None: no length argument), index of the first value that is not na
DEFAULTS = [
    (SMA, 14, 13),
    (EMA, 14, 13),
    (RMA, 14, 13),
    (WMA, 14, 13),
    (LWMA, 14, 13),
    (HMA, 14, 15),  # the weighted windows of 14 and then of 3 raw values
    (VWMA, 14, 13),
    (SWMA, None, 3),
    (FWMA, 14, 0),
    (DEMA, 9, 16),  # e1 from step 9, e2 from step 17
    (TEMA, 9, 24),  # e3 from step 25
]


@pytest.mark.parametrize("cls, default, first", DEFAULTS)
def test_default_length_and_warm_up(cls, default, first):
    inputs = [100.0 + (i % 7) for i in range(40)]
    omitted = run_next(cls, inputs)
    assert [math.isnan(v) for v in omitted] == [i < first for i in range(40)]
    if default is not None:
        assert bits(run_next(cls, inputs, None)) == bits(omitted)
        assert bits(run_next(cls, inputs, default)) == bits(omitted)


# --- plain-Python evaluations of the formulas -------------------------------------------------


def wma_at(xs, i, n):
    if n < 1 or n > i + 1:
        return NAN
    norm = acc = 0.0
    for j in range(n):
        w = float((n - j) * n)
        norm = norm + w
        acc = acc + w * xs[i - j]
    return acc / norm


def ref_wma(xs, n):
    return [wma_at(xs, i, n) for i in range(len(xs))]


def ref_hma(xs, n):
    half, root = int(n * 0.5), int(math.sqrt(n))
    raw = []
    out = []
    for i in range(len(xs)):
        a, b = wma_at(xs, i, half), wma_at(xs, i, n)
        raw.append((a + a) - b)
        out.append(wma_at(raw, i, root))
    return out


PHI = struct.unpack(">d", bytes.fromhex("3ff9e3779b97f4a8"))[0]
SQRT5 = struct.unpack(">d", bytes.fromhex("4001e3779b97f4a8"))[0]


def ref_fwma(xs, n):
    out = []
    for i in range(len(xs)):
        sw = swx = 0.0
        for j in range(n):
            k = float(n - j)
            e = math.pow(PHI, k)
            f = math.pow(-1.0, k) / e
            w = (e - f) / SQRT5
            sw = sw + w
            swx = swx + w * nz(back(xs, i, j))
        out.append(swx / sw)
    return out


def ref_dema(xs, n):
    alpha = 2 / (n + 1)
    e1 = ref_ema(xs, n, alpha)
    e2 = ref_ema(e1, n, alpha)
    return [(a + a) - b for a, b in zip(e1, e2)]


def ref_tema(xs, n):
    alpha = 2 / (n + 1)
    e1 = ref_ema(xs, n, alpha)
    e2 = ref_ema(e1, n, alpha)
    e3 = ref_ema(e2, n, alpha)
    return [(3 * a - 3 * b) + c for a, b, c in zip(e1, e2, e3)]


def ref_vwma(xs, volumes, n):
    pv = [x * v for x, v in zip(xs, volumes)]
    return [div(p, v) for p, v in zip(ref_sma(pv, n), ref_sma(volumes, n))]


def ref_cum(xs):
    total, out = 0.0, []
    for x in xs:
        total = NAN if math.isnan(x) else nz(total) + x
        out.append(total)
    return out


# --- a store and sources with na in them -----------------------------------------------------

N_BARS = 80


@pytest.fixture(scope="module")
def data():
    rng = random.Random(20240101)
    closes = [round(rng.uniform(90.0, 110.0), 2) for _ in range(N_BARS)]
    bars = hour_bars(N_BARS, closes=closes)
    volumes = [round(rng.uniform(1.0, 50.0), 1) for _ in range(N_BARS)]
    for i in (5, 6, 30, 31, 32, 33, 34, 35, 60):
        volumes[i] = NAN
        bars[i].close = NAN
    for bar, v in zip(bars, volumes):
        bar.volume = v
    src = [NAN if i in (3, 17, 18, 40, 41, 42, 43, 44, 45, 46, 47, 48, 70) else c for i, c in enumerate(closes)]
    return tc.Ohlcv.from_bars(bars), src, volumes


# class, length (None: no length argument), reference
CASES = [
    (SMA, 3, lambda xs, vol: ref_sma(xs, 3)),
    (SMA, 14, lambda xs, vol: ref_sma(xs, 14)),
    (EMA, 4, lambda xs, vol: ref_ema(xs, 4, 2 / (4 + 1))),
    (EMA, 14, lambda xs, vol: ref_ema(xs, 14, 2 / (14 + 1))),
    (RMA, 5, lambda xs, vol: ref_ema(xs, 5, 1 / 5)),
    (WMA, 4, lambda xs, vol: ref_wma(xs, 4)),
    (LWMA, 4, lambda xs, vol: ref_wma(xs, 4)),
    (HMA, 9, lambda xs, vol: ref_hma(xs, 9)),
    (HMA, 2, lambda xs, vol: ref_hma(xs, 2)),
    (VWMA, 3, lambda xs, vol: ref_vwma(xs, vol, 3)),
    (SWMA, None, lambda xs, vol: ref_swma(xs)),
    (FWMA, 5, lambda xs, vol: ref_fwma(xs, 5)),
    (DEMA, 3, lambda xs, vol: ref_dema(xs, 3)),
    (TEMA, 3, lambda xs, vol: ref_tema(xs, 3)),
    (CUM, None, lambda xs, vol: ref_cum(xs)),
]


@pytest.mark.parametrize("cls, length, ref", CASES, ids=lambda c: getattr(c, "__name__", str(c)))
def test_next_collect_and_formula_agree_bit_for_bit(data, cls, length, ref):
    ohlcv, src, volumes = data
    args = () if length is None else (length,)
    by_next = run_next(cls, src, *args, ohlcv=ohlcv)
    by_collect = cls(tc.Ctx(ohlcv)).collect(src, *args)
    assert bits(by_collect) == bits(by_next)
    assert bits(by_next) == bits(ref(src, volumes))
    assert not all(math.isnan(v) for v in by_next)


def test_collect_of_the_bar_source_matches_the_store(data):
    # A source taken from the store's own column gives what next gives with each bar's close.
    ohlcv, _, _ = data
    closes = ohlcv.close
    assert bits(SMA(tc.Ctx(ohlcv)).collect(closes, 3)) == bits(ref_sma(closes, 3))
