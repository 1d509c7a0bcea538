"""Every indicator class of `tarvo._lib`: `next` bar by bar gives what `collect` gives, element
for element and na positions included, on a store with na prices in it; and the text signatures
of the window statistics, changes, crosses, ranges and momentum oscillators."""
import inspect
import math
import random

import pytest

import tarvo_core as tc
from conftest import bits, exact, hour_bars
from tarvo import _lib

NAN = float("nan")
N_BARS = 160

# Arguments that the defaults do not cover: values given to every class that takes them.
SPECIAL_ARGS = {
    "_31333_length": 14,  # stdev has no default length
}


def column_of(name):
    """The store column (or derived condition) a source argument is fed from."""
    if name.endswith("_condition"):
        return "condition"
    if name.endswith("_source2"):
        return "open"
    if name.endswith(("_src", "_source1")):
        return "close"
    return None


@pytest.fixture(scope="module")
def store():
    rng = random.Random(7)
    price = 100.0
    closes = []
    for _ in range(N_BARS):
        price = round(price + rng.uniform(-1.5, 1.5), 1)  # rounding makes unchanged bars and ties
        closes.append(price)
    bars = hour_bars(N_BARS, closes=closes)
    for i, bar in enumerate(bars):
        bar.open = round(bar.close + rng.uniform(-1.0, 1.0), 1)
        bar.high = max(bar.open, bar.close) + round(rng.uniform(0.0, 1.0), 1)
        bar.low = min(bar.open, bar.close) - round(rng.uniform(0.0, 1.0), 1)
    for field, indices in {"close": (9, 40, 41, 90), "open": (12, 41, 100), "high": (25, 26, 110),
                           "low": (25, 60, 111), "volume": (33, 70, 71)}.items():
        for i in indices:
            setattr(bars[i], field, NAN)
    ohlcv = tc.Ohlcv.from_bars(bars)
    opens, closes = ohlcv.open, ohlcv.close
    condition = [None if math.isnan(o) or math.isnan(c) else c > o for o, c in zip(opens, closes)]
    return ohlcv, {"close": closes, "open": opens, "condition": condition}


def is_value(value):
    return any(is_value(v) for v in value) if isinstance(value, tuple) else exact(value) not in ("na", None)


CLASSES = [name for name in _lib.__all__ if name.startswith("Incr_fn_")]


@pytest.mark.parametrize("name", CLASSES)
def test_next_equals_collect(store, name):
    ohlcv, columns = store
    cls = getattr(_lib, name)
    params = list(inspect.signature(cls.next).parameters)[1:]
    sources = {p: columns[column_of(p)] for p in params if column_of(p)}
    fixed = {p: SPECIAL_ARGS[p] for p in params if p in SPECIAL_ARGS}

    ctx = tc.Ctx(ohlcv)
    ind = cls(ctx)
    by_next = []
    for i in range(len(ohlcv)):
        ctx.next()
        by_next.append(ind.next(**{p: col[i] for p, col in sources.items()}, **fixed))
    by_collect = cls(tc.Ctx(ohlcv)).collect(**sources, **fixed)

    assert bits(by_collect) == bits(by_next)
    assert any(is_value(v) for v in by_next), "the store gives this indicator no value at all"


# The text signature of `next` of each class (`collect` has the same, except barssince's condition).
SIGNATURES = {
    "Incr_fn_highest_767240": "($self, _31290_src=..., _31291_length=None)",
    "Incr_fn_lowest_fb2e79": "($self, _31293_src=..., _31294_length=None)",
    "Incr_fn_highestbars_056f39": "($self, _31284_src=..., _31285_length=None)",
    "Incr_fn_lowestbars_34667a": "($self, _31287_src=..., _31288_length=None)",
    "Incr_fn_dev_a813c4": "($self, _31319_src=..., _31320_length=None)",
    "Incr_fn_stdev_8dc29c": "($self, _31332_src=..., _31333_length=None, _31334_biased=None)",
    "Incr_fn_change_0cddd1": "($self, _31268_src=...)",
    "Incr_fn_roc_969840": "($self, _31272_src=..., _31273_length=None)",
    "Incr_fn_momentum_7f20e6": "($self, _31524_src=..., _31525_length=None)",
    "Incr_fn_barssince_5cf752": "($self, _31270_condition=None)",
    "Incr_fn_cross_0a6985": "($self, _31281_source1=..., _31282_source2=...)",
    "Incr_fn_crossover_84e913": "($self, _31275_source1=..., _31276_source2=...)",
    "Incr_fn_crossunder_d9bc47": "($self, _31278_source1=..., _31279_source2=...)",
    "Incr_fn_tr_1a98cf": "($self, _31322_handle_na=None)",
    "Incr_fn_atr_59d517": "($self, _31324_length=None)",
    "Incr_fn_rsi_9cbda3": "($self, _31326_src=..., _31327_length=None)",
    "Incr_fn_stochastic_rsi_660b5b": "($self, _31439_src=..., _31440_stoch_length=None, _31441_rsi_length=None, "
                                     "_31442_k=None, _31443_d=None)",
    "Incr_fn_connors_rsi_38c0f3": "($self, _31398_src=..., _31399_rsi_length=None, _31400_up_down_length=None, "
                                  "_31401_roc_length=None)",
    "Incr_fn_relative_volatility_index_cf7e8a": "($self, _31432_src=..., _31433_length=None)",
    "Incr_fn_cci_630142": "($self, _31329_src=..., _31330_length=None)",
    "Incr_fn_williams_pct_r_2bf449": "($self, _31477_src=..., _31478_length=None)",
    "Incr_fn_ultimate_oscillator_20c673": "($self, _31452_fast_length=None, _31453_medium_length=None, "
                                          "_31454_slow_length=None)",
    "Incr_fn_relative_vigor_index_781d06": "($self, _31430_length=None)",
    "Incr_fn_balance_of_power_77053c": "($self)",
    "Incr_fn_bull_bear_power_361f9a": "($self, _31495_length=None)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items(), ids=list(SIGNATURES))
def test_text_signatures(name, signature):
    cls = getattr(_lib, name)
    assert cls.next.__text_signature__ == signature
    expected_collect = signature.replace("_31270_condition=None", "_31270_condition=...")
    assert cls.collect.__text_signature__ == expected_collect
