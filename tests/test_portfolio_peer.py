"""Portfolios checked against vectorbt: 20 legs of daily random-walk bars with gaps, one account.

Two runs, each with cash sharing and a commission: a monthly rebalance to target weights, and a
signal-driven run. Both sides must make the same fills (leg, bar, size, price), the same fees and the
same equity at every step, to the cent. Where the two libraries' rules differ, a small case below
shows the bar and holds each side to its own rule.

The sizing rule: Tarvo's `rebalance` sizes on the step's close and the account's equity at that
close, and the order fills at the leg's next open (with process_orders_on_close: on the equity of
the step before, filled at this close); vectorbt's `targetpercent` sizes at its own order price. So the rebalance comparison gives vectorbt the orders Tarvo's `rebalance` returned, as
amounts (`from_orders(size_type="amount")`), on the bar where Tarvo's rule says they fill, at that
bar's open taken from the data; the sizes themselves are then checked against the weights, the
close and vectorbt's own account value. The signal run uses fixed sizes, the same on both sides."""
import ctypes
import math

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc

from leakcheck import SANITIZED

# vectorbt compiles its kernels with numba, whose compiler keeps what it builds for the life of the
# process. Under the sanitizer that reads as a leak, the peer's and not ours, so leak tracking
# pauses from the import through this module's tests (the portfolio itself is leak-checked in
# test_portfolio.py and test_leaks.py); every other check of the sanitizer stays on.
_runtime = ctypes.CDLL(None)
_PAUSE = SANITIZED and hasattr(_runtime, "__lsan_disable")
if _PAUSE:
    _runtime.__lsan_disable()
try:
    vbt = pytest.importorskip("vectorbt")
except BaseException:
    if _PAUSE:
        _runtime.__lsan_enable()
    raise


@pytest.fixture(scope="module", autouse=True)
def _leak_tracking_resumes_after_the_module():
    yield
    if _PAUSE:
        _runtime.__lsan_enable()

LEGS, DAYS, EVERY = 20, 504, 21
CAPITAL, FEE = 1_000_000.0, 0.0005
CENT = dict(abs=0.005)
SIZE = dict(rel=1e-9, abs=1e-9)


# --- the universe ------------------------------------------------------------------------------


def universe(seed=3):
    """{name: daily bars}. Leg 0 trades every day; of the others a quarter list 30 to 200 days late,
    a quarter miss about one day in twelve, a quarter do both; every fifth leg has a bar of NaN
    prices about one day in thirty (a halt: the bar is there, with no price)."""
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2022-01-03", periods=DAYS, tz="UTC")
    frames = {}
    for j in range(LEGS):
        close = 40.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.015, DAYS)))
        open_ = np.r_[close[0], close[:-1]] * np.exp(rng.normal(0.0, 0.004, DAYS))
        spread = np.abs(rng.normal(0.0, 0.005, DAYS)) * close
        frame = pd.DataFrame({"Open": open_, "High": np.maximum(open_, close) + spread,
                              "Low": np.minimum(open_, close) - spread, "Close": close, "Volume": 1e5}, index=days)
        keep = np.ones(DAYS, bool)
        if j % 4 in (1, 3):
            keep[: rng.integers(30, 200)] = False
        if j % 4 in (2, 3):
            keep &= rng.random(DAYS) > 1 / 12
        if j % 5 == 4:
            frame.loc[rng.random(DAYS) < 1 / 30, ["Open", "High", "Low", "Close"]] = np.nan
        frames[f"L{j:02d}"] = frame[keep]
    return frames


def whole(name):
    """Odd legs trade whole units (the rebalance rounds their orders toward zero), even ones any size."""
    return int(name[1:]) % 2 == 1


def sym_of(name):
    sym = tc.Sym()
    if whole(name):
        sym.min_qty = 1.0
    return sym


def portfolio(frames, poc=False, **settings):
    legs = {name: (tarvo.from_frame(f, timeframe="1d"), sym_of(name)) for name, f in frames.items()}
    return tc.Portfolio(legs, CAPITAL, poc, commission=FEE, **settings)


