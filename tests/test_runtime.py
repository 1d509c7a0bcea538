"""The indicator protocol shared by every class of `tarvo._lib`: construction on a Ctx, `next`,
`collect`, argument binding, na rules of the series, errors and thread binding."""
import inspect
import math
import struct
import threading

import pytest

import tarvo_core as tc
from conftest import hour_bars
from tarvo import _lib

NAN = float("nan")

Cum = _lib.Incr_fn_cum_8ced03
Sma = _lib.Incr_fn_sma_73aeaf
Wma = _lib.Incr_fn_wma_fb28a2
Vwma = _lib.Incr_fn_vwma_1b28b8

LIB_ORDER = [
    "get_core_version",
    "Incr_fn_accdist_494836", "Incr_fn_cum_8ced03", "Incr_fn_change_0cddd1", "Incr_fn_barssince_5cf752",
    "Incr_fn_roc_969840", "Incr_fn_crossover_84e913", "Incr_fn_crossunder_d9bc47", "Incr_fn_cross_0a6985",
    "Incr_fn_highestbars_056f39", "Incr_fn_lowestbars_34667a", "Incr_fn_highest_767240", "Incr_fn_lowest_fb2e79",
    "Incr_fn_swma_496721", "Incr_fn_sma_73aeaf", "Incr_fn_ema_ebb8da", "Incr_fn_rma_16b7fe", "Incr_fn_wma_fb28a2",
    "Incr_fn_lwma_38b636", "Incr_fn_hma_937c41", "Incr_fn_vwma_1b28b8", "Incr_fn_dev_a813c4", "Incr_fn_tr_1a98cf",
    "Incr_fn_atr_59d517", "Incr_fn_rsi_9cbda3", "Incr_fn_cci_630142", "Incr_fn_stdev_8dc29c", "Incr_fn_aroon_bac3ef",
    "Incr_fn_supertrend_db8b53", "Incr_fn_awesome_oscillator_1a1349", "Incr_fn_balance_of_power_77053c",
    "Incr_fn_bollinger_bands_pct_b_7fc710", "Incr_fn_bollinger_bands_width_a8a884", "Incr_fn_bollinger_bands_8fee12",
    "Incr_fn_chaikin_money_flow_c5e342", "Incr_fn_chande_kroll_stop_2a596c", "Incr_fn_choppiness_index_71f4f3",
    "Incr_fn_connors_rsi_38c0f3", "Incr_fn_coppock_curve_766084", "Incr_fn_donchian_channel_ae33a7",
    "Incr_fn_macd_e5fd69", "Incr_fn_price_oscillator_81421b", "Incr_fn_relative_vigor_index_781d06",
    "Incr_fn_relative_volatility_index_cf7e8a", "Incr_fn_stochastic_rsi_660b5b", "Incr_fn_ultimate_oscillator_20c673",
    "Incr_fn_volume_oscillator_47e5ec", "Incr_fn_vortex_indicator_8172a1", "Incr_fn_williams_pct_r_2bf449",
    "Incr_fn_advance_decline_ratio_e4d2a8", "Incr_fn_detrended_price_oscillator_93b509",
    "Incr_fn_bull_bear_power_361f9a", "Incr_fn_absolute_price_oscillator_2d8afd", "Incr_fn_know_sure_thing_4417d6",
    "Incr_fn_momentum_7f20e6", "Incr_fn_trix_4a4a28", "Incr_fn_true_strength_index_31df01", "Incr_fn_dema_0f3440",
    "Incr_fn_fwma_513c70", "Incr_fn_money_flow_index_34c580", "Incr_fn_ease_of_movement_97ff69",
    "Incr_fn_elder_force_index_c3435a", "Incr_fn_tema_3a0de2",
]


def same(a, b):
    """Element-wise equality of result lists, na positions included."""
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


def ctx_on(n, **kw):
    return tc.Ctx(tc.Ohlcv.from_bars(hour_bars(n, **kw)))


def step_all(ind, ctx, values, *args):
    """Moves the cursor one bar per value and calls next on it."""
    out = []
    for v in values:
        ctx.next()
        out.append(ind.next(v, *args))
    return out


# --- the module -----------------------------------------------------------------------------


