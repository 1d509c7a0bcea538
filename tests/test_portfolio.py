"""Portfolios: legs merged on open time, one account's cash, equity and margin, rebalancing to
weights, and a one-leg portfolio that is a Backtest bit for bit."""
import datetime as dt
import math
import pickle
import random
import threading

import pytest

import tarvo
import tarvo_core as tc
from conftest import bits, utc

DAY0 = utc(2024, 1, 1)


def daily(rows, days=None):
    """Bars from (open, close) rows on the given day numbers (0, 1, 2... by default); high and
    low 1 around the body."""
    days = range(len(rows)) if days is None else days
    def at(d):
        return DAY0 + dt.timedelta(days=d)

    return tc.Ohlcv.from_bars([tc.OhlcvBar(at(d), at(d + 1), o, max(o, c) + 1, min(o, c) - 1, c, 1.0)
                               for d, (o, c) in zip(days, rows)])


def run_loop(pf, signals_by_step):
    """The per-step loop: at each step the {leg: signal} of signals_by_step, then the close."""
    for step in pf:
        for leg, signal in signals_by_step.get(step, {}).items():
            pf.signal(leg, signal)
        pf.on_step_close()


# --- one leg is a Backtest ---------------------------------------------------------------------


def walk(n, seed):
    """(open, close) rows of a random walk, each bar opening a little away from the last close."""
    rnd = random.Random(seed)
    rows, c = [], 100.0
    for _ in range(n):
        o = c * (1 + rnd.gauss(0, 0.006))
        c = o * math.exp(rnd.gauss(0, 0.02))
        rows.append((o, c))
    return rows


def random_signals(n, seed, kinds):
    rnd = random.Random(seed)
    return [rnd.choice(kinds)() if rnd.random() < 0.2 else None for _ in range(n)]


MARKET = [tc.Signal.Long, tc.Signal.Short, tc.Signal.Close_all, lambda: tc.Signal.Equity_pct(0.4),
          lambda: tc.Signal.Size(1.5), lambda: tc.Signal.Size(-0.7), lambda: tc.Signal.Cash(250.0)]
BRACKETS = MARKET + [lambda: tc.Signal.Long(stop_loss_pct=0.02, take_profit_pct=0.03),
                     lambda: tc.Signal.Short(trail_pct=0.02), lambda: tc.Signal.Risk(0.05, 3.0),
                     lambda: tc.Signal.Limit(2.0, 95.0, expiry=5), lambda: tc.Signal.Stop(-1.0, 90.0)]

LEVERED = [lambda: tc.Signal.Equity_pct(3.0), lambda: tc.Signal.Equity_pct(-3.0), tc.Signal.Close_all,
           lambda: tc.Signal.Size(2.0)]

ONE_LEG_CASES = {
    "plain": ({}, MARKET),
    "costs": (dict(commission=0.001, commission_fixed=0.5, slippage=0.0005, slippage_ticks=1.0), MARKET),
    "margin": (dict(margin=1.0, commission_per_unit=0.01, commission_min=0.2), MARKET),
    "brackets": (dict(commission=0.0005, slippage=0.0002, bar_path=True), BRACKETS),
    "maintenance": (dict(margin=0.3, maintenance_margin=0.3), LEVERED),
}


def figures(series):
    return {k: (v if not isinstance(v, float) else bits([v])[0]) for k, v in series.items()}


def backtest_run(store, sym, poc, settings, signals, form):
    """The reference: a Backtest driven bar by bar, or by signal_list."""
    bt = tc.Backtest(tc.Ctx(store, sym), 5000.0, poc, **settings)
    if form == "signal_list":
        bt.signal_list(signals)
        return bt
    for k in bt:
        if signals[k] is not None:
            bt.signal(signals[k])
        bt.on_bar_close()
    return bt


def plain(frame):
    """A frame's columns, dtypes and values, floats by their bits and the rest as text."""
    return [(c, str(v.dtype), bits(v.tolist()) if v.dtype.kind == "f" else [str(x) for x in v])
            for c, v in frame.items()]