def columns(frames, field):
    """One column per leg on the merged calendar, NaN where a leg has no bar."""
    return pd.DataFrame({name: f[field] for name, f in frames.items()})


def fill_step(has_bar, leg, step, poc):
    """The step where an order placed at `step` fills: the leg's next bar with a price (its own bar
    with process_orders_on_close); None past the end."""
    later = np.flatnonzero(has_bar[leg].to_numpy()[step if poc else step + 1:])
    return None if later.size == 0 else int(later[0]) + (step if poc else step + 1)


# --- each side's fills -------------------------------------------------------------------------


def tarvo_fills(pf):
    """{(leg, step): (signed size, price)} from the trades: each entry and each exit is (part of) a
    fill; the parts of one fill share its price."""
    times = {t: k for k, t in enumerate(pd.DatetimeIndex(pf.times))}
    parts = {}
    for r in tarvo.trades_frame(pf).itertuples():
        parts.setdefault((r.leg, times[r.entry_time]), []).append((r.size, r.entry_price))
        if not pd.isna(r.exit_time):
            parts.setdefault((r.leg, times[r.exit_time]), []).append((-r.size, r.exit_price))
    fills = {}
    for key, ps in parts.items():
        assert len({p for _, p in ps}) == 1, f"one fill, several prices: {key} {ps}"
        fills[key] = (math.fsum(q for q, _ in ps), ps[0][1])
    return fills


def vbt_fills(vpf, legs):
    r = vpf.orders.values
    return {(legs[c], int(i)): (s if side == 0 else -s, p)
            for c, i, s, p, side in zip(r["col"], r["idx"], r["size"], r["price"], r["side"])}


def vbt_fees(vpf, legs):
    r = vpf.orders.values
    fees = dict.fromkeys(legs, 0.0)
    for c, f in zip(r["col"], r["fees"]):
        fees[legs[c]] += f
    return fees


def assert_same_run(pf, vpf, frames):
    """Same fills (bar, size, price), fees per leg and in total, and equity at every step."""
    legs = list(frames)
    ours, theirs = tarvo_fills(pf), vbt_fills(vpf, legs)
    assert sorted(ours) == sorted(theirs)
    for key in ours:
        assert ours[key][0] == pytest.approx(theirs[key][0], **SIZE), key
        assert ours[key][1] == theirs[key][1], key  # both the bar's price, untouched
    fees = vbt_fees(vpf, legs)
    for leg in legs:
        assert pf.leg_stats(leg)["fees_paid"] == pytest.approx(fees[leg], **CENT), leg
    assert pf.fees_paid == pytest.approx(sum(fees.values()), **CENT)
    value = vpf.value().to_numpy()
    assert len(pf.equity_list) == len(value)
    np.testing.assert_allclose(pf.equity_list, value, rtol=0, atol=0.005)
    assert pf.equity == pytest.approx(value[-1], **CENT)
    return ours


# --- (a) monthly rebalancing to target weights -------------------------------------------------


def weights_at(rng, listed):
    """Random weights over the listed legs: gross at most 0.9 (the account never runs out of cash
    between the close that sizes and the open that fills), a third at 0, a sixth short, and about
    one leg in eight left out (it keeps what it holds)."""
    w = rng.dirichlet(np.ones(len(listed))) * rng.uniform(0.6, 0.9)
    w[rng.random(len(listed)) < 1 / 3] = 0.0
    w[rng.random(len(listed)) < 1 / 6] *= -1.0
    named = rng.random(len(listed)) >= 1 / 8
    return {leg: float(x) for leg, x, n in zip(listed, w, named) if n}


def rebalance_run(frames, poc, margin, seed=5):
    rng = np.random.default_rng(seed)
    first = {name: f.index[0] for name, f in frames.items()}
    pf = portfolio(frames, poc, margin=margin)
    placed = []  # (step, weights, orders)
    for step in pf:
        if step % EVERY == 0:
            now = pf.times[step]
            weights = weights_at(rng, [leg for leg in frames if first[leg] <= now])
            placed.append((step, weights, pf.rebalance(weights)))
        pf.on_step_close()
    return pf, placed