def test_module_version_and_registration_order():
    assert _lib.get_core_version() == "0.0.1-dev.29"
    assert _lib.__all__[0] == "get_core_version"
    # All 62 classes, added in the fixed order, each also listed in __all__.
    assert _lib.__all__ == LIB_ORDER and len(LIB_ORDER) == 63
    for name in _lib.__all__:
        assert hasattr(_lib, name)
    assert Cum.__name__ == "Incr_fn_cum_8ced03"
    assert Cum.__module__ == "tarvo._lib"


def test_lib_shares_the_ctx_type_of_tarvo_core():
    # An indicator accepts tarvo_core's Ctx: both modules come from one shared library.
    assert math.isnan(Sma(ctx_on(1)).next(1.0))


def test_text_signatures():
    assert str(inspect.signature(Sma)) == "(ctx)"
    assert Sma.next.__text_signature__ == "($self, _31298_src=..., _31299_length=None)"
    assert Sma.collect.__text_signature__ == "($self, _31298_src=..., _31299_length=None)"
    assert Cum.next.__text_signature__ == "($self, _31266_src=...)"
    assert list(inspect.signature(Sma(ctx_on(1)).next).parameters) == ["_31298_src", "_31299_length"]


# --- cum, the worked example of the protocol -------------------------------------------------


def test_cum_restarts_after_na():
    ctx = ctx_on(5)
    assert same(step_all(Cum(ctx), ctx, [1, 2, NAN, 4, 5]), [1.0, 3.0, NAN, 4.0, 9.0])


def test_cum_with_omitted_source_is_na_every_step():
    ctx = ctx_on(3)
    cum = Cum(ctx)
    out = []
    for _ in range(3):
        ctx.next()
        out.append(cum.next())
    assert all(math.isnan(v) for v in out)


def test_cum_collect_pads_short_source_with_na():
    ctx = ctx_on(5)
    assert same(Cum(ctx).collect([1, 2, 3]), [1.0, 3.0, 6.0, NAN, NAN])


# --- series and na rules, seen through indicators --------------------------------------------


@pytest.mark.parametrize(
    "cls, length, inputs, expected",
    [
        # The window sum sum + nz(x) - nz(x[2]) over 1, na, 2, 3 is 1, 1, 2, 5; the sma halves it
        # once two non-na values have been seen.
        (Sma, 2, [1, NAN, 2, 3], [NAN, NAN, 1.0, 2.5]),
        # x[1] of a one-element series is na, so the first weighted window is na.
        (Wma, 2, [1, 2], [NAN, (4.0 * 2 + 2.0 * 1) / (4.0 + 2.0)]),
        # A na inside the weighted window makes it na; plain arithmetic propagates na.
        (Wma, 2, [1, NAN, 3, 4], [NAN, NAN, NAN, (4.0 * 4 + 2.0 * 3) / (4.0 + 2.0)]),
    ],
)
def test_history_reads_and_na_arithmetic(cls, length, inputs, expected):
    ctx = ctx_on(len(inputs))
    assert same(step_all(cls(ctx), ctx, inputs, length), expected)


def test_zero_divisor_gives_infinity_or_na():
    # vwma = sma(src * volume) / sma(volume). Volumes 1, -1, 1 and sources 1, 2, 2:
    # step 2 divides -0.5 by 0 (-inf, not na); step 3 divides 0 by 0 (na).
    bars = hour_bars(3)
    for bar, vol in zip(bars, [1.0, -1.0, 1.0]):
        bar.volume = vol
    ctx = tc.Ctx(tc.Ohlcv.from_bars(bars))
    out = step_all(Vwma(ctx), ctx, [1.0, 2.0, 2.0], 2)
    assert same(out, [NAN, -math.inf, NAN])
    # na leaves as the one NaN pattern, whatever sign the division gave it.
    assert struct.pack("<d", out[2]).hex() == "000000000000f87f"


# --- the step and the cursor -----------------------------------------------------------------


def test_next_before_the_first_advance_reads_bar_0():
    # vwma over two steps weighs the sources by the volumes of the bars the steps read:
    # (1 * v0 + 3 * vb) / (v0 + vb) is 2.0 when both steps read bar 0 (volume 10).
    bars = hour_bars(3)
    ctx = tc.Ctx(tc.Ohlcv.from_bars(bars))
    vwma = Vwma(ctx)
    assert math.isnan(vwma.next(1.0, 2))
    assert vwma.next(3.0, 2) == 2.0
    assert ctx.bar_index == 0 and not ctx.is_initialized  # next never moves the cursor


