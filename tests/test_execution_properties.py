"""The engine's ledger against the plain-Python model of execution_model.py: costs, conditional
orders, brackets, trailing stops and margin, on random bars and random order mixes, run bar by bar
from Python and natively with signal_list; and a table of hand-worked runs for the subtle rules,
held against both."""
import datetime as dt
import math
import pprint

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarvo_core as tc
from execution_model import NAN, Instrument, Ledger, Settings, Sig, simulate

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
FIELDS = ("closed", "open", "position", "net_profit", "fees_paid", "equity", "rejected", "margin_calls", "pending")


# --- running the engine --------------------------------------------------------------------------

def backtest(bars, instrument, s):
    ohlcv = tc.Ohlcv.from_bars([
        tc.OhlcvBar(T0 + dt.timedelta(hours=i), T0 + dt.timedelta(hours=i + 1), o, h, l, c, 1.0)
        for i, (o, h, l, c) in enumerate(bars)])
    sym = tc.Sym()
    sym.min_tick, sym.min_qty, sym.price_scale = instrument.min_tick, instrument.min_qty, instrument.price_scale
    kw = s.engine_kwargs()
    capital, on_close = kw.pop("initial_capital"), kw.pop("process_orders_on_close")
    return tc.Backtest(tc.Ctx(ohlcv, sym), capital, on_close, **kw)


def ledger_of(bt, last_order_ids):
    return Ledger(
        closed=[(t.size, t.entry.price, t.entry.fill_bar_index, t.exit.price, t.exit.fill_bar_index, t.exit.id,
                 t.pnl, t.fees) for t in bt.closed_trades],
        open=[(t.size, t.entry.price, t.entry.fill_bar_index, t.fees, t.pnl) for t in bt.open_trades],
        position=bt.position_size,
        net_profit=bt.net_profit,
        fees_paid=bt.fees_paid,
        equity=bt.equity_list,
        rejected=bt.rejected_orders,
        margin_calls=bt.margin_calls,
        pending=sorted(bt.pending_orders, key=lambda o: o["id"]),
        last_order_ids=last_order_ids,
    )


def run_python_loop(bars, instrument, s, signals):
    """`for _ in bt: bt.signal(...); bt.on_bar_close()`, every signal of a bar in turn."""
    bt = backtest(bars, instrument, s)
    ids = []
    for b in bt:
        for sig in signals[b] or ():
            bt.signal(sig.call(tc.Signal))
            ids.append(bt.last_order_id)
        bt.on_bar_close()
    return ledger_of(bt, ids)


def run_signal_list(bars, instrument, s, signals):
    bt = backtest(bars, instrument, s)
    bt.signal_list([sigs[0].call(tc.Signal) if sigs else None for sigs in signals])
    return ledger_of(bt, None)