@pytest.fixture(scope="module")
def frames():
    return universe()


# margin 1.0: Tarvo checks every opening fill against the free equity, as vectorbt checks a buy
# against its cash; the rotation has to sell before it buys for neither to refuse or clip a buy.
@pytest.mark.parametrize("margin", [None, 1.0])
@pytest.mark.parametrize("poc", [False, True])
def test_monthly_rebalancing_matches_vectorbt(frames, poc, margin):
    pf, placed = rebalance_run(frames, poc, margin)
    assert pf.rejected_orders == []
    close, open_ = columns(frames, "Close"), columns(frames, "Open")
    assert list(close.index) == list(pd.DatetimeIndex(pf.times))  # the same merged calendar
    has_bar = close.notna()
    fill_price = close if poc else open_

    # vectorbt gets the orders rebalance returned, on the bar of their fill, at that bar's price
    size = pd.DataFrame(np.nan, index=close.index, columns=close.columns)
    for step, _, orders in placed:
        for leg, q in orders.items():
            at = fill_step(has_bar, leg, step, poc)
            if at is not None:
                assert np.isnan(size.iat[at, size.columns.get_loc(leg)])  # one order per leg and bar
                size.iat[at, size.columns.get_loc(leg)] = q
    vpf = vbt.Portfolio.from_orders(close, size, size_type="amount", price=fill_price, fees=FEE, init_cash=CAPITAL,
                                    cash_sharing=True, group_by=True, call_seq="auto", freq="1D")
    fills = assert_same_run(pf, vpf, frames)
    assert len(fills) == int(size.notna().sum().sum()) > 150  # vectorbt filled every order in full

    # The sizes: weight x equity at the step's close / the leg's last close - its position, whole
    # units toward zero, with the equity and the positions as vectorbt counts them.
    # With process_orders_on_close nothing has filled or been marked yet when the rebalance runs:
    # the equity is the previous step's (as a Backtest's Equity_pct sizes), the price this close.
    value, assets = vpf.value(), vpf.assets()
    last_close = close.ffill()
    checked = 0
    for step, weights, orders in placed:
        if not poc:
            equity, held = value.iat[step], assets.iloc[step]
        elif step == 0:
            equity, held = CAPITAL, assets.iloc[0] * 0.0
        else:
            equity, held = value.iat[step - 1], assets.iloc[step - 1]
        expected = {}
        for leg, w in weights.items():
            q = w * equity / last_close.at[close.index[step], leg] - held[leg]
            if whole(leg):
                if abs(q - round(q)) < 1e-6:
                    continue  # too close to a whole unit to say which way it rounds
                q = float(math.trunc(q))
            if q != 0.0:
                expected[leg] = q
        for leg, q in expected.items():
            assert orders.get(leg) == pytest.approx(q, rel=1e-9), (step, leg)
            checked += 1
        assert set(orders) <= set(weights)
        assert all(leg in expected or (whole(leg) and abs(orders[leg]) >= 1) for leg in orders)
    assert checked > 150
    # the universe has what the test is about: late listings, missing days, a stale price at a rebalance
    starts = [f.index[0] for f in frames.values()]
    assert len(set(starts)) > 5
    assert any(f["Close"].isna().any() for f in frames.values())
    assert any(not has_bar.iat[step, j] and has_bar.iloc[:step, j].any()
               for step, _, orders in placed for j, leg in enumerate(close.columns) if leg in orders)


# --- (b) signals ---------------------------------------------------------------------------------