def test_next_reads_the_bar_under_the_cursor():
    ctx = ctx_on(3)  # volumes 10, 11, 12
    vwma = Vwma(ctx)
    ctx.next()
    vwma.next(1.0, 2)
    ctx.next()
    ctx.next()
    assert vwma.next(3.0, 2) == ((0.0 + 1.0 * 10.0) + 3.0 * 12.0) / 2 / ((0.0 + 10.0 + 12.0) / 2)


def test_two_next_calls_on_one_bar_both_enter_the_history():
    ctx = ctx_on(1)
    sma = Sma(ctx)
    ctx.next()
    assert math.isnan(sma.next(1.0, 2))
    assert sma.next(3.0, 2) == 2.0


def test_collect_runs_every_bar_from_a_fresh_cursor():
    ctx = ctx_on(5)
    assert same(Cum(ctx).collect([1, 2, 3, 4, 5]), [1.0, 3.0, 6.0, 10.0, 15.0])
    assert ctx.bar_index == 4 and ctx.is_initialized
    assert Cum(ctx).collect([1, 2, 3, 4, 5]) == []


def test_collect_continues_from_the_cursor_and_indexes_sources_by_bar_index():
    ctx = ctx_on(5)
    for _ in range(3):
        ctx.next()  # cursor on bar 2
    assert Cum(ctx).collect([1, 2, 3, 4, 5, 6, 7]) == [4.0, 9.0]  # elements 3 and 4; 5, 6 ignored
    assert ctx.bar_index == 4


@pytest.mark.parametrize("source", [(), [], None])
def test_collect_with_empty_or_omitted_source_is_all_na(source):
    ctx = ctx_on(3)
    out = Cum(ctx).collect() if source is None else Cum(ctx).collect(source)
    assert len(out) == 3 and all(math.isnan(v) for v in out)


def test_collect_accepts_any_sequence_of_numbers():
    np = pytest.importorskip("numpy")
    expected = [1.0, 3.0, 6.0]
    assert Cum(ctx_on(3)).collect((1, 2, 3)) == expected
    assert Cum(ctx_on(3)).collect(np.array([1.0, 2.0, 3.0])) == expected
    assert Cum(ctx_on(3)).collect(range(1, 4)) == expected


def test_indicators_on_one_ctx_share_its_cursor():
    ctx = ctx_on(4)
    a, b = Cum(ctx), Cum(ctx)
    assert len(a.collect([1, 1, 1, 1])) == 4
    assert b.collect([1, 1, 1, 1]) == []
    # A ref shares the cursor too; a copy does not.
    ctx2 = ctx_on(4)
    Cum(ctx2.ref()).collect()
    assert ctx2.bar_index == 3 and ctx2.is_initialized
    ctx3 = ctx_on(4)
    Cum(ctx3.copy()).collect()
    assert ctx3.bar_index == 0 and not ctx3.is_initialized


def test_reset_moves_the_cursor_back_but_keeps_the_history():
    ctx = ctx_on(3)
    cum = Cum(ctx)
    assert cum.collect([1, 2, 3]) == [1.0, 3.0, 6.0]
    ctx.reset()
    assert cum.collect([1, 2, 3]) == [7.0, 9.0, 12.0]


def test_collect_after_bars_are_pushed_steps_the_new_bars():
    ohlcv = tc.Ohlcv.from_bars(hour_bars(2))
    ctx = tc.Ctx(ohlcv)
    cum = Cum(ctx)
    assert cum.collect([1, 2, 3]) == [1.0, 3.0]
    ohlcv.push(hour_bars(3)[2])
    assert cum.collect([1, 2, 3]) == [6.0]


# --- errors ----------------------------------------------------------------------------------


def test_step_on_an_empty_store_raises_and_changes_nothing():
    ohlcv = tc.Ohlcv()
    ctx = tc.Ctx(ohlcv)
    sma, vwma = Sma(ctx), Vwma(ctx)
    with pytest.raises(IndexError, match="bar index 0 .* 0 bars"):
        sma.next(5.0, 2)
    with pytest.raises(IndexError):
        vwma.next(5.0, 2)
    assert Cum(ctx).collect([1.0]) == []  # collect never meets a missing bar
    ohlcv.push_many(hour_bars(2))
    # Had the failed steps kept their source (or volume) values, these would be warmed up.
    assert math.isnan(sma.next(1.0, 2))
    assert math.isnan(vwma.next(1.0, 2))
    assert sma.next(3.0, 2) == 2.0


