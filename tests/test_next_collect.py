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
    "_31339_factor": 3.0,  # supertrend has no defaults: without them its bands are na
    "_31340_atr_period": 10,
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
    "Incr_fn_accdist_494836": "($self)",
    "Incr_fn_money_flow_index_34c580": "($self, _31555_src=..., _31556_length=None)",
    "Incr_fn_chaikin_money_flow_c5e342": "($self, _31375_length=None)",
    "Incr_fn_ease_of_movement_97ff69": "($self, _31558_length=None, _31559_divisor=None)",
    "Incr_fn_elder_force_index_c3435a": "($self, _31561_length=None)",
    "Incr_fn_volume_oscillator_47e5ec": "($self, _31464_short_length=None, _31465_long_length=None)",
    "Incr_fn_advance_decline_ratio_e4d2a8": "($self, _31483_length=None)",
    "Incr_fn_bollinger_bands_8fee12": "($self, _31367_src=..., _31368_length=None, _31369_mult=None)",
    "Incr_fn_bollinger_bands_width_a8a884": "($self, _31358_src=..., _31359_length=None, _31360_mult=None)",
    "Incr_fn_bollinger_bands_pct_b_7fc710": "($self, _31349_src=..., _31350_length=None, _31351_mult=None)",
    "Incr_fn_donchian_channel_ae33a7": "($self, _31412_src=..., _31413_length=None)",
    "Incr_fn_supertrend_db8b53": "($self, _31338_src=..., _31339_factor=..., _31340_atr_period=None)",
    "Incr_fn_chande_kroll_stop_2a596c": "($self, _31380_atr_length=None, _31381_atr_coeff=None, "
                                        "_31382_stop_length=None)",
    "Incr_fn_aroon_bac3ef": "($self, _31336_length=None)",
    "Incr_fn_vortex_indicator_8172a1": "($self, _31470_length=None)",
    "Incr_fn_choppiness_index_71f4f3": "($self, _31391_length=None)",
    "Incr_fn_trix_4a4a28": "($self, _31527_src=..., _31528_length=None)",
    "Incr_fn_true_strength_index_31df01": "($self, _31530_src=..., _31531_long_length=None, _31532_short_length=None)",
    "Incr_fn_macd_e5fd69": "($self, _31418_src=..., _31419_short_length=None, _31420_long_length=None)",
    "Incr_fn_price_oscillator_81421b": "($self, _31423_src=..., _31424_short_length=None, _31425_long_length=None)",
    "Incr_fn_absolute_price_oscillator_2d8afd": "($self, _31501_src=..., _31502_fast_length=None, "
                                                "_31503_slow_length=None)",
    "Incr_fn_awesome_oscillator_1a1349": "($self, _31342_src=..., _31343_slow_length=None, _31344_fast_length=None)",
    "Incr_fn_detrended_price_oscillator_93b509": "($self, _31489_length=None, _31490_centered=None)",
    "Incr_fn_know_sure_thing_4417d6": "($self, _31507_src=..., _31508_roc_length1=None, _31509_roc_length2=None, "
                                      "_31510_roc_length3=None, _31511_roc_length4=None, _31512_sma_length1=None, "
                                      "_31513_sma_length2=None, _31514_sma_length3=None, _31515_sma_length4=None, "
                                      "_31516_sig_length=None)",
    "Incr_fn_coppock_curve_766084": "($self, _31407_src=..., _31408_wma_length=None, _31409_long_roc_length=None, "
                                    "_31410_short_roc_length=None)",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items(), ids=list(SIGNATURES))
def test_text_signatures(name, signature):
    cls = getattr(_lib, name)
    assert cls.next.__text_signature__ == signature
    expected_collect = signature.replace("_31270_condition=None", "_31270_condition=...")
    assert cls.collect.__text_signature__ == expected_collect