def signal_plan(frames, seed=9):
    """Per leg and per bar of that leg: 'long', 'short', 'exit' or None, from a walk of states
    (an entry only while flat, an exit only while in a trade; nothing on a bar of NaN, so that no
    two orders wait for the same bar), and the fixed size of each leg: about 6,000 of money at
    its first close, more than a twentieth of the account."""
    rng = np.random.default_rng(seed)
    plans, sizes = {}, {}
    for leg, f in frames.items():
        state, plan = 0, []
        for c in f["Close"]:
            x = rng.random()
            if math.isnan(c):
                plan.append(None)
            elif state == 0 and x < 0.08:
                state = 1 if rng.random() < 0.6 else -1
                plan.append("long" if state > 0 else "short")
            elif state != 0 and x < 0.06:
                state = 0
                plan.append("exit")
            else:
                plan.append(None)
        plans[leg] = plan
        sizes[leg] = float(round(6000.0 / f["Close"].dropna().iloc[0]))
    return plans, sizes


def test_signals_match_vectorbt_with_cash_sharing(frames):
    plans, sizes = signal_plan(frames)
    capital = 100_000.0
    pf = tc.Portfolio({name: (tarvo.from_frame(f, timeframe="1d"), tc.Sym()) for name, f in frames.items()},
                      capital, commission=FEE)
    make = {"long": lambda q: tc.Signal.Size(q), "short": lambda q: tc.Signal.Size(-q),
            "exit": lambda q: tc.Signal.Close_all()}
    pf.signal_dict({leg: [None if a is None else make[a](sizes[leg]) for a in plan] for leg, plan in plans.items()})

    # vectorbt: a signal on a leg's bar is an entry or exit on that leg's next bar with a price, at
    # its open
    close, open_ = columns(frames, "Close"), columns(frames, "Open")
    has_bar = close.notna()
    marks = {kind: pd.DataFrame(False, index=close.index, columns=close.columns) for kind in make}
    for leg, plan in plans.items():
        at = close.index.get_indexer(frames[leg].index)
        for j, a in enumerate(plan):
            step = None if a is None else fill_step(has_bar, leg, at[j], False)
            if step is not None:
                marks[a].iat[step, close.columns.get_loc(leg)] = True
    exits = marks["exit"]
    size = np.array([[sizes[leg] for leg in close.columns]])  # one row, broadcast over the bars
    vpf = vbt.Portfolio.from_signals(close, entries=marks["long"], exits=exits, short_entries=marks["short"],
                                     short_exits=exits, size=size, size_type="amount", price=open_, fees=FEE,
                                     init_cash=capital, cash_sharing=True, group_by=True, call_seq="auto", freq="1D")
    fills = assert_same_run(pf, vpf, frames)
    assert len(fills) > 300
    assert {abs(q) for (leg, _), (q, _) in fills.items()} == set(sizes.values())  # nothing clipped

    # The legs really share the cash: with a twentieth of it each, vectorbt cannot fill them all.
    alone = vbt.Portfolio.from_signals(close, entries=marks["long"], exits=exits, short_entries=marks["short"],
                                       short_exits=exits, size=size, size_type="amount", price=open_, fees=FEE,
                                       init_cash=capital / LEGS, freq="1D")
    r = alone.orders.values
    assert (r["size"] < size[0, r["col"]] - 1e-9).any()


# --- where the rules differ: one bar each --------------------------------------------------------

DAY0 = pd.Timestamp("2024-01-01", tz="UTC")


def bars(rows, days=None):
    """(open, close) rows on the given day numbers; high and low 1 around the body."""
    days = range(len(rows)) if days is None else days
    index = DAY0 + pd.to_timedelta(list(days), unit="D")
    o, c = (np.array([r[k] for r in rows], float) for k in (0, 1))
    return pd.DataFrame({"Open": o, "High": np.maximum(o, c) + 1, "Low": np.minimum(o, c) - 1, "Close": c,
                         "Volume": 1.0}, index=index)


def small(frames, poc=False, **settings):
    return tc.Portfolio({n: (tarvo.from_frame(f, timeframe="1d"), tc.Sym()) for n, f in frames.items()}, 1000.0, poc,
                        **settings)


def step_through(pf, actions):
    """actions: {step: callable(pf)} run before the step's close."""
    for step in pf:
        if step in actions:
            actions[step](pf)
        pf.on_step_close()


