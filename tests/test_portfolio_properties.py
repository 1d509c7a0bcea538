"""The portfolio engine against the plain-Python model of portfolio_model.py: random legs on
random calendars with gaps (each leg starting and ending at its own step, bars missing inside),
random orders of every kind per leg, random rebalances to weights (zero and negative ones too),
costs and margin per portfolio and per leg; run step by step from Python and in bulk with
signal_dict. And a few hand-worked runs for the rules of the account, held against both."""
import datetime as dt
import math
import pprint

import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st

import tarvo_core as tc
from execution_model import NAN, Instrument, Settings, Sig
from portfolio_model import Leg, PortfolioLedger, run
# The single-instrument property test's order mix, instruments and float comparison: every leg
# sees the very orders the single-leg engine is held to.
from test_execution_properties import close, instruments, signals_for

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
S = Sig.of
COST_KEYS = ("commission", "commission_fixed", "commission_per_unit", "commission_min", "slippage",
             "slippage_ticks", "margin", "maintenance_margin", "bar_path")


# --- running the engine --------------------------------------------------------------------------

def sym_of(instrument):
    sym = tc.Sym()
    sym.min_tick, sym.min_qty, sym.price_scale = instrument.min_tick, instrument.min_qty, instrument.price_scale
    return sym


def portfolio(legs, capital, on_close, base, overrides):
    """legs: the model's Leg list (times are hours after T0); base: the portfolio's cost and margin
    keywords; overrides: {leg name: keywords} for leg_settings."""
    stores = {}
    for leg in legs:
        bars = [tc.OhlcvBar(T0 + dt.timedelta(hours=t), T0 + dt.timedelta(hours=t + 1), o, h, l, c, 1.0)
                for t, (o, h, l, c) in zip(leg.times, leg.bars)]
        stores[leg.name] = (tc.Ohlcv.from_bars(bars), sym_of(leg.instrument))
    return tc.Portfolio(stores, capital, on_close, **base, leg_settings=overrides or None)


def ledger_of(pf, order_ids, rebalanced):
    legs = {}
    for name in pf.legs:
        trades = pf.leg_trades(name)
        figures = pf.leg_stats(name)
        legs[name] = {
            "closed": [(t.size, t.entry.price, t.entry.fill_bar_index, t.exit.price, t.exit.fill_bar_index, t.exit.id,
                        t.pnl, t.fees) for t in trades if t.is_closed],
            "open": [(t.size, t.entry.price, t.entry.fill_bar_index, t.fees, t.pnl) for t in trades if not t.is_closed],
            "position": pf.position(name),
            "net_profit": figures["net_profit"],
            "fees_paid": figures["fees_paid"],
        }
    return PortfolioLedger(pf.equity_list, legs, pf.rejected_orders, order_ids, rebalanced,
                           (pf.net_profit, pf.open_profit, pf.fees_paid), pf.margin_calls)


def run_engine(run_, signals=None):
    """The step loop over every step, or with `signals`, over the first len(steps) steps and then
    signal_dict with them."""
    legs, capital, on_close, base, overrides, steps = run_
    pf = portfolio(legs, capital, on_close, base, overrides)
    ids, rebalanced = [], []
    for step in (pf if signals is None or steps else ()):
        for action in steps[step]:
            if action[0] == "signal":
                pf.signal(action[1], action[2].call(tc.Signal))
                ids.append(pf.last_order_id)
            elif action[0] == "early":
                with pytest.raises(ValueError, match=f"leg '{action[1]}' has had no bar yet"):
                    pf.signal(action[1], action[2].call(tc.Signal))
            else:
                try:
                    rebalanced.append(pf.rebalance(action[1]))
                except ValueError as e:  # a leg without a price, or no positive equity: nothing placed
                    rebalanced.append(("refused", "positive equity" in str(e)))
        pf.on_step_close()
        if signals is not None and step + 1 == len(steps):
            break
    if signals is not None:
        pf.signal_dict({name: [s.call(tc.Signal) if s is not None else None for s in items]
                        for name, items in signals.items()})
    return ledger_of(pf, ids, rebalanced)


FIELDS = ("equity", "legs", "rejected", "order_ids", "rebalanced", "totals", "margin_calls")