def results(run):
    """What a one-leg portfolio and a Backtest are compared by, as plain values (a failing
    comparison then keeps no run alive in its traceback)."""
    pf = isinstance(run, tc.Portfolio)
    trades = tarvo.trades_frame(run)
    return {
        "equity": bits(run.equity_list),
        "trades": [(t.to_dict(), bits([t.fees])) for t in (run.leg_trades("eth") if pf else run.trades)],
        "totals": bits([run.fees_paid, run.net_profit, run.open_profit,
                        run.position("eth") if pf else run.position_size]),
        "rejected": [{k: v for k, v in r.items() if k != "leg"} for r in run.rejected_orders],
        "figures": figures(tarvo.stats(run)),
        "frame": plain(trades.drop(columns="leg") if pf else trades),
        "series": plain(tarvo.equity_series(run).reset_index()),
        "legs": sorted(set(trades["leg"])) if pf else [],
    }


@pytest.mark.parametrize("reference", ["loop", "signal_list"])
@pytest.mark.parametrize("form", ["loop", "bulk"])
@pytest.mark.parametrize("poc", [False, True])
@pytest.mark.parametrize("case", ONE_LEG_CASES)
def test_one_leg_is_a_backtest_bit_for_bit(case, poc, form, reference):
    settings, kinds = ONE_LEG_CASES[case]
    store, sym, n = daily(walk(250, 7)), tc.Sym.ETH_USD(), 250
    signals = random_signals(n, 11, kinds)
    bt = backtest_run(store, sym, poc, settings, signals, reference)
    pf = tc.Portfolio({"eth": (store, sym)}, 5000.0, poc, **settings)
    if form == "loop":
        run_loop(pf, {k: {"eth": s} for k, s in enumerate(signals) if s is not None})
    else:
        pf.signal_dict({"eth": signals})
    assert len(bt.closed_trades) > 20  # the run trades
    got, expected = results(pf), results(bt)
    del pf, bt
    assert got.pop("legs") == ["eth"]
    expected.pop("legs")
    assert got == expected


def test_the_one_leg_cases_reach_what_they_test():
    def backtest(case):
        settings, kinds = ONE_LEG_CASES[case]
        return backtest_run(daily(walk(250, 7)), tc.Sym.ETH_USD(), False, settings, random_signals(250, 11, kinds),
                            "signal_list")

    assert backtest("costs").fees_paid > 0
    assert backtest("margin").rejected_orders
    assert backtest("maintenance").margin_calls > 0
    exits = {t.exit.id for t in backtest("brackets").closed_trades}
    assert {"stop loss", "take profit"} <= exits


# --- the merged calendar -----------------------------------------------------------------------


def gapped():
    """Leg a every day 0-4; leg b on days 1 and 3 only."""
    a = daily([(10, 10), (11, 12), (12, 14), (13, 13), (13, 15)])
    b = daily([(20, 20), (25, 24)], days=[1, 3])
    return tc.Portfolio({"a": a, "b": (b, tc.Sym())})


def test_the_calendar_is_every_open_time_of_any_leg():
    pf = gapped()
    assert len(pf) == 5 and pf.legs == ["a", "b"]
    assert pf.times == [DAY0 + dt.timedelta(days=d) for d in range(5)]
    moving = []
    for _ in pf:
        moving.append(pf.step_legs)
    assert moving == [["a"], ["a", "b"], ["a"], ["a", "b"], ["a"]]


def test_a_leg_without_a_bar_neither_fills_nor_moves():
    pf = gapped()
    positions = []
    run = iter(pf)
    next(run)
    pf.signal("a", tc.Signal.Size(2.0))
    positions.append((pf.position("a"), pf.position("b")))
    next(run)  # a fills 2 at 11; b's first bar
    pf.signal("b", tc.Signal.Size(-1.0))
    positions.append((pf.position("a"), pf.position("b")))
    next(run)  # b has no bar: its order waits
    positions.append((pf.position("a"), pf.position("b")))
    next(run)  # b fills -1 at 25, marks 24
    positions.append((pf.position("a"), pf.position("b")))
    next(run)  # b keeps its mark at 24
    positions.append((pf.position("a"), pf.position("b")))
    assert positions == [(0, 0), (2, 0), (2, 0), (2, -1), (2, -1)]
    # a: 2 x (12, 14, 13, 15 - 11); b: -1 x (24 - 25) from step 3 on
    assert pf.equity_list == [1000.0, 1002.0, 1006.0, 1005.0, 1009.0]
    assert pf.leg_stats("b")["bars"] == 2 and pf.leg_stats("b")["price"] == 24.0
    [trade] = pf.leg_trades("b")
    assert trade.entry.fill_bar_index == 1 and trade.entry.price == 25.0  # the leg's own bar index