@pytest.mark.parametrize("hole", ["missing day", "NaN bar"])
def test_gap_an_order_waits_for_the_legs_next_price_where_vectorbt_drops_it(hole):
    # b has no price on day 1 (no bar, or a bar of NaN): the order placed on day 0 fills at b's next
    # open with a price (day 2, 31); vectorbt, given the order on day 1 where b has no price, places
    # nothing (so the comparison above gives it each order on the leg's next bar)
    b = bars([(30, 30), (math.nan, math.nan), (31, 32)])
    frames = {"a": bars([(10, 10), (10, 10), (10, 10)]), "b": b.drop(b.index[1]) if hole == "missing day" else b}
    pf = small(frames)
    step_through(pf, {0: lambda p: p.rebalance({"b": 0.3})})
    assert [(t.entry.price, t.size) for t in pf.leg_trades("b")] == [(31.0, 10.0)]
    assert tarvo.trades_frame(pf)["entry_time"].tolist() == [DAY0 + pd.Timedelta(days=2)]
    assert pf.equity_list == [1000.0, 1000.0, 1010.0]  # b marked at 30 through day 1
    close = columns(frames, "Close")
    size = pd.DataFrame({"a": np.nan, "b": [np.nan, 10.0, np.nan]}, index=close.index)
    vpf = vbt.Portfolio.from_orders(close, size, price=columns(frames, "Open"), init_cash=1000.0, cash_sharing=True,
                                    group_by=True)
    assert vpf.orders.count() == 0


@pytest.mark.parametrize("call_seq, b_bought", [("default", 10.0), ("auto", 90.0)])
def test_a_rotation_sells_first_where_vectorbt_follows_its_call_sequence(call_seq, b_bought):
    # a holds 90 x 10 of the 1000; on day 2 the rotation sells a and buys b. Tarvo (margin 1.0, so
    # cash counts) runs the sale first and buys all 90; vectorbt in column order ("default") finds
    # 100 of cash for b's buy and fills 10, with "auto" it sells first as Tarvo does.
    frames = {"b": bars([(10, 10)] * 3), "a": bars([(10, 10)] * 3)}  # b first: column order buys first
    pf = small(frames, margin=1.0)
    step_through(pf, {0: lambda p: p.rebalance({"a": 0.9}), 1: lambda p: p.rebalance({"a": 0.0, "b": 0.9})})
    assert (pf.position("a"), pf.position("b"), pf.rejected_orders) == (0.0, 90.0, [])
    close = columns(frames, "Close")
    size = pd.DataFrame({"b": [np.nan, np.nan, 90.0], "a": [np.nan, 90.0, -90.0]}, index=close.index)
    vpf = vbt.Portfolio.from_orders(close, size, price=columns(frames, "Open"), init_cash=1000.0, cash_sharing=True,
                                    group_by=True, call_seq=call_seq)
    assert vpf.assets().iloc[-1].to_dict() == {"b": b_bought, "a": 0.0}


@pytest.mark.parametrize("margin, position", [(None, 120.0), (1.0, 0.0)])
def test_an_order_beyond_the_cash_where_vectorbt_fills_what_the_cash_buys(margin, position):
    # 120 x 10 against 1000 of cash: Tarvo without a margin fills it all (the cash goes below zero),
    # with margin 1.0 it refuses the whole opening order; vectorbt fills the part the cash pays for,
    # fee included: 1000 / (10 x 1.01)
    frames = {"a": bars([(10, 10)] * 3)}
    settings = {} if margin is None else {"margin": margin}
    pf = small(frames, commission=0.01, **settings)
    step_through(pf, {0: lambda p: p.signal("a", tc.Signal.Size(120.0))})
    assert pf.position("a") == position
    assert [r["reason"] for r in pf.rejected_orders] == ([] if margin is None else ["insufficient margin"])
    close = columns(frames, "Close")
    vpf = vbt.Portfolio.from_orders(close, pd.DataFrame({"a": [np.nan, 120.0, np.nan]}, index=close.index),
                                    price=columns(frames, "Open"), fees=0.01, init_cash=1000.0)
    assert vpf.assets()["a"].iloc[-1] == pytest.approx(1000.0 / 10.1, rel=1e-12)