def test_step_on_a_store_that_shrank_under_the_cursor_raises():
    ohlcv = tc.Ohlcv.from_bars(hour_bars(5))
    ctx = tc.Ctx(ohlcv)
    cum = Cum(ctx)
    for _ in range(5):
        ctx.next()
    assert cum.next(1.0) == 1.0
    ohlcv.pop()
    ohlcv.pop()
    with pytest.raises(IndexError, match="bar index 4 is out of range for a store of 3 bars"):
        cum.next(1.0)
    assert cum.collect([1.0] * 5) == []
    ohlcv.push_many(hour_bars(2))
    assert cum.next(1.0) == 2.0  # the failed step left the sum alone


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"_31298_src": None}, TypeError, "argument '_31298_src'"),
        ({"_31298_src": "1"}, TypeError, "argument '_31298_src'"),
        ({"_31299_length": 2.0}, TypeError, "argument '_31299_length'"),
        ({"_31299_length": 2**63}, OverflowError, "argument '_31299_length'"),
        ({"_31299_length": 0}, ValueError, "argument '_31299_length': length must be at least 1, got 0"),
        ({"_31299_length": -3}, ValueError, "argument '_31299_length'"),
        ({"length": 2}, TypeError, "unexpected keyword argument 'length'"),
    ],
)
def test_next_argument_errors_change_nothing(kwargs, exc, message):
    ctx = ctx_on(2)
    sma = Sma(ctx)
    ctx.next()
    with pytest.raises(exc, match=message):
        sma.next(**{"_31298_src": 5.0, **kwargs})
    assert math.isnan(sma.next(1.0, 2))  # the refused call left no value behind
    assert sma.next(3.0, 2) == 2.0


def test_next_binding_by_position_and_keyword():
    ctx = ctx_on(1)
    sma = Sma(ctx)
    assert math.isnan(sma.next(_31299_length=2, _31298_src=1))
    assert sma.next(3, 2) == 2.0  # an int source converts to float
    assert math.isnan(sma.next(5.0, None))  # None selects the default length, 14
    with pytest.raises(TypeError, match="multiple values for argument '_31298_src'"):
        sma.next(1.0, _31298_src=1.0)
    with pytest.raises(TypeError, match="positional argument"):
        sma.next(1.0, 2, 3)


@pytest.mark.parametrize(
    "source, message",
    [
        ("123", "argument '_31266_src': Can't extract `str` to `Vec`"),
        ([1.0, "x"], "argument '_31266_src'"),
        ([1.0, None], "argument '_31266_src'"),
        (5.0, "argument '_31266_src'"),
    ],
)
def test_collect_argument_errors_leave_the_cursor(source, message):
    ctx = ctx_on(3)
    with pytest.raises(TypeError, match=message):
        Cum(ctx).collect(source)
    assert ctx.bar_index == 0 and not ctx.is_initialized


def test_collect_refuses_a_bad_length_before_the_cursor_moves():
    ctx = ctx_on(3)
    with pytest.raises(ValueError, match="argument '_31299_length'"):
        Sma(ctx).collect([1.0, 2.0, 3.0], 0)
    assert not ctx.is_initialized


def test_constructor_takes_a_ctx_only():
    with pytest.raises(TypeError, match="argument 'ctx'"):
        Sma(3)
    with pytest.raises(TypeError):
        Sma()
    assert math.isnan(Sma(ctx=ctx_on(1)).next(1.0))


# --- threads ---------------------------------------------------------------------------------


def run_in_thread(fn):
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            box["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return box


def test_indicator_is_bound_to_its_creating_thread():
    ctx = ctx_on(2)
    sma = Sma(ctx)
    box = run_in_thread(lambda: sma.next(1.0))
    assert isinstance(box["error"], RuntimeError)
    assert str(box["error"]) == "Incr_fn_sma_73aeaf is unsendable, but sent to another thread"
    # An object made on another thread is usable there.
    assert run_in_thread(lambda: Cum(tc.Ctx(tc.Ohlcv.from_bars(hour_bars(2)))).collect([1, 2]))["result"] == [1.0, 3.0]


def test_dropping_an_indicator_on_another_thread_is_reported(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(str(u.exc_value)))
    holder = [Cum(ctx_on(1))]
    run_in_thread(holder.clear)
    assert seen == ["Incr_fn_cum_8ced03 is unsendable, but is being dropped on another thread"]