def test_a_leg_before_its_first_bar_takes_no_orders():
    pf = gapped()
    next(iter(pf))
    with pytest.raises(ValueError, match="leg 'b' has had no bar yet"):
        pf.signal("b", tc.Signal.Size(1.0))
    with pytest.raises(ValueError, match="leg 'b' has had no bar yet"):
        pf.rebalance({"a": 0.5, "b": 0.5})
    pf.rebalance({"b": 0.0})  # nothing to do: no order, no error
    run_loop(pf, {})
    assert (pf.position("a"), pf.position("b")) == (0, 0)


def test_positions_frame_and_the_frames_of_a_portfolio():
    pf = gapped()
    run_loop(pf, {0: {"a": tc.Signal.Size(2.0)}, 1: {"b": tc.Signal.Size(-1.0)}, 3: {"a": tc.Signal.Close_all()}})
    frame = tarvo.positions_frame(pf)
    assert list(frame.columns) == ["a", "b"]
    assert frame["a"].tolist() == [0, 2, 2, 2, 0] and frame["b"].tolist() == [0, 0, 0, -1, -1]
    assert list(frame.index) == [DAY0 + dt.timedelta(days=d) for d in range(5)]
    trades = tarvo.trades_frame(pf)
    assert trades["leg"].tolist() == ["a", "b"]
    # a: 2 from step 1 (open 11) to step 4 (open 13); b: open since step 3 (open 25), marked at 24
    assert trades["entry_time"].tolist() == [DAY0 + dt.timedelta(days=1), DAY0 + dt.timedelta(days=3)]
    assert trades["pnl"].tolist() == [4.0, 1.0]
    s = tarvo.stats(pf)
    assert s["trades"] == 1 and s["final_equity"] == 1005.0 and s["exposure_pct"] == 80.0  # steps 1-4 hold a or b
    assert s["avg_trade_duration_bars"] == 3.0  # steps 1 to 4
    assert s["buy_hold_return_pct"] == pytest.approx((5 / 10 + 4 / 20) / 2 * 100)  # the legs' own, averaged
    assert (s["start"], s["end"]) == (DAY0, DAY0 + dt.timedelta(days=4))
    equity = tarvo.equity_series(pf)
    assert equity.tolist() == [1000.0, 1002.0, 1006.0, 1005.0, 1005.0]


def test_legs_of_different_timeframes_merge():
    hourly = tc.Ohlcv.from_bars([tc.OhlcvBar(DAY0 + dt.timedelta(hours=h), None, 5.0, 6.0, 4.0, 5.0, 1.0)
                                 for h in (0, 6, 12, 18, 24)])
    pf = tc.Portfolio({"d": daily([(1, 1), (1, 1)]), "h": hourly})
    steps = [pf.step_legs for _ in pf]
    assert steps == [["d", "h"], ["h"], ["h"], ["h"], ["d", "h"]]


# --- one account -------------------------------------------------------------------------------


def two_legs(**settings):
    a = daily([(10, 10), (10, 12), (12, 11), (11, 11)])
    b = daily([(20, 20), (20, 18), (18, 19), (19, 19)])
    return tc.Portfolio({"a": a, "b": b}, **settings)


@pytest.mark.parametrize("driver", ["loop", "signal_dict"])
def test_the_account_makes_one_margin_call_for_every_leg(driver):
    import tarvo

    pf = two_legs(maintenance_margin=0.5)
    if driver == "loop":
        run_loop(pf, {0: {"a": tc.Signal.Size(100.0), "b": tc.Signal.Size(100.0)}})
    else:
        pf.signal_dict({"a": [tc.Signal.Size(100.0)], "b": [tc.Signal.Size(100.0)]})
    # Step 1: a 100 at 10 marks 12 (+200), b 100 at 20 marks 18 (-200): equity 1000 against
    # 0.5 x (1200 + 1800) = 1500, so both close there, at those closes; a lone leg's check would
    # see 1200 against 600 (a) and 800 against 900 (b) and close b alone.
    assert pf.margin_calls == 1 and pf.equity_list == [1000.0, 1000.0, 1000.0, 1000.0]
    for leg, price in (("a", 12.0), ("b", 18.0)):
        [trade] = pf.leg_trades(leg)
        assert (trade.exit.id, trade.exit.fill_bar_index, trade.exit.price) == ("margin call", 1, price)
        assert pf.leg_stats(leg)["margin_calls"] == 1
    stats = tarvo.stats(pf)
    assert stats["margin_calls"] == 1 and stats["rejected_orders"] == 0