def test_the_sizing_price_tarvo_the_close_vectorbt_its_order_price():
    # weight 0.5 on day 0: Tarvo sizes on the close, 0.5 x 1000 / 10 = 50, and fills at day 1's
    # open 12.5; vectorbt's targetpercent at the order price 12.5 buys 0.5 x 1000 / 12.5 = 40
    frames = {"a": bars([(10, 10), (12.5, 12), (12, 12)])}
    pf = small(frames)
    step_through(pf, {0: lambda p: p.rebalance({"a": 0.5})})
    assert pf.position("a") == 50.0 and pf.leg_trades("a")[0].entry.price == 12.5
    close = columns(frames, "Close")
    vpf = vbt.Portfolio.from_orders(close, pd.DataFrame({"a": [np.nan, 0.5, np.nan]}, index=close.index),
                                    size_type="targetpercent", price=columns(frames, "Open"), init_cash=1000.0)
    assert vpf.assets()["a"].iloc[-1] == pytest.approx(40.0, rel=1e-12)


@pytest.mark.parametrize("poc", [False, True])
def test_the_fee_counts_on_the_bar_of_the_fill_on_both_sides(poc):
    # 50 bought at 10 (the open of day 1, or the close of day 0 with process_orders_on_close) with 1 %:
    # a fee of 5 comes off the equity of the fill's bar on both sides, nowhere else
    frames = {"a": bars([(9, 10), (10, 11), (11, 12)])}
    pf = small(frames, poc, commission=0.01)
    step_through(pf, {0: lambda p: p.signal("a", tc.Signal.Size(50.0))})
    close = columns(frames, "Close")
    at = 0 if poc else 1
    size = pd.DataFrame({"a": [50.0 if k == at else np.nan for k in range(3)]}, index=close.index)
    vpf = vbt.Portfolio.from_orders(close, size, price=close if poc else columns(frames, "Open"), fees=0.01,
                                    init_cash=1000.0)
    expected = [995.0, 1045.0, 1095.0] if poc else [1000.0, 1045.0, 1095.0]
    assert pf.equity_list == pytest.approx(expected, abs=1e-9)
    assert vpf.value().to_numpy().ravel().tolist() == pytest.approx(expected, abs=1e-9)


def test_a_leg_without_a_bar_keeps_its_mark_as_vectorbt_fills_the_close_forward():
    frames = {"a": bars([(10, 10), (10, 10), (10, 10), (10, 10)]), "b": bars([(20, 20), (20, 24), (30, 26)],
                                                                               days=[0, 1, 3])}
    pf = small(frames)
    step_through(pf, {0: lambda p: p.signal("b", tc.Signal.Size(10.0))})
    close = columns(frames, "Close")
    vpf = vbt.Portfolio.from_orders(close, pd.DataFrame({"a": np.nan, "b": [np.nan, 10.0, np.nan, np.nan]},
                                                        index=close.index), price=columns(frames, "Open"),
                                    init_cash=1000.0, cash_sharing=True, group_by=True)
    assert pf.equity_list == [1000.0, 1040.0, 1040.0, 1060.0] == vpf.value().tolist()


def test_a_second_rebalance_before_the_leg_trades_again_still_reaches_the_weight():
    # b has no bar on days 1 and 2. The rebalance of day 0 orders 10 (0.3 x 1000 / 30); on day 1, with
    # that order still waiting, a rebalance to 0.1 counts it and orders -6.67, so that b holds
    # 0.1 x 1000 / 30 = 3.33 once both fill on day 3. (vectorbt has no order that waits.)
    frames = {"a": bars([(10, 10)] * 4), "b": bars([(30, 30), (30, 30)], days=[0, 3])}
    pf = small(frames)
    step_through(pf, {0: lambda p: p.rebalance({"b": 0.3}), 1: lambda p: p.rebalance({"b": 0.1})})
    assert pf.position("b") == pytest.approx(1000.0 * 0.1 / 30.0, rel=1e-9)