def assert_same(engine, model, context=""):
    wrong = [f for f in FIELDS if not close(getattr(engine, f), getattr(model, f))]
    assert not wrong, (f"{context}\nfields that differ: {wrong}\n" + "\n".join(
        f"--- {f}\nengine: {pprint.pformat(getattr(engine, f))}\nmodel:  {pprint.pformat(getattr(model, f))}"
        for f in wrong))


# --- random portfolios ---------------------------------------------------------------------------

# As in the single-leg test, prices are whole units of the tick (binary fractions), so that the
# levels compared with the bars come out exact on both sides.
costs = st.fixed_dictionaries({
    "commission": st.sampled_from([0.0, 0.0, 0.001, 1 / 512]),
    "commission_fixed": st.sampled_from([0.0, 0.0, 0.5, 2.0]),
    "commission_per_unit": st.sampled_from([0.0, 0.0, 0.125]),
    "commission_min": st.sampled_from([0.0, 0.0, 1.0]),
    "slippage": st.sampled_from([0.0, 0.0, 1 / 1024, 0.001]),
    "slippage_ticks": st.sampled_from([0.0, 0.0, 1.0]),
    "margin": st.sampled_from([None, None, 1.0, 0.5, 0.25]),
    "maintenance_margin": st.sampled_from([None, None, None, 1.0, 0.5, 0.25]),
    "bar_path": st.booleans(),
})
WEIGHTS = st.one_of(st.sampled_from([0.0, 0.0, -1.0, -0.5, -0.25, 0.1, 0.25, 0.5, 1.0, 1.5]),
                    st.floats(-1.5, 1.5, allow_nan=False, allow_infinity=False))