def test_without_a_maintenance_margin_a_negative_equity_calls_nothing():
    # 1,000 of b at 20 on a capital of 1,000, marked at 18: equity 1,000 - 2,000 = -1,000. Margin
    # calls are opt-in: with no maintenance margin set the trade stays open.
    pf = two_legs()
    run_loop(pf, {0: {"b": tc.Signal.Size(1000.0)}})
    assert pf.equity_list[1] == -1000.0 and pf.margin_calls == 0 and pf.position("b") == 1000.0


def test_orders_size_on_the_shared_equity():
    pf = two_legs()
    # 0.5 x 1000 / 10 = 50 of a, 0.5 x 1000 / 20 = 25 of b; at step 1 the equity is
    # 1000 + 50 x 2 - 25 x 2 = 1050 and a's target 1050 / 12 = 87.5 adds 37.5
    run_loop(pf, {0: {"a": tc.Signal.Equity_pct(0.5), "b": tc.Signal.Equity_pct(0.5)},
                  1: {"a": tc.Signal.Equity_pct(1.0)}})
    assert (pf.position("a"), pf.position("b")) == (87.5, 25.0)
    # step 2: a 50 x (11 - 10) + 37.5 x (11 - 12), b 25 x (19 - 20)
    assert pf.equity_list == [1000.0, 1050.0, 987.5, 987.5]
    assert pf.open_profit == -12.5 and pf.net_profit == 0.0


@pytest.mark.parametrize("share_b, rejected", [(0.6, True), (0.3, False)])
def test_the_margin_counts_every_leg(share_b, rejected):
    # a fills 60 at 10 and marks at 12 first: b's free equity is 1000 + 120 - 60 x 12 = 400,
    # enough for 15 x 20 = 300 but not for 30 x 20 = 600
    pf = two_legs(margin=1.0)
    run_loop(pf, {0: {"a": tc.Signal.Equity_pct(0.6), "b": tc.Signal.Equity_pct(share_b)}})
    assert pf.position("a") == 60.0
    assert pf.position("b") == (0.0 if rejected else 15.0)
    assert pf.rejected_orders == ([{"leg": "b", "id": 0, "bar_index": 1, "reason": "insufficient margin"}]
                                  if rejected else [])


def test_leg_settings_override_the_portfolio_settings():
    pf = two_legs(commission=0.01, leg_settings={"b": {"commission": 0.0, "commission_fixed": 2.0}})
    run_loop(pf, {0: {"a": tc.Signal.Size(50.0), "b": tc.Signal.Size(10.0)}})
    # a: 0.01 x 50 x 10 = 5; b: a fixed 2
    assert (pf.leg_stats("a")["fees_paid"], pf.leg_stats("b")["fees_paid"], pf.fees_paid) == (5.0, 2.0, 7.0)
    assert "fees_paid" in tarvo.stats(pf) and "fees" in tarvo.trades_frame(pf)


# --- rebalancing -------------------------------------------------------------------------------


def whole_units():
    sym = tc.Sym()
    sym.min_qty = 1.0
    return sym


def test_rebalance_orders_reach_the_weights():
    a = daily([(10, 10), (10, 11), (12, 12)])
    b = daily([(30, 30), (30, 33), (30, 30)])
    pf = tc.Portfolio({"a": (a, whole_units()), "b": (b, whole_units())})
    run = iter(pf)
    next(run)
    # 0.5 x 1000 / 10 = 50; -0.25 x 1000 / 30 = -8.33, whole units toward zero
    assert pf.rebalance({"a": 0.5, "b": -0.25}) == {"a": 50.0, "b": -8.0}
    next(run)
    # equity 1000 + 50 x 1 - 8 x 3 = 1026: a to 0.25 x 1026 / 11 = 23.3 (-26.7 -> -26), b flat
    assert pf.equity == 1026.0
    assert pf.rebalance({"a": 0.25, "b": 0.0}) == {"a": -26.0, "b": 8.0}
    next(run)
    # a closes 26 at 12 (+52) and keeps 24 (+48); b covers 8 at 30 (0)
    assert (pf.position("a"), pf.position("b")) == (24.0, 0.0)
    assert pf.equity == 1100.0 and pf.net_profit == 52.0