def close(a, b):
    """Floats to 1e-9 (fee splits may add in another order), everything else exactly."""
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is b
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(close(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b if isinstance(a, bool) or isinstance(b, bool) else a == b


def assert_same(engine, model, fields=FIELDS, context=""):
    wrong = [f for f in fields if not close(getattr(engine, f), getattr(model, f))]
    assert not wrong, (f"{context}\nfields that differ: {wrong}\n" + "\n".join(
        f"--- {f}\nengine: {pprint.pformat(getattr(engine, f))}\nmodel:  {pprint.pformat(getattr(model, f))}"
        for f in wrong))


# --- random runs ---------------------------------------------------------------------------------

# Prices stay on a grid of binary fractions, and so do the pct levels and one of the slippages: the
# levels the rules compare with the bar's prices come out exact on both sides.
TICKS = [NAN, 0.25, 0.5, 1.0]
SIZES = [0.5, 1.0, 2.0, 3.0, 5.0, 8.0]
PCTS = [1 / 64, 1 / 32, 1 / 16]

instruments = st.builds(
    Instrument,
    min_tick=st.sampled_from(TICKS),
    min_qty=st.sampled_from([1e-6, 0.001, 0.5, 1.0]),
    price_scale=st.sampled_from([NAN, 1.0, 2.0, 1000.0]),
)

costs_and_margin = st.builds(
    Settings,
    initial_capital=st.sampled_from([300.0, 1000.0, 5000.0]),
    process_orders_on_close=st.booleans(),
    commission=st.sampled_from([0.0, 0.0, 0.001, 1 / 512]),
    commission_fixed=st.sampled_from([0.0, 0.0, 0.5, 2.0]),
    commission_per_unit=st.sampled_from([0.0, 0.0, 0.125]),
    commission_min=st.sampled_from([0.0, 0.0, 1.0, 3.0]),
    slippage=st.sampled_from([0.0, 0.0, 1 / 1024, 0.001]),
    slippage_ticks=st.sampled_from([0.0, 0.0, 1.0, 2.0]),
    margin=st.sampled_from([None, None, 1.0, 0.5, 0.25, 0.1]),
    maintenance_margin=st.sampled_from([None, None, 0.05, 0.2, 0.5]),
    bar_path=st.booleans(),
)


@st.composite
def bar_lists(draw, unit):
    """Bars in whole units of the tick: gaps of a few units or many (through any level near the
    last close), wicks on both sides, prices kept well above zero."""
    n = draw(st.integers(2, 18))
    start = round(100 / unit)
    c = start
    bars = []
    for _ in range(n):
        gap = draw(st.one_of(st.just(0), st.integers(-3, 3), st.integers(-20, 20)))
        o = max(c + gap, start // 4)
        c = max(o + draw(st.integers(-8, 8)), start // 4)
        h = max(o, c) + draw(st.integers(0, 4))
        low = min(o, c) - draw(st.integers(0, 4))
        bars.append((o * unit, h * unit, low * unit, c * unit))
    return bars


@st.composite
def brackets(draw, direction, level, unit):
    """Valid bracket keywords for an entry of `direction` around `level` (the order's limit or stop,
    or the last close for a market order)."""
    if draw(st.booleans()):
        return {}
    kw = {}
    sl = draw(st.sampled_from(["none", "abs", "pct"]))
    if sl == "abs":
        kw["stop_loss"] = level - direction * draw(st.integers(1, 10)) * unit
    elif sl == "pct":
        kw["stop_loss_pct"] = draw(st.sampled_from(PCTS))
    tp = draw(st.sampled_from(["none", "abs", "pct"]))
    if tp == "abs":
        kw["take_profit"] = level + direction * draw(st.integers(1, 10)) * unit
    elif tp == "pct":
        kw["take_profit_pct"] = draw(st.sampled_from(PCTS))
    trail = draw(st.sampled_from(["none", "none", "abs", "pct"]))
    if trail == "abs":
        kw["trail"] = draw(st.integers(1, 6)) * unit
    elif trail == "pct":
        kw["trail_pct"] = draw(st.sampled_from([1 / 128, 1 / 64, 1 / 32]))
    return kw


@st.composite
def signals_for(draw, close_price, unit):
    """One signal of any kind, its levels a few units around the close it is given at."""
    kind = draw(st.sampled_from(["Size", "Size", "Equity_pct", "Long", "Short", "Close_all", "Cash", "Risk",
                                 "Limit", "Limit", "Stop", "Stop", "StopLimit", "StopLimit", "Cancel"]))
    away = st.integers(-2, 8).map(lambda k: k * unit)  # mostly away from the price, sometimes through it
    if kind == "Close_all":
        return Sig.of(kind)
    if kind == "Cancel":
        return Sig.of(kind, draw(st.integers(0, 12)))
    if kind in ("Long", "Short"):
        return Sig.of(kind, **draw(brackets(1 if kind == "Long" else -1, close_price, unit)))
    if kind == "Equity_pct":
        share = draw(st.sampled_from([-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 3.0]))
        kw = draw(brackets(1 if share > 0 else -1, close_price, unit)) if share != 0 else {}
        return Sig.of(kind, share, **kw)
    direction = draw(st.sampled_from([1, -1]))
    if kind == "Size":
        size = direction * draw(st.sampled_from(SIZES))
        return Sig.of(kind, size, **draw(brackets(direction, close_price, unit)))
    if kind == "Cash":
        amount = direction * draw(st.sampled_from([60.0, 150.0, 400.0, 1000.0]))
        return Sig.of(kind, amount, **draw(brackets(direction, close_price, unit)))
    if kind == "Risk":
        risk = direction * draw(st.sampled_from([1 / 64, 1 / 32, 1 / 8]))
        return Sig.of(kind, risk, draw(st.integers(1, 8)) * unit, **draw(brackets(direction, close_price, unit)))
    closing = draw(st.integers(0, 3)) == 0  # size None: closes whatever position it meets
    size = None if closing else direction * draw(st.sampled_from(SIZES))
    if closing:
        direction = draw(st.sampled_from([1, -1]))  # which side of the price its level sits
    expiry = draw(st.sampled_from([None, None, 1, 2, 4]))
    if kind == "Limit":
        level = close_price - direction * draw(away)
        args = (size, level)
    elif kind == "Stop":
        level = close_price + direction * draw(away)
        args = (size, level)
    else:
        stop = close_price + direction * draw(away)
        level = stop + direction * draw(st.integers(-4, 4)) * unit  # the limit, either side of the stop
        args = (size, stop, level)
    kw = {} if closing else draw(brackets(direction, level, unit))
    return Sig.of(kind, *args, expiry=expiry, **kw)


@st.composite
def runs(draw):
    instrument = draw(instruments)
    unit = 0.25 if math.isnan(instrument.min_tick) else instrument.min_tick
    bars = draw(bar_lists(unit))
    signals = []
    for _, _, _, c in bars:
        count = draw(st.sampled_from([0, 0, 0, 1, 1, 1, 1, 1, 2]))
        signals.append([draw(signals_for(c, unit)) for _ in range(count)] or None)
    return instrument, draw(costs_and_margin), bars, signals


@pytest.mark.parametrize("driver", ["python", "signal_list"])
@settings(max_examples=300)
@given(run=runs())
def test_engine_ledger_equals_the_model(driver, run):
    instrument, s, bars, signals = run
    if driver == "python":
        engine = run_python_loop(bars, instrument, s, signals)
        model = simulate(bars, instrument, s, signals)
        fields = FIELDS + ("last_order_ids",)
    else:
        first = [sigs[:1] if sigs else None for sigs in signals]  # signal_list takes one per bar
        engine = run_signal_list(bars, instrument, s, first)
        model = simulate(bars, instrument, s, first)
        fields = FIELDS
    assert_same(engine, model, fields, context=f"instrument={instrument}\nsettings={s}\nbars={bars}\nsignals={signals}")


def bits(value):
    """Every float by its bits (NaN as one value), so that two ledgers compare exactly."""
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    if isinstance(value, (list, tuple)):
        return [bits(v) for v in value]
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    return value


@st.composite
def sparse_runs(draw):
    """runs() with most bars holding and some prices missing: signal_list runs the stretches
    between its signals apart from the full bar cycle, watching only the open trades' levels."""
    instrument, s, bars, signals = draw(runs())
    keep = draw(st.lists(st.booleans(), min_size=len(bars), max_size=len(bars)))
    signals = [sigs[:1] if sigs and k and draw(st.booleans()) else None for sigs, k in zip(signals, keep)]
    missing = draw(st.lists(st.tuples(st.integers(0, len(bars) - 1), st.sampled_from(["bar", "close", "high", "open"])),
                            max_size=3))
    # Highs and lows off the tick grid too: the levels are judged on the rounded range.
    unit = 0.25 if math.isnan(instrument.min_tick) else instrument.min_tick
    off = st.sampled_from([0.0, 0.0, 0.375, 0.5, -0.625])
    bars = [[o, h + draw(off) * unit, lo - draw(off) * unit, c] for o, h, lo, c in bars]
    for i, what in missing:
        if what == "bar":
            bars[i] = [NAN] * 4
        else:
            bars[i]["open high low close".split().index(what)] = NAN
    return instrument, s, [tuple(b) for b in bars], signals


def step_from_python(bt, signals, bars):
    """Up to `bars` bar cycles driven from Python; returns the number run."""
    ran = 0
    for _ in range(bars):
        b = next(bt, None)
        if b is None:
            break
        for sig in signals[b] or ():
            bt.signal(sig.call(tc.Signal))
        bt.on_bar_close()
        ran += 1
    return ran


@settings(max_examples=400)
@given(run=sparse_runs(), split=st.integers(0, 18))
def test_signal_list_gives_the_python_loop_bit_for_bit(run, split):
    instrument, s, bars, signals = run
    loop = backtest(bars, instrument, s)
    step_from_python(loop, signals, len(bars))
    # Two calls with bars stepped from Python between them: a run resumes where the cursor stands.
    native = backtest(bars, instrument, s)
    split = min(split, len(bars))
    items = [sigs[0].call(tc.Signal) if sigs else None for sigs in signals]
    native.signal_list(items[:split])
    at = split + step_from_python(native, signals, 2)
    native.signal_list(items[at:])
    for f in FIELDS:
        got, want = bits(getattr(ledger_of(native, None), f)), bits(getattr(ledger_of(loop, None), f))
        assert got == want, f"{f} differs\ninstrument={instrument}\nsettings={s}\nbars={bars}\nsignals={signals}"
    assert bits(native.net_equity_list) == bits(loop.net_equity_list)


# --- hand-worked runs ----------------------------------------------------------------------------

FLAT = (100, 100, 100, 100)
NONE = Instrument()
S = Sig.of

# (bars, settings, one signal per bar or None, the expected figures). Instrument without tick or
# step: prices and sizes are used as given.
CASES = {
    # Bar 1 opens below the stop (100 < 102) and trades up through it: the stop triggers inside
    # the bar at 102, and a limit of 103 >= 102 is reachable at once, so it fills at 102.
    # Mark at bar 1's close 104: 1000 + (104 - 102) = 1002.
    "stop-limit fills at its stop on the trigger bar": (
        [FLAT, (100, 105, 99, 104), (104, 105, 103, 104)], Settings(),
        [S("StopLimit", 1.0, 102.0, 103.0), None, None],
        dict(open=[(1.0, 102.0, 1, 0.0, 2.0)], equity=[1000.0, 1002.0, 1002.0], pending=[])),
    # Same trigger inside bar 1, but the limit 101 lies below the stop: no fill on that bar even
    # though its low (99) is under 101 (that low may come before the trigger). Bar 2 it is a plain
    # buy limit: low 100 <= 101, fills at min(open 103, 101) = 101.
    "stop-limit with its limit below the stop waits a bar": (
        [FLAT, (100, 105, 99, 104), (103, 104, 100, 101)], Settings(),
        [S("StopLimit", 1.0, 102.0, 101.0), None, None],
        dict(open=[(1.0, 101.0, 2, 0.0, 0.0)], equity=[1000.0, 1000.0, 1000.0])),
    # Bar 1 gaps open above the stop (104 >= 102): a limit at 103 then fills if the low reaches it
    # (103 <= 103), at min(104, 103) = 103.
    "stop-limit triggered by a gap at the open": (
        [FLAT, (104, 106, 103, 105)], Settings(),
        [S("StopLimit", 1.0, 102.0, 103.0), None],
        dict(open=[(1.0, 103.0, 1, 0.0, 2.0)])),
    # Entry at bar 1's open 100; the bar reaches both 96 (low 95) and 105 (high 106), neither
    # crossed at the open: without bar_path the stop fills, at min(100, 96) = 96, pnl -4.
    "stop and target on one bar: the stop without bar_path": (
        [FLAT, (100, 106, 95, 104)], Settings(),
        [S("Size", 1.0, stop_loss=96.0, take_profit=105.0), None],
        dict(closed=[(1.0, 100.0, 1, 96.0, 1, "stop loss", -4.0, 0.0)], net_profit=-4.0)),
    # A rising bar (close 104 >= open 100) goes open -> low -> high: the low meets the stop first.
    "stop and target on a rising bar with bar_path: the stop": (
        [FLAT, (100, 106, 95, 104)], Settings(bar_path=True),
        [S("Size", 1.0, stop_loss=96.0, take_profit=105.0), None],
        dict(closed=[(1.0, 100.0, 1, 96.0, 1, "stop loss", -4.0, 0.0)])),
    # A falling bar (close 97 < open 100) goes open -> high -> low: the target 105 first, +5.
    "stop and target on a falling bar with bar_path: the target": (
        [FLAT, (100, 106, 95, 97)], Settings(bar_path=True),
        [S("Size", 1.0, stop_loss=96.0, take_profit=105.0), None],
        dict(closed=[(1.0, 100.0, 1, 105.0, 1, "take profit", 5.0, 0.0)], net_profit=5.0)),
    # A short mirrors it: a rising bar meets the short's target (below) first.
    "short stop and target on a rising bar with bar_path: the target": (
        [FLAT, (100, 106, 95, 104)], Settings(bar_path=True),
        [S("Size", -1.0, stop_loss=105.0, take_profit=96.0), None],
        dict(closed=[(-1.0, 100.0, 1, 96.0, 1, "take profit", 4.0, 0.0)])),
    # Bar 2 gaps open at 92, under the stop 95: the stop fills at the open, min(92, 95) = 92.
    "gap through a stop fills at the open": (
        [FLAT, FLAT, (92, 93, 90, 91)], Settings(),
        [S("Size", 1.0, stop_loss=95.0), None, None],
        dict(closed=[(1.0, 100.0, 1, 92.0, 2, "stop loss", -8.0, 0.0)], equity=[1000.0, 1000.0, 992.0])),
    # A buy limit at 98 fills at min(100, 98) = 98 in bar 1. On that bar its "open" is 98: the
    # target 99 is not crossed at it (it would be at the bar's open 100), the bar reaches both 97
    # (low 96) and 99 (high 101): the stop, at min(98, 97) = 97, pnl -1.
    "a conditional entry's fill price stands for the open on its bar": (
        [FLAT, (100, 101, 96, 100)], Settings(),
        [S("Limit", 1.0, 98.0, stop_loss=97.0, take_profit=99.0), None],
        dict(closed=[(1.0, 98.0, 1, 97.0, 1, "stop loss", -1.0, 0.0)])),
    # Filled at bar 0's close (100); that bar's low 95 came before the fill and does not count.
    # Bar 1's low 98 meets the stop: exit min(100, 99) = 99.
    "a fill at the close meets nothing more of its bar": (
        [(100, 101, 95, 100), (100, 101, 98, 100)], Settings(process_orders_on_close=True),
        [S("Size", 1.0, stop_loss=99.0), None],
        dict(closed=[(1.0, 100.0, 0, 99.0, 1, "stop loss", -1.0, 0.0)])),
    # Filled at bar 0's close (100), trailing 1 below: 99. Bar 0's high of 102 came before the
    # fill, so the level stays at 99 (it would be 101 if the entry bar moved it); bar 1's low of
    # 100 does not reach 99, and the trade stays open.
    "a trailing level waits for the bar after a fill at the close": (
        [(100, 102, 99, 100), FLAT], Settings(process_orders_on_close=True),
        [S("Size", 1.0, trail=1.0), None],
        dict(closed=[])),
    # Slippage 2%: bought at 100 x 1.02 = 102, trailing 1 below: 101, above the target 100. Bar 1
    # opens at 100, at or beyond both levels: the stop, as when the order within a bar is unknown,
    # at min(100, 101) = 100, sold at 100 x 0.98 = 98: pnl -4.
    "stop and target both crossed at the open: the stop": (
        [FLAT, FLAT], Settings(slippage=0.02),
        [S("Size", 1.0, take_profit=100.0, trail=1.0), None],
        dict(closed=[(1.0, 102.0, 1, 98.0, 1, "trailing stop", -4.0, 0.0)])),
    # Entry 100, trailing 3 below: 97, then after bar 1 max(97, 104 - 3) = 101. Bar 2's low 100
    # meets 101: exit min(103, 101) = 101, pnl +1.
    "trailing stop follows the high": (
        [FLAT, (100, 104, 99, 103), (103, 105, 100, 101)], Settings(),
        [S("Size", 1.0, trail=3.0), None, None],
        dict(closed=[(1.0, 100.0, 1, 101.0, 2, "trailing stop", 1.0, 0.0)])),
    # Slippage 1%: buy at 100 x 1.01 = 101. The target 105 is hit (high 106): the sell would slip
    # to 105 x 0.99 = 103.95 but a take-profit is a limit: max(103.95, 105) = 105. pnl 4.
    "a take-profit is never slipped past its level": (
        [FLAT, FLAT, (102, 106, 101, 103)], Settings(slippage=0.01),
        [S("Size", 1.0, take_profit=105.0), None, None],
        dict(closed=[(1.0, 101.0, 1, 105.0, 2, "take profit", 4.0, 0.0)])),
    # Margin 0.5, capital 1000. Size 30 at 100 needs 1500 > 1000 free: refused at bar 1. Size 20
    # needs 1000 <= 1000: fills at bar 2. Size -50 at bar 3: the 20 close (pnl 0) and the 30 short
    # would need 1500 > 1000 free: refused, the close still fills.
    "margin refuses what equity cannot carry, the closing part still fills": (
        [FLAT, FLAT, FLAT, FLAT], Settings(margin=0.5),
        [S("Size", 30.0), S("Size", 20.0), S("Size", -50.0), None],
        dict(rejected=[{"id": 0, "bar_index": 1, "reason": "insufficient margin"},
                       {"id": 2, "bar_index": 3, "reason": "insufficient margin"}],
             closed=[(20.0, 100.0, 2, 100.0, 3, None, 0.0, 0.0)], open=[], position=0.0)),
    # Fixed 2 + 0.5 a unit. Buy 4 at 100: fee 4. Sell 1 at 110: fee 2.5; the closed copy takes 1/4
    # of the entry fee (1): pnl 10 - 3.5 = 6.5, fees 3.5; 3 left with fee 3. Sell 5 at 120: fee
    # 2 + 2.5 = 4.5, 3/5 to the close (2.7), 2/5 to the new short (1.8): pnl 60 - 5.7 = 54.3.
    # fees_paid 11, net_profit 60.8, last equity 1000 + 60.8 - 1.8 = 1059.
    "fee split over partial closes and a reversal": (
        [FLAT, FLAT, (110, 110, 110, 110), (120, 120, 120, 120)],
        Settings(commission_fixed=2.0, commission_per_unit=0.5),
        [S("Size", 4.0), S("Size", -1.0), S("Size", -5.0), None],
        dict(closed=[(1.0, 100.0, 1, 110.0, 2, None, 6.5, 3.5), (3.0, 100.0, 1, 120.0, 3, None, 54.3, 5.7)],
             open=[(-2.0, 120.0, 3, 1.8, -1.8)], fees_paid=11.0, net_profit=60.8,
             equity=[1000.0, 996.0, 1033.5, 1059.0])),
    # Maintenance 0.5: 20 bought at 100 (equity 1000 is not below 0.5 x 20 x 100 = 1000). Bar 2
    # closes at 90: equity 800 < 0.5 x 20 x 90 = 900: everything closes at 90, pnl -200.
    "maintenance margin call closes everything at the mark": (
        [FLAT, FLAT, (100, 100, 90, 90)], Settings(maintenance_margin=0.5),
        [S("Size", 20.0), None, None],
        dict(closed=[(20.0, 100.0, 1, 90.0, 2, "margin call", -200.0, 0.0)], margin_calls=1,
             equity=[1000.0, 1000.0, 800.0])),
    # Expiry 2 from bar 0: may fill on bars 1 and 2 (lows 99 and 95 stay above 90), and is gone
    # at bar 3 although its low 85 would have filled it.
    "an expired limit is removed before it can fill": (
        [FLAT, (100, 101, 99, 100), (100, 101, 95, 100), (100, 101, 85, 100)], Settings(),
        [S("Limit", 1.0, 90.0, expiry=2), None, None, None],
        dict(closed=[], open=[], pending=[], rejected=[])),
    # A limit that closes the position (size None) waits while flat, then sells the 2 held at
    # max(open 101, 103) = 103 when the high reaches 103.
    "a close-the-position limit waits while flat": (
        [FLAT, FLAT, FLAT, (101, 104, 100, 102)], Settings(),
        [S("Limit", None, 103.0), S("Size", 2.0), None, None],
        dict(closed=[(2.0, 100.0, 2, 103.0, 3, None, 6.0, 0.0)], pending=[])),
}


@pytest.mark.parametrize("driver", [run_python_loop, run_signal_list], ids=["python", "signal_list"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_hand_worked_runs(case, driver):
    bars, s, signals, expected = case
    per_bar = [[sig] if sig else None for sig in signals]
    want = Ledger(**{f: expected.get(f) for f in Ledger.__dataclass_fields__})
    fields = tuple(expected)
    assert_same(simulate(bars, NONE, s, per_bar), want, fields, context="model")
    assert_same(driver(bars, NONE, s, per_bar), want, fields, context="engine")