@st.composite
def calendars(draw, legs):
    """Each leg's steps of a common clock: its own first and last step, some steps missing
    between (so the merged calendar has steps where only some legs trade)."""
    span = draw(st.integers(4, 24))
    out = []
    for _ in range(legs):
        if draw(st.integers(0, 3)):  # most legs span most of the clock, a few start or end anywhere
            first = draw(st.integers(0, span // 3))
            last = draw(st.integers(span - 1 - span // 3, span - 1))
        else:
            first = draw(st.integers(0, span - 1))
            last = draw(st.integers(first, span - 1))
        keep = [draw(st.integers(0, 4)) > 0 for _ in range(first, last + 1)]
        out.append(tuple(t for k, t in zip(keep, range(first, last + 1)) if k or t in (first, last)))
    return out


@st.composite
def walks(draw, n, unit):
    """n bars in whole units, opening near the last close, wicks on both sides, well above zero."""
    start = round(draw(st.sampled_from([40, 100, 250])) / unit)
    c, bars = start, []
    for _ in range(n):
        o = max(c + draw(st.one_of(st.just(0), st.integers(-3, 3), st.integers(-15, 15))), start // 4)
        c = max(o + draw(st.integers(-8, 8)), start // 4)
        bars.append((o * unit, (max(o, c) + draw(st.integers(0, 4))) * unit,
                     (min(o, c) - draw(st.integers(0, 4))) * unit, c * unit))
    return tuple(bars)


@st.composite
def portfolios(draw):
    """(model legs, capital, on_close, base keywords, leg_settings)."""
    count = draw(st.integers(2, 5))
    base = draw(costs)
    overrides, legs = {}, []
    for k, times in enumerate(draw(calendars(count))):
        name = f"L{k}"
        instrument = draw(instruments)
        unit = 0.25 if math.isnan(instrument.min_tick) else instrument.min_tick
        own = {}
        if draw(st.integers(0, 2)) == 0:  # some legs override some of the portfolio's settings
            theirs = draw(costs)
            own = {key: theirs[key] for key in COST_KEYS if draw(st.booleans())}
            if own:
                overrides[name] = own
        legs.append(Leg(name, times, draw(walks(len(times), unit)), instrument, Settings(**{**base, **own})))
    capital = draw(st.sampled_from([500.0, 1000.0, 5000.0]))
    return legs, capital, draw(st.booleans()), base, overrides


def unit_of(leg):
    return 0.25 if math.isnan(leg.instrument.min_tick) else leg.instrument.min_tick


def walk_calendar(legs):
    """Per step of the merged calendar: the legs that have started by then, each with its current
    close (the level an order given there is placed around), and the legs that move."""
    calendar = sorted({t for leg in legs for t in leg.times})
    out = []
    for t in calendar:
        current = {}
        for leg in legs:
            done = [b for tb, b in zip(leg.times, leg.bars) if tb <= t]
            if done:
                current[leg.name] = done[-1][3]
        out.append((current, [leg.name for leg in legs if t in leg.times]))
    return out


@st.composite
def loop_runs(draw, portfolio_=None, count=None):
    """A portfolio and the actions of each of its steps (of the first `count` steps only, if given)."""
    legs, capital, on_close, base, overrides = portfolio_ or draw(portfolios())
    by_name = {leg.name: leg for leg in legs}
    steps = []
    for current, moving in walk_calendar(legs)[:count]:
        actions = []
        for _ in range(draw(st.sampled_from([0, 0, 1, 1, 1, 2, 3]))):
            if draw(st.integers(0, 4)) == 0:
                named = draw(st.lists(st.sampled_from(sorted(current)), min_size=1, unique=True))
                weights = {name: draw(WEIGHTS) for name in named}
                if len(current) < len(legs) and draw(st.booleans()):
                    # a leg that has not started: at weight zero (nothing held) no order and no
                    # error; at any other the whole call is refused, nothing placed on any leg
                    waiting = draw(st.sampled_from([n for n in by_name if n not in current]))
                    weights[waiting] = 0.0 if draw(st.integers(0, 3)) else 0.5
                actions.append(("rebalance", weights))
            elif len(current) < len(legs) and draw(st.integers(0, 9)) == 0:
                # an order for a leg before its first bar: refused, nothing placed
                waiting = draw(st.sampled_from([n for n in by_name if n not in current]))
                actions.append(("early", waiting, S("Size", 1.0)))
            else:
                # mostly the legs that move at the step, sometimes one that waits for its next bar
                pool = moving if moving and draw(st.integers(0, 3)) else sorted(current)
                name = draw(st.sampled_from(pool))
                actions.append(("signal", name, draw(signals_for(current[name], unit_of(by_name[name])))))
        steps.append(actions)
    return legs, capital, on_close, base, overrides, steps


def describe(legs, capital, on_close, base, overrides, actions):
    return (f"capital={capital} on_close={on_close}\nbase={base}\nleg_settings={overrides}\n"
            + "\n".join(f"{leg.name}: {leg.instrument} times={leg.times}\n  bars={leg.bars}" for leg in legs)
            + f"\nactions={pprint.pformat(actions)}")


def note(model):
    """Labels for --hypothesis-show-statistics: what a run reached."""
    if any(figures["closed"] for figures in model.legs.values()):
        event("some leg closed a trade")
    if model.rejected:
        event("the margin refused an order")
    if model.margin_calls:
        event("the account made a margin call")
    if any(r and not isinstance(r, tuple) for r in model.rebalanced):
        event("a rebalance ordered")
    if any(isinstance(r, tuple) for r in model.rebalanced):
        event("a rebalance was refused")
    if sum(1 for figures in model.legs.values() if figures["position"] != 0.0) >= 2:
        event("two legs or more held a position at the end")


@settings(max_examples=200)
@given(run_=loop_runs())
def test_step_loop_equals_the_model(run_):
    legs, capital, on_close, base, overrides, steps = run_
    model = run(legs, capital, on_close, steps)
    note(model)
    assert_same(run_engine(run_), model, context=describe(*run_))


@st.composite
def bulk_runs(draw):
    """A portfolio, the actions of the first steps run from Python (none in most runs), and each
    leg's list of signals for the rest of its bars (some legs without one, some lists short)."""
    portfolio_ = draw(portfolios())
    legs = portfolio_[0]
    calendar = sorted({t for leg in legs for t in leg.times})
    first = 0 if draw(st.integers(0, 2)) else draw(st.integers(0, len(calendar)))
    *_, before = draw(loop_runs(portfolio_, first))
    bulk_from = calendar[first] if first < len(calendar) else math.inf
    signals = {}
    for leg in legs:
        if draw(st.integers(0, 4)) == 0:
            continue  # a leg without a list places nothing
        done = sum(1 for t in leg.times if t < bulk_from)  # the list counts from the leg's next bar
        items = [draw(signals_for(c, unit_of(leg))) if draw(st.booleans()) else None
                 for _, _, _, c in leg.bars[done:]]
        signals[leg.name] = items[:draw(st.integers(0, len(items)))] if draw(st.integers(0, 3)) == 0 else items
    return (*portfolio_, before, signals)


@settings(max_examples=150)
@given(run_=bulk_runs())
def test_signal_dict_equals_the_model(run_):
    legs, capital, on_close, base, overrides, before, signals = run_
    model = run(legs, capital, on_close, before, signals)
    note(model)
    assert_same(run_engine(run_[:6], signals), model, context=describe(*run_[:6]) + f"\nsignals={signals}")


# --- hand-worked runs ----------------------------------------------------------------------------

def flat(price, n=1):
    return ((price, price, price, price),) * n


def leg(name, times, bars, min_qty=NAN):
    return Leg(name, tuple(times), tuple(bars), Instrument(min_qty=min_qty), Settings())


# (legs, process_orders_on_close, portfolio keywords, actions per step, the expected figures).
# Capital 1000 throughout.
HAND = {
    # b has bars at steps 0 and 3 only. Step 0: a 0.5 x 1000 / 10 = 50, b a plain -10. Step 1: a
    # fills 50 at 10 and marks 11 (1050); b's order waits for b's next bar. There b targets
    # -0.5 x 1050 / 20 (its last close) = -26.25 from its position (Equity_pct does not count the
    # queued -10). Step 2: a marks 13 (1150); b is still marked flat at 20. Step 3: b sells 36.25
    # at 20 and marks 16 (+145), a marks 12 (+100): 1245.
    "a leg without a bar keeps its mark and its orders wait": (
        [leg("a", range(4), flat(10) + ((10, 11, 9, 11), (11, 13, 11, 13), (13, 13, 12, 12))),
         leg("b", (0, 3), flat(20) + ((20, 21, 15, 16),))],
        False, {},
        [[("signal", "a", S("Equity_pct", 0.5)), ("signal", "b", S("Size", -10.0))],
         [("signal", "b", S("Equity_pct", -0.5))], [], []],
        dict(equity=[1000.0, 1050.0, 1150.0, 1245.0], positions={"a": 50.0, "b": -36.25},
             open_b=[(-10.0, 20.0, 1, 0.0, 40.0), (-26.25, 20.0, 1, 0.0, 105.0)])),
    # Margin 1.0: c buys 90 at 10 at step 1 (900 of the 1000). At step 1 a orders 50, c sells its
    # 90; at step 2 c's sale goes first although c comes last in leg order, so a finds 1000 free
    # (in leg order it would find 1000 - 900 = 100 < 500 and be refused).
    "a leg that sells against its position fills first": (
        [leg(n, range(3), flat(10, 3), 1.0) for n in "abc"], False, dict(margin=1.0),
        [[("signal", "c", S("Size", 90.0))], [("signal", "a", S("Size", 50.0)), ("signal", "c", S("Size", -90.0))],
         []],
        dict(equity=[1000.0] * 3, positions={"a": 50.0, "b": 0.0, "c": 0.0}, rejected=[])),
    # As above, c's sale given as -100 then +10: together they sell, so c still goes first (it
    # closes its 90, opens and covers a short of 10, all on the 1000 free).
    "queued orders that sell together fill first": (
        [leg(n, range(3), flat(10, 3), 1.0) for n in "abc"], False, dict(margin=1.0),
        [[("signal", "c", S("Size", 90.0))],
         [("signal", "a", S("Size", 50.0)), ("signal", "c", S("Size", -100.0)), ("signal", "c", S("Size", 10.0))],
         []],
        dict(equity=[1000.0] * 3, positions={"a": 50.0, "b": 0.0, "c": 0.0}, rejected=[])),
    # Margin 0.5, fills on the close; leg order b, a. Step 0: a buys 10 at 100 (exposure 1000).
    # Step 1: a's bar closes at 120, but b's close event comes first, while a is still marked at
    # 100: b's free equity is 1000 + 0 - 0.5 x 1000 = 500, short of 0.5 x 110 x 10 = 550 (with a
    # at 120 it would be 1000 + 200 - 600 = 600, enough). Then a marks 120: 1200.
    "the other legs count as of their last mark": (
        [leg("b", (0, 1), flat(10, 2)), leg("a", (0, 1), flat(100) + ((100, 120, 100, 120),))],
        True, dict(margin=0.5),
        [[("signal", "a", S("Size", 10.0))], [("signal", "b", S("Size", 110.0))]],
        dict(equity=[1000.0, 1200.0], positions={"a": 10.0, "b": 0.0},
             rejected=[{"leg": "b", "id": 0, "bar_index": 1, "reason": "insufficient margin"}])),
    # Whole units. Step 0: a 0.5 x 1000 / 10 = 50, b 0.5 x 1000 / 20 = 25 (b fills at step 2, its
    # next bar). Step 1: a holds its 50: no order; b's target 0.25 x 1000 / 20 = 12.5 counts from
    # the 25 it will hold: -12.5, whole units toward zero: -12.
    "a rebalance counts the queued market orders": (
        [leg("a", range(3), flat(10, 3), 1.0), leg("b", (0, 2), flat(20, 2), 1.0)], False, {},
        [[("rebalance", {"a": 0.5, "b": 0.5})], [("rebalance", {"a": 0.5, "b": 0.25})], []],
        dict(equity=[1000.0] * 3, positions={"a": 50.0, "b": 13.0}, rebalanced=[{"a": 50.0, "b": 25.0}, {"b": -12.0}])),
    # Fills on the close, whole units. Step 0: a 1.0 x 1000 / 10 = 100, filled at 10. Step 1
    # (close 12): between the open and the close the account's equity is still step 0's 1000, so
    # 0.5 x 1000 / 12 = 41.67 and the change -58.33 becomes -58 (on 1200 it would be -50). The sale
    # gains 58 x 2 and the 42 kept 42 x 2: 1200.
    "with fills on the close a rebalance sizes on the step before": (
        [leg("a", (0, 1), flat(10) + ((10, 12, 10, 12),), 1.0), leg("b", (0, 1), flat(5, 2), 1.0)], True, {},
        [[("rebalance", {"a": 1.0})], [("rebalance", {"a": 0.5, "b": 0.0})]],
        dict(equity=[1000.0, 1200.0], positions={"a": 42.0, "b": 0.0}, rebalanced=[{"a": 100.0}, {"a": -58.0}])),
    # Maintenance 0.5. Step 1: a holds 100 at 10, b -45 at 20, c 5 at 10: equity 1000 against
    # 0.5 x (1000 + 900 + 50) = 975. Step 2: a marks 5 (-500), b 26 (-270), c has no bar and keeps
    # its 5 at 10: equity 230 against 0.5 x (500 + 1170 + 50) = 860, so the account calls: a and b
    # close at their prices, c (which cannot fill) keeps its trade. Step 3: only c moves; 230
    # against 0.5 x 50 calls nothing.
    "the account's margin call closes the legs with a bar at the step": (
        [leg("a", range(3), flat(10, 2) + ((10, 10, 5, 5),)), leg("b", range(3), flat(20, 2) + ((20, 26, 20, 26),)),
         leg("c", (0, 1, 3), flat(10, 3))],
        False, dict(maintenance_margin=0.5),
        [[("signal", "a", S("Size", 100.0)), ("signal", "b", S("Size", -45.0)), ("signal", "c", S("Size", 5.0))],
         [], [], []],
        dict(equity=[1000.0, 1000.0, 230.0, 230.0], positions={"a": 0.0, "b": 0.0, "c": 5.0}, margin_calls=1)),
}


def hand_figures(ledger):
    return dict(equity=ledger.equity, positions={n: v["position"] for n, v in ledger.legs.items()},
                open_b=ledger.legs.get("b", {}).get("open"), rejected=ledger.rejected, rebalanced=ledger.rebalanced,
                margin_calls=ledger.margin_calls)


@pytest.mark.parametrize("driver", ["model", "engine"])
@pytest.mark.parametrize("case", HAND.values(), ids=HAND.keys())
def test_hand_worked_runs(case, driver):
    legs, on_close, base, steps, expected = case
    legs = [Leg(lg.name, lg.times, lg.bars, lg.instrument, Settings(**base)) for lg in legs]
    if driver == "model":
        got = run(legs, 1000.0, on_close, steps)
    else:
        got = run_engine((legs, 1000.0, on_close, base, {}, steps))
    figures = hand_figures(got)
    assert {k: figures[k] for k in expected} == expected