def test_rebalance_leaves_unnamed_legs_and_reached_targets_alone():
    a = daily([(10, 10), (10, 12), (12, 12)])
    pf = tc.Portfolio({"a": (a, whole_units()), "b": (daily([(5, 5)] * 3), whole_units())})
    next(iter(pf))
    assert pf.rebalance({"a": 0.5}) == {"a": 50.0}
    next(pf)
    # equity 1100: 0.545 x 1100 / 12 = 49.96, less than a whole unit from the 50 held
    assert pf.rebalance({"a": 0.545}) == {}
    assert pf.rebalance({"a": 0.6}) == {"a": 5.0}  # 0.6 x 1100 / 12 = 55
    next(pf)
    assert (pf.position("a"), pf.position("b")) == (55.0, 0.0)


@pytest.mark.parametrize("poc", [False, True])
def test_a_rotation_sells_before_it_buys(poc):
    # b holds 90 x 10 of the 1000 (margin 1.0); rotating to a: in leg order a's buy would find
    # 1000 - 900 = 100 free, but b's sale runs first and frees it
    flat = daily([(10, 10)] * 4)
    pf = tc.Portfolio({"a": (flat, whole_units()), "b": (flat, whole_units())}, process_orders_on_close=poc, margin=1.0)
    run = iter(pf)
    next(run)
    assert pf.rebalance({"b": 0.9}) == {"b": 90.0}
    pf.on_step_close()
    next(run)
    pf.on_step_close()
    assert pf.rebalance({"a": 0.9, "b": 0.0}) == {"a": 90.0, "b": -90.0}
    next(run)
    pf.on_step_close()
    assert (pf.position("a"), pf.position("b"), pf.rejected_orders) == (90.0, 0.0, [])


# --- errors ------------------------------------------------------------------------------------


def test_unknown_legs_are_named():
    pf = two_legs()
    next(iter(pf))
    for call in (lambda: pf.signal("c", tc.Signal.Long()), lambda: pf.rebalance({"a": 0.5, "c": 0.1}),
                 lambda: pf.position("c"), lambda: pf.leg_trades("c"), lambda: pf.cancel("c", 0),
                 lambda: pf.signal_dict({"c": []})):
        with pytest.raises(ValueError, match="no leg named 'c'"):
            call()
    with pytest.raises(ValueError, match="leg_settings: the portfolio has no leg named 'c'"):
        two_legs(leg_settings={"c": {"commission": 0.1}})
    run_loop(pf, {})
    assert (pf.position("a"), pf.position("b"), pf.step) == (0.0, 0.0, 3)


@pytest.mark.parametrize("weight", [math.nan, math.inf])
def test_a_weight_that_is_not_finite_places_nothing(weight):
    pf = two_legs()
    next(iter(pf))
    with pytest.raises(ValueError, match="the weight of leg 'b' must be a finite number"):
        pf.rebalance({"a": 0.5, "b": weight})
    run_loop(pf, {})
    assert (pf.position("a"), pf.position("b")) == (0.0, 0.0)


def bars_at(times):
    return tc.Ohlcv.from_bars([tc.OhlcvBar(t, None, 1.0, 1.0, 1.0, 1.0, 1.0) for t in times])


@pytest.mark.parametrize("times, message", [
    ([utc(2024, 1, 2), utc(2024, 1, 1)], "leg 'x': open times must increase, but bar 1"),
    ([utc(2024, 1, 1), utc(2024, 1, 1)], "leg 'x': open times must increase, but bar 1"),
    ([utc(2024, 1, 1), None], "leg 'x': bar 1 has no open time"),
])
def test_legs_with_unsorted_or_missing_open_times_are_refused(times, message):
    with pytest.raises(ValueError, match=message):
        tc.Portfolio({"ok": daily([(1, 1)]), "x": bars_at(times)})


@pytest.mark.parametrize("make, error, message", [
    (lambda: tc.Portfolio({}), ValueError, "at least one leg"),
    (lambda: tc.Portfolio([]), TypeError, "argument 'legs'"),
    (lambda: tc.Portfolio({"a": 1.0}), TypeError, "leg 'a': expected \\(Ohlcv, Sym\\) or Ohlcv"),
    (lambda: tc.Portfolio({"a": daily([(1, 1)])}, commission=-1.0), ValueError, "commission"),
    (lambda: tc.Portfolio({"a": daily([(1, 1)])}, margin=math.nan), ValueError, "margin must be a finite number"),
    (lambda: tc.Portfolio({"a": daily([(1, 1)])}, leg_settings={"a": {"fee": 1.0}}), TypeError,
     "unexpected setting 'fee'"),
    (lambda: tc.Portfolio({"a": daily([(1, 1)]), "b": daily([(1, 1)])}, maintenance_margin=math.nan), ValueError,
     "maintenance_margin must be a finite number"),
    (lambda: tc.Portfolio({"a": daily([(1, 1)]), "b": daily([(1, 1)])}, leg_settings={"b": {"maintenance_margin": -1.0}}),
     ValueError, "maintenance_margin"),
])
def test_bad_settings_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_a_bulk_run_with_too_many_signals_runs_nothing():
    pf = two_legs()
    with pytest.raises(ValueError, match="signals of leg 'b': 5 items for 4 remaining bars"):
        pf.signal_dict({"a": [tc.Signal.Long()] * 4, "b": [None] * 5})
    with pytest.raises(TypeError, match="argument 'signals'"):
        pf.signal_dict({"a": [1.0]})
    assert pf.step is None and pf.equity_list == []


def test_bulk_after_some_steps_counts_from_each_legs_next_bar():
    pf = two_legs()
    next(iter(pf))
    pf.on_step_close()
    pf.signal_dict({"a": [tc.Signal.Size(1.0), None, None]})  # on a's bar 1: fills at bar 2's open, 12
    assert pf.position("a") == 1.0 and pf.equity_list == [1000.0, 1000.0, 999.0, 999.0]


def test_a_store_changed_after_the_portfolio_was_made_is_refused():
    a = daily([(1, 1), (1, 1)])
    pf = tc.Portfolio({"a": a})
    a.push(tc.OhlcvBar(DAY0 + dt.timedelta(days=5), None, 1.0, 1.0, 1.0, 1.0, 1.0))
    with pytest.raises(RuntimeError, match="the bars of leg 'a' changed"):
        next(iter(pf))
    assert pf.step is None


def test_a_store_changed_during_the_loop_is_refused_when_its_leg_moves():
    # Leg b has bars on days 1 and 3: a bar pushed to it before day 2 (where it does not move)
    # lets day 2 run and stops day 3; writing to a store of no leg changes nothing.
    a = daily([(10, 10), (11, 12), (12, 14), (13, 13), (13, 15)])
    b = daily([(20, 20), (25, 24)], days=[1, 3])
    other = daily([(1, 1)])
    pf = tc.Portfolio({"a": a, "b": b})
    steps = iter(pf)
    assert next(steps) == 0
    other.push(tc.OhlcvBar(DAY0 + dt.timedelta(days=9), None, 1.0, 1.0, 1.0, 1.0, 1.0))
    assert next(steps) == 1
    b.push(tc.OhlcvBar(DAY0 + dt.timedelta(days=9), None, 1.0, 1.0, 1.0, 1.0, 1.0))
    assert next(steps) == 2
    pf.on_step_close()  # fills at the open: the close reads no store
    with pytest.raises(RuntimeError, match="the bars of leg 'b' changed"):
        next(steps)


def test_on_step_close_needs_a_step():
    with pytest.raises(RuntimeError, match="no step has run yet"):
        two_legs().on_step_close()


def test_a_portfolio_is_bound_to_its_thread_and_refuses_pickling():
    pf = two_legs()
    with pytest.raises(TypeError, match="cannot pickle 'Portfolio' object"):
        pickle.dumps(pf)
    errors = []

    def touch():
        try:
            pf.equity
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=touch)
    t.start()
    t.join()
    assert errors == ["PyPortfolio is unsendable, but sent to another thread"]


def frame_portfolio():
    # a: days 0-3; b: days 1 and 3 only.
    return tc.Portfolio({"a": daily([(10, 10)] * 4), "b": daily([(20, 20), (22, 22)], days=[1, 3])}, 1_000.0)


def test_a_frame_of_signals_runs_as_its_dict_of_lists():
    pd = pytest.importorskip("pandas")
    by_frame, by_dict = frame_portfolio(), frame_portfolio()
    times = pd.DatetimeIndex(by_frame.times)
    frame = pd.DataFrame({"a": [tc.Signal.Size(2.0), None, tc.Signal.Close_all(), None],
                          "b": [None, tc.Signal.Size(1.0), float("nan"), None]}, index=times)
    tarvo.signal_frame(by_frame, frame)
    # b's rows map to its own bars: day 1 is its bar 0.
    by_dict.signal_dict({"a": [tc.Signal.Size(2.0), None, tc.Signal.Close_all(), None],
                         "b": [tc.Signal.Size(1.0), None]})
    assert by_frame.equity_list == by_dict.equity_list
    assert [t.to_dict() for t in by_frame.leg_trades("b")] == [t.to_dict() for t in by_dict.leg_trades("b")]
    assert by_frame.position("b") == 1.0 and by_frame.position("a") == 0.0


@pytest.mark.parametrize("make, message", [
    (lambda pd, t: pd.DataFrame({"b": [tc.Signal.Size(1.0)] + [None] * 3}, index=t), "'b' has no bar at step 0"),
    (lambda pd, t: pd.DataFrame({"c": [None] * 4}, index=t), "'c' is no leg of the portfolio"),
    (lambda pd, t: pd.DataFrame({"a": [None] * 5}), "5 rows for 4 remaining steps"),
    (lambda pd, t: pd.DataFrame({"a": [None] * 4}, index=t + pd.Timedelta(hours=1)), "open times of the portfolio"),
])
def test_a_frame_that_does_not_fit_is_refused_before_anything_runs(make, message):
    pd = pytest.importorskip("pandas")
    pf = frame_portfolio()
    with pytest.raises(ValueError, match=message):
        tarvo.signal_frame(pf, make(pd, pd.DatetimeIndex(pf.times)))
    assert pf.step is None and pf.equity_list == []


def test_display_prints_the_account_and_every_leg(capfd):
    pf = frame_portfolio()
    pf.signal_dict({"a": [tc.Signal.Size(2.0), None, None, None]})
    pf.display()
    out = capfd.readouterr().out
    assert "Net Profit" in out and "Fees Paid" in out
    # One row per leg, with its position.
    assert [line.split("|")[1].strip() for line in out.splitlines() if line.startswith("| a ") or
            line.startswith("| b ")] == ["a", "b"]
    assert "2.000000" in out


def test_legs_with_many_open_trades_mark_exactly():
    # Five legs buy 1 on each of their first 12 bars (12 open trades each, a fee on each), then
    # hold: at every step each leg's open profit is the sum, oldest trade first, of
    # (close - entry) x 1 - fee, and the equity is (capital + 0) + those added in leg order.
    legs, n, fee_rate = 5, 30, 0.001
    rows = {f"l{k}": walk(n, 40 + k) for k in range(legs)}
    pf = tc.Portfolio({name: daily(r) for name, r in rows.items()}, 10_000.0, commission=fee_rate)
    got, want = [], []
    for step in pf:
        if step < 12:
            for name in rows:
                pf.signal(name, tc.Signal.Size(1.0))
        pf.on_step_close()
        got.append([pf.leg_stats(name)["open_profit"] for name in rows])
        want.append([])
        for r in rows.values():
            open_profit = 0.0
            for b in range(1, min(step, 12) + 1):  # each order fills at the next bar's open
                open_profit += (r[step][1] - r[b][0]) * 1.0 - fee_rate * r[b][0]
            want[-1].append(open_profit)
    assert [bits(g) for g in got] == [bits(w) for w in want]
    assert bits(pf.equity_list) == bits([(10_000.0 + 0.0) + sum(w) for w in want])
    trades = tarvo.trades_frame(pf)
    last = {name: r[-1][1] for name, r in rows.items()}
    assert bits(trades["pnl"].tolist()) == bits([(last[leg] - e) * 1.0 - fee_rate * e
                                                 for leg, e in zip(trades["leg"], trades["entry_price"])])
    # The bulk form marks the same way.
    bulk = tc.Portfolio({name: daily(r) for name, r in rows.items()}, 10_000.0, commission=fee_rate)
    bulk.signal_dict({name: [tc.Signal.Size(1.0)] * 12 + [None] * (n - 12) for name in rows})
    assert bits(bulk.equity_list) == bits(pf.equity_list)
    assert bits(tarvo.trades_frame(bulk)["pnl"].tolist()) == bits(trades["pnl"].tolist())
