"""Costs, brackets and conditional orders checked against backtesting.py.

With the same whole-unit orders on its GOOG daily and EURUSD hourly files, both libraries must give
the same fills (bar and price of every entry and exit), the same fees and the same equity, bar by
bar. Where the two libraries' rules differ, a small case shows the bar and holds each side to its
own rule, and on the real files a model of each rule says which order cycles part (those cycles
stay out of the exact comparison)."""
import math
import warnings
from dataclasses import dataclass, replace
from typing import Optional

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc

backtesting = pytest.importorskip("backtesting")
from backtesting.test import EURUSD, GOOG  # noqa: E402

# Comparisons: prices come from the same expressions on both sides; sums of fees and pnl may add in
# another order.
PRICE = dict(rel=1e-12)
MONEY = dict(rel=1e-9, abs=1e-6)


# --- orders and costs, said once and given to both libraries -----------------------------------

@dataclass(frozen=True)
class Order:
    """One order: kind "market", "limit", "stop", "stop_limit" or "close" (the whole position),
    a signed whole-unit size, its levels, an expiry in bars and the brackets (absolute levels or
    fractions of the entry fill price)."""
    kind: str
    size: float = 0.0
    limit: Optional[float] = None
    stop: Optional[float] = None
    expiry: Optional[int] = None
    sl: Optional[float] = None
    tp: Optional[float] = None
    sl_pct: Optional[float] = None
    tp_pct: Optional[float] = None
    whole: bool = False  # ours close the whole position (size None); the peer gets `size`


CLOSE = Order("close")


@dataclass(frozen=True)
class Costs:
    """Commission per fill: max(rate × |q| × p + fixed + per_unit × |q|, minimum)."""
    rate: float = 0.0
    fixed: float = 0.0
    per_unit: float = 0.0
    minimum: float = 0.0

    def tarvo(self):
        return dict(commission=self.rate, commission_fixed=self.fixed, commission_per_unit=self.per_unit,
                    commission_min=self.minimum)

    def peer(self):
        """The peer's own forms: a rate, a (fixed, rate) pair, or a callable for the rest."""
        if self.per_unit or self.minimum:
            return lambda size, price: max(self.rate * abs(size) * price + self.fixed + self.per_unit * abs(size),
                                           self.minimum)
        if self.fixed:
            return (self.fixed, self.rate)
        return self.rate


def tarvo_signal(o):
    if o.kind == "close":
        return tc.Signal.Close_all()
    brackets = {name: v for name, v in (("stop_loss", o.sl), ("take_profit", o.tp), ("stop_loss_pct", o.sl_pct),
                                        ("take_profit_pct", o.tp_pct)) if v is not None}
    size = None if o.whole else float(o.size)
    if o.kind == "market":
        return tc.Signal.Size(size, **brackets)
    if o.kind == "limit":
        return tc.Signal.Limit(size, o.limit, expiry=o.expiry, **brackets)
    if o.kind == "stop":
        return tc.Signal.Stop(size, o.stop, expiry=o.expiry, **brackets)
    return tc.Signal.StopLimit(size, o.stop, o.limit, expiry=o.expiry, **brackets)


def run_tarvo(store, plan, cash, costs=Costs(), **settings):
    """`plan` maps a bar to the order given on it."""
    bt = tc.Backtest(tc.Ctx(store, tc.Sym()), initial_capital=cash, **costs.tarvo(), **settings)
    signals = [None] * len(store)
    for i, o in plan.items():
        signals[i] = tarvo_signal(o)
    bt.signal_list(signals)
    return bt


@dataclass
class PeerRun:
    stats: pd.Series
    messages: list

    @property
    def trades(self):
        return self.stats._trades

    @property
    def broker(self):
        return self.stats._strategy._broker

    @property
    def open_trades(self):
        return self.broker.trades

    @property
    def equity(self):
        return self.stats._equity_curve["Equity"].to_numpy()

    @property
    def fees_paid(self):
        # Closed trades carry their entry and exit commission; an open trade paid its entry one.
        return float(self.trades["Commission"].sum()) + sum(self.broker._commission(t.size, t.entry_price)
                                                            for t in self.open_trades)

    def warned(self, text):
        return [m for m in self.messages if text in m]


def run_peer(df, plan, cash, costs=Costs(), **kw):
    """The same plan in backtesting.py: an order given in `next` at bar i is processed from bar i + 1;
    an expiry of N bars cancels the order in `next` of bar i + N. A fractional bracket becomes a level
    on the market order's known fill price, the next bar's open."""
    opens = df["Open"].to_numpy()

    class Plan(backtesting.Strategy):
        def init(self):
            self.expiring = {}

        def next(self):
            i = len(self.data) - 1
            for order in self.expiring.pop(i, ()):
                if order in self.orders:
                    order.cancel()
            o = plan.get(i)
            if o is None:
                return
            if o.kind == "close":
                self.position.close()
                return
            long = o.size > 0
            sl, tp = o.sl, o.tp
            if o.sl_pct is not None:
                sl = opens[i + 1] * (1 - o.sl_pct) if long else opens[i + 1] * (1 + o.sl_pct)
            if o.tp_pct is not None:
                tp = opens[i + 1] * (1 + o.tp_pct) if long else opens[i + 1] * (1 - o.tp_pct)
            order = (self.buy if long else self.sell)(size=abs(o.size), limit=o.limit, stop=o.stop, sl=sl, tp=tp)
            if o.expiry is not None:
                self.expiring.setdefault(i + o.expiry, []).append(order)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stats = backtesting.Backtest(df, Plan, cash=cash, commission=costs.peer(), **kw).run()
    return PeerRun(stats, [str(w.message) for w in caught])


def tarvo_closed(bt):
    return [(t.size, t.entry.fill_bar_index, t.entry.price, t.exit.fill_bar_index, t.exit.price, t.fees, t.pnl)
            for t in bt.closed_trades]


def peer_closed(p):
    return [(float(r.Size), int(r.EntryBar), r.EntryPrice, int(r.ExitBar), r.ExitPrice, r.Commission, r.PnL)
            for r in p.trades.itertuples()]


def tarvo_open(bt):
    return [(t.size, t.entry.fill_bar_index, t.entry.price, t.fees) for t in bt.open_trades]


def peer_open(p):
    return [(float(t.size), t.entry_bar, t.entry_price, p.broker._commission(t.size, t.entry_price))
            for t in p.open_trades]


def assert_same_rows(ours, theirs, what):
    """Rows of (size, bars and prices..., money...): sizes and bars exact, prices and money close."""
    assert len(ours) == len(theirs), f"{what}: {len(ours)} against {len(theirs)}"
    for n, (a, b) in enumerate(zip(ours, theirs)):
        for x, y in zip(a, b):
            same = x == y if isinstance(y, (int, np.integer)) else x == pytest.approx(y, **MONEY)
            assert same, f"{what} {n}: ours {a}, the peer's {b}"


def assert_same_run(bt, peer):
    assert_same_rows(tarvo_closed(bt), peer_closed(peer), "closed trade")
    for t, (_, p) in zip(bt.closed_trades, peer.trades.iterrows()):
        assert (t.entry.price, t.exit.price) == (pytest.approx(p["EntryPrice"], **PRICE),
                                                 pytest.approx(p["ExitPrice"], **PRICE))
    assert_same_rows(tarvo_open(bt), peer_open(peer), "open trade")
    assert bt.fees_paid == pytest.approx(peer.fees_paid, **MONEY)
    assert bt.equity_list == pytest.approx(peer.equity.tolist(), **MONEY)
    assert bt.equity == pytest.approx(peer.stats["Equity Final [$]"], **MONEY)


# --- the real files ----------------------------------------------------------------------------

@dataclass(frozen=True)
class Bars:
    O: np.ndarray
    H: np.ndarray
    L: np.ndarray
    C: np.ndarray

    @staticmethod
    def of(df):
        return Bars(*(df[c].to_numpy(dtype=float) for c in ("Open", "High", "Low", "Close")))


@dataclass(frozen=True)
class Sample:
    """A file and how to trade it: units per order, cash enough that no order is ever cut, a level
    distance near a typical bar's move, and cycles of `period` bars (entry, `expiry` bars to fill,
    `hold` bars more, then the position closes)."""
    df: pd.DataFrame
    timeframe: str
    size: float
    cash: float
    step: float
    period: int
    expiry: int
    hold: int


SAMPLES = {
    "GOOG": Sample(GOOG, "1D", 10.0, 100_000.0, 0.01, 20, 5, 8),
    "EURUSD": Sample(EURUSD, "1h", 100_000.0, 1_000_000.0, 0.001, 24, 6, 10),
}


@pytest.fixture(params=sorted(SAMPLES), scope="module")
def sample(request):
    """A sample with its store (read like the other GOOG tests: naive times as UTC) and its bars."""
    s = SAMPLES[request.param]
    return request.param, s, tarvo.from_frame(s.df, timeframe=s.timeframe, naive_utc=True), Bars.of(s.df)


@dataclass(frozen=True)
class Cycle:
    start: int
    order: Order
    close_bar: int  # the bar the close is given on: it fills at the next bar's open


def bracket_levels(level, side, k, step):
    """Stop 2 steps and target 3 steps away from `level`; cycles take both, only the stop, or only
    the target in turn."""
    sl = level * (1 - side * 2 * step) if k % 3 != 2 else None
    tp = level * (1 + side * 3 * step) if k % 3 != 1 else None
    return dict(sl=sl, tp=tp)


def market(brackets=None):
    def make(b, s, side, k, smp):
        size = side * smp.size
        if brackets == "abs":
            return Order("market", size, **bracket_levels(b.C[s], side, k, smp.step))
        if brackets == "pct":
            o = Order("market", size, sl_pct=2 * smp.step if k % 3 != 2 else None,
                      tp_pct=3 * smp.step if k % 3 != 1 else None)
            # The peer checks the levels against the signal bar's close: a gap past one refuses the order.
            sl, tp = levels(o, b.O[s + 1])
            lo, hi = (sl, tp) if side > 0 else (tp, sl)
            if not (-math.inf if lo is None else lo) < b.C[s] < (math.inf if hi is None else hi):
                return None
            return o
        return Order("market", size)
    return make


def limit(brackets=False):
    def make(b, s, side, k, smp):
        level = b.C[s] * (1 - side * smp.step)
        extra = bracket_levels(level, side, k, smp.step) if brackets else {}
        return Order("limit", side * smp.size, limit=level, expiry=smp.expiry, **extra)
    return make


def stop(brackets=False):
    def make(b, s, side, k, smp):
        level = b.C[s] * (1 + side * smp.step)
        extra = bracket_levels(level, side, k, smp.step) if brackets else {}
        return Order("stop", side * smp.size, stop=level, expiry=smp.expiry, **extra)
    return make


def stop_limit(beyond, brackets=False):
    """A stop one step away, its limit `beyond` steps further in the order's direction (negative:
    back toward the price, so it waits for a pullback after the trigger)."""
    def make(b, s, side, k, smp):
        st = b.C[s] * (1 + side * smp.step)
        lim = st * (1 + side * beyond * smp.step)
        extra = bracket_levels(lim, side, k, smp.step) if brackets else {}
        return Order("stop_limit", side * smp.size, stop=st, limit=lim, expiry=smp.expiry, **extra)
    return make


def cycles(b, smp, entry):
    """Non-overlapping cycles, long and short in turn."""
    out = []
    for k, s in enumerate(range(smp.period, len(b.C) - smp.period, smp.period)):
        o = entry(b, s, 1 if k % 2 == 0 else -1, k, smp)
        if o is not None:
            out.append(Cycle(s, o, s + smp.expiry + smp.hold))
    return out


def plan_of(cs):
    plan = {}
    for c in cs:
        plan[c.start] = c.order
        plan[c.close_bar] = CLOSE
    return plan


# --- models of the two rules, order cycle by order cycle ---------------------------------------
# Both libraries agree on market, limit and stop fills and mostly on brackets; they part on a
# stop-limit whose trigger bar opens through the stop, on brackets on the fill bar of a conditional
# entry (ours judge that bar, the peer waits for the next one), and on a bar that opens past the
# target and then reaches the stop (ours take the target at the open, the peer the stop).

def entry_fill(b, c, peer):
    """(bar, price) of the cycle's entry under one library's rule, or None."""
    o, buy = c.order, c.order.size > 0
    if o.kind == "market":
        return c.start + 1, b.O[c.start + 1]
    triggered = False
    for j in range(c.start + 1, min(c.start + o.expiry, len(b.C) - 1) + 1):
        O, H, L = b.O[j], b.H[j], b.L[j]
        if o.kind == "stop":
            if (H >= o.stop) if buy else (L <= o.stop):
                return j, max(O, o.stop) if buy else min(O, o.stop)
            continue
        if o.kind == "stop_limit" and not triggered:
            if not ((H >= o.stop) if buy else (L <= o.stop)):
                continue
            triggered = True
            reach = (L <= o.limit) if buy else (H >= o.limit)
            if peer:
                # The peer takes a limit behind the stop as reached before it, and fills a limit
                # beyond it at the better of stop and limit, even when the bar opened past the stop.
                if reach and ((o.limit > o.stop) if buy else (o.limit < o.stop)):
                    return j, min(o.stop, o.limit) if buy else max(o.stop, o.limit)
            elif (O >= o.stop) if buy else (O <= o.stop):
                if reach:
                    return j, min(O, o.limit) if buy else max(O, o.limit)
            elif (o.limit >= o.stop) if buy else (o.limit <= o.stop):
                return j, o.stop
            continue
        if (L <= o.limit) if buy else (H >= o.limit):
            return j, min(O, o.limit) if buy else max(O, o.limit)
    return None


def levels(o, entry_price):
    """The absolute stop-loss and take-profit of the trade an order opens at `entry_price`."""
    buy = o.size > 0
    sl, tp = o.sl, o.tp
    if o.sl_pct is not None:
        sl = entry_price * (1 - o.sl_pct) if buy else entry_price * (1 + o.sl_pct)
    if o.tp_pct is not None:
        tp = entry_price * (1 + o.tp_pct) if buy else entry_price * (1 - o.tp_pct)
    return sl, tp


def exit_fill(b, side, sl, tp, first, close_fill, entry_bar, ref, peer):
    """(bar, price) of the exit: brackets judged from bar `first` on, the close at its fill bar's
    open (before any bracket of that bar). A bar reaching both takes the stop, except that ours
    take a target already passed where the bar starts. Ours start the entry bar at the entry's
    reference price `ref`, the peer at the open."""
    for m in range(first, close_fill + 1):
        O, H, L = b.O[m], b.H[m], b.L[m]
        if m == close_fill:
            return m, O
        start = ref if m == entry_bar and not peer else O
        worse, better = (min, max) if side > 0 else (max, min)
        sl_hit = sl is not None and ((L <= sl) if side > 0 else (H >= sl))
        tp_hit = tp is not None and ((H >= tp) if side > 0 else (L <= tp))
        if sl_hit and tp_hit and not peer and ((start >= tp) if side > 0 else (start <= tp)):
            return m, start
        if sl_hit:
            return m, worse(start, sl)
        if tp_hit:
            return m, better(start, tp)
    return None


def cycle_trade(b, c, peer):
    """(entry bar, entry price, exit bar, exit price) under one library's rule, or None."""
    entry = entry_fill(b, c, peer)
    if entry is None:
        return None
    j, e = entry
    o, side = c.order, (1 if c.order.size > 0 else -1)
    sl, tp = levels(o, e)
    first = j
    if peer and o.kind != "market":
        # After a stop entry, the peer also judges its fill bar when only the target is reached there.
        H, L = b.H[j], b.L[j]
        tp_only = tp is not None and (
            (tp <= H and (sl if sl is not None else -math.inf) < L) if side > 0
            else (tp >= L and (sl if sl is not None else math.inf) > H))
        if not (o.kind == "stop" and tp_only):
            first = j + 1
    # Without slippage, the entry's reference is its fill price.
    return (j, e, *exit_fill(b, side, sl, tp, first, c.close_bar + 1, j, e, peer))


def split(b, cs):
    """The cycles where the two rules give the same trade, and those where they part."""
    same, parted = [], []
    for c in cs:
        (same if cycle_trade(b, c, False) == cycle_trade(b, c, True) else parted).append(c)
    return same, parted


# --- the table ---------------------------------------------------------------------------------

RATE = {"GOOG": Costs(rate=0.001), "EURUSD": Costs(rate=0.0002)}
FIXED_RATE = {"GOOG": Costs(fixed=5.0, rate=0.0005), "EURUSD": Costs(fixed=2.5, rate=0.0001)}
# The minimum binds on some fills and not on others.
PER_UNIT_MIN = {"GOOG": Costs(rate=0.0002, per_unit=0.005, minimum=1.0),
                "EURUSD": Costs(per_unit=0.00002, minimum=2.05)}

SCENARIOS = {
    "commission rate": (market(), RATE),
    "fixed plus rate": (market(), FIXED_RATE),
    "per unit with a minimum": (market(), PER_UNIT_MIN),
    "brackets as levels": (market("abs"), RATE),
    "brackets as fractions": (market("pct"), FIXED_RATE),
    "limit entries": (limit(), RATE),
    "limit entries with brackets": (limit(brackets=True), FIXED_RATE),
    "stop entries": (stop(), FIXED_RATE),
    "stop entries with brackets": (stop(brackets=True), RATE),
    "stop-limit, limit beyond the stop": (stop_limit(1.0), RATE),
    "stop-limit, limit behind the stop": (stop_limit(-1.0), FIXED_RATE),
    "stop-limit with brackets": (stop_limit(0.5, brackets=True), PER_UNIT_MIN),
}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_same_orders_give_the_same_fills_fees_and_equity(sample, scenario):
    name, smp, store, b = sample
    entry, costs = SCENARIOS[scenario]
    same, _ = split(b, cycles(b, smp, entry))
    plan = plan_of(same)
    peer = run_peer(smp.df, plan, smp.cash, costs[name])
    assert len(peer.trades) >= 20 and not peer.warned("canceled")  # every order placed, none cut
    assert not peer.warned("same bar its parent")  # no bracket judged on a fill bar
    bt = run_tarvo(store, plan, smp.cash, costs[name])
    assert_same_run(bt, peer)
    assert all(t.entry.order_bar_index in plan for t in bt.trades)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("kind", ["limit", "stop"])
def test_exits_by_conditional_orders(sample, kind):
    """A market entry, then on the next bar an order that closes the whole position at a target
    (limit) or a stop two steps away, good until just before the cycle's close; the peer's order
    has the position's size."""
    name, smp, store, b = sample
    plan, closes = {}, []
    for c in cycles(b, smp, market()):
        side, s = (1 if c.order.size > 0 else -1), c.start
        level = b.C[s] * (1 + side * 2 * smp.step) if kind == "limit" else b.C[s] * (1 - side * 2 * smp.step)
        plan[s] = c.order
        plan[s + 1] = Order(kind, -c.order.size, expiry=c.close_bar - s - 1, whole=True, **{kind: level})
        plan[c.close_bar] = CLOSE
        closes.append(c.close_bar)
    peer = run_peer(smp.df, plan, smp.cash, FIXED_RATE[name])
    by_order = [r.ExitBar <= c for r, c in zip(peer.trades.itertuples(), closes)]
    assert len(by_order) == len(closes) and 10 <= sum(by_order) <= len(closes) - 10  # both ways out
    assert_same_run(run_tarvo(store, plan, smp.cash, FIXED_RATE[name]), peer)


PARTING = ["limit entries with brackets", "stop entries with brackets", "stop-limit, limit beyond the stop",
           "stop-limit, limit behind the stop", "stop-limit with brackets"]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("scenario", PARTING)
def test_where_the_rules_part_each_side_keeps_its_own(sample, scenario):
    """Every cycle, kept or not: each library makes the trade its own rule gives."""
    name, smp, store, b = sample
    entry, costs = SCENARIOS[scenario]
    cs = cycles(b, smp, entry)
    _, parted = split(b, cs)
    plan = plan_of(cs)
    peer, bt = run_peer(smp.df, plan, smp.cash, costs[name]), run_tarvo(store, plan, smp.cash, costs[name])

    def by_cycle(trades):
        out = {}
        for t in trades:
            c = max((c for c in cs if c.start <= t[0]), key=lambda c: c.start)
            assert c.start not in out, "one trade per cycle"
            out[c.start] = t
        return out

    ours = by_cycle([(t.entry.fill_bar_index, t.entry.price, t.exit.fill_bar_index, t.exit.price)
                     for t in bt.closed_trades])
    theirs = by_cycle([(int(r.EntryBar), r.EntryPrice, int(r.ExitBar), r.ExitPrice) for r in peer.trades.itertuples()])
    assert not bt.open_trades and not peer.open_trades
    for c in cs:
        for got, is_peer in ((ours, False), (theirs, True)):
            want = cycle_trade(b, c, is_peer)
            have = got.get(c.start)
            assert (have is None) == (want is None), (c, is_peer, have, want)
            if want is not None:
                assert have[0] == want[0] and have[2] == want[2], (c, is_peer, have, want)
                assert have[1::2] == pytest.approx(want[1::2], **PRICE), (c, is_peer, have, want)


# --- margin on the real files ------------------------------------------------------------------

# Margin, cash and the sizes that cycles take in turn: some fit, some do not.
MARGIN = {"GOOG": (0.5, 10_000.0, (25.0, 40.0, 55.0)), "EURUSD": (0.25, 100_000.0, (250_000.0, 340_000.0, 420_000.0))}


def peer_refusals(peer):
    return [int(m.split(":")[0].removeprefix("time=")) for m in peer.warned("Broker canceled the order")]


@pytest.mark.filterwarnings("ignore")
def test_margin_refuses_the_same_entries(sample):
    """Orders that open from flat, without commission: both ask margin × size × fill price of the
    equity, so both refuse the same orders; the rest of the run stays equal."""
    name, smp, store, b = sample
    margin, cash, sizes = MARGIN[name]
    plan = plan_of(cycles(b, smp, lambda b, s, side, k, smp: Order("market", side * sizes[k % 3])))
    peer = run_peer(smp.df, plan, cash, margin=margin)
    bt = run_tarvo(store, plan, cash, margin=margin)
    refused = peer_refusals(peer)
    assert refused and len(peer.trades) >= 20
    assert [r["bar_index"] for r in bt.rejected_orders] == refused
    assert {r["reason"] for r in bt.rejected_orders} == {"insufficient margin"}
    assert_same_run(bt, peer)


# --- small cases: the bar where the rules meet or part -----------------------------------------

BASE = (100.0, 101.0, 99.0, 100.0)


def frame(rows):
    """Daily bars from (open, high, low, close) rows, as the peer's frame and as a store."""
    df = pd.DataFrame(rows, columns=["Open", "High", "Low", "Close"],
                      index=pd.date_range("2024-01-01", periods=len(rows), freq="D"))
    df["Volume"] = 1.0
    return df, tarvo.from_frame(df, timeframe="1D", naive_utc=True)


def both(rows, plan, cash=10_000.0, costs=Costs(), tarvo_kw=None, peer_kw=None):
    df, store = frame(rows)
    return run_tarvo(store, plan, cash, costs, **(tarvo_kw or {})), run_peer(df, plan, cash, costs, **(peer_kw or {}))


# A short case is the long one reflected about 100: prices p become 200 - p, highs and lows swap.
def flip_rows(rows, side):
    return rows if side == "long" else [(200 - o, 200 - lo, 200 - h, 200 - c) for o, h, lo, c in rows]


def flip_order(o, side):
    if side == "long":
        return o
    f = {k: (None if getattr(o, k) is None else 200 - getattr(o, k)) for k in ("limit", "stop", "sl", "tp")}
    return replace(o, size=-o.size, **f)


def flip_fill(fill, side):
    return fill if side == "long" or fill is None else (fill[0], 200 - fill[1])


def first_trade(bt, peer):
    """(entry, exit) of each side's only trade, each as (bar, price) or None."""
    ours = [((t.entry.fill_bar_index, t.entry.price), t.exit and (t.exit.fill_bar_index, t.exit.price))
            for t in bt.trades]
    theirs = [((int(r.EntryBar), r.EntryPrice), (int(r.ExitBar), r.ExitPrice)) for r in peer.trades.itertuples()]
    theirs += [((t.entry_bar, t.entry_price), None) for t in peer.open_trades]
    assert len(ours) <= 1 and len(theirs) <= 1
    return (ours[0] if ours else None), (theirs[0] if theirs else None)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("side", ["long", "short"])
@pytest.mark.parametrize("order, bar3, fill", [
    (Order("market", 10), BASE, (2, 100.0)),
    # bar 1, where each order is given, reaches its level already: only bar 2 counts
    (Order("limit", 10, limit=99.5), BASE, (2, 99.5)),
    (Order("stop", 10, stop=100.5), BASE, (2, 100.5)),
    (Order("stop_limit", 10, stop=100.5, limit=101.0), BASE, (2, 100.5)),
    # an expiry of N bars: bars 2 .. N + 1
    (Order("limit", 10, limit=98.5, expiry=1), (99.0, 99.5, 98.0, 98.5), None),
    (Order("limit", 10, limit=98.5, expiry=2), (99.0, 99.5, 98.0, 98.5), (3, 98.5)),
], ids=["market", "limit", "stop", "stop-limit", "expired", "in time"])
def test_an_order_given_on_a_bar_fills_from_the_next_one(side, order, bar3, fill):
    rows = flip_rows([BASE, BASE, BASE, bar3, BASE], side)
    bt, peer = both(rows, {1: flip_order(order, side)})
    ours, theirs = first_trade(bt, peer)
    want = flip_fill(fill, side)
    for got in (ours, theirs):
        assert (got and got[0]) == (want and pytest.approx(want, **PRICE))
    assert all(t.entry.order_bar_index == 1 for t in bt.trades)
    assert not bt.pending_orders  # filled, or removed once its last bar passed


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("side", ["long", "short"])
@pytest.mark.parametrize("stop_, limit_, bar2, bar3, ours, theirs", [
    # triggered inside bar 2 (it opens under the stop)
    (102.0, 103.0, (100.0, 103.0, 99.0, 102.0), (102.0, 102.5, 101.5, 102.0), (2, 102.0), (2, 102.0)),
    (102.0, 101.0, (100.0, 103.0, 99.0, 102.0), (102.0, 102.5, 100.5, 101.0), (3, 101.0), (3, 101.0)),
    # limit at the stop: ours fills at the stop; the peer takes the limit as reached before the stop
    (102.0, 102.0, (100.0, 103.0, 99.0, 102.0), (102.5, 103.0, 101.5, 102.0), (2, 102.0), (3, 102.0)),
    # bar 2 opens through the stop: ours fills as a limit order from the open; the peer fills a
    # limit beyond the stop at the stop (under this bar's low), and one behind it a bar later
    (102.0, 106.0, (104.0, 107.0, 103.0, 105.0), (105.0, 106.0, 104.0, 105.0), (2, 104.0), (2, 102.0)),
    (102.0, 106.0, (108.0, 109.0, 105.0, 107.0), (107.0, 108.0, 106.5, 107.0), (2, 106.0), (2, 102.0)),
    (102.0, 101.0, (103.0, 104.0, 100.5, 103.0), (103.0, 104.0, 100.5, 102.0), (2, 101.0), (3, 101.0)),
    (102.0, 101.0, (103.0, 104.0, 102.5, 103.0), (102.0, 102.5, 100.5, 101.0), (3, 101.0), (3, 101.0)),
    (102.0, 103.0, (102.0, 104.0, 101.5, 103.0), (103.0, 104.0, 102.5, 103.0), (2, 102.0), (2, 102.0)),
], ids=["inside, limit beyond", "inside, limit behind", "inside, limit at the stop", "gap, limit beyond",
        "gap over the limit", "gap, limit behind and reached", "gap, limit behind not reached",
        "opens at the stop"])
def test_stop_limit_on_its_trigger_bar(side, stop_, limit_, bar2, bar3, ours, theirs):
    rows = flip_rows([BASE, BASE, bar2, bar3, BASE], side)
    bt, peer = both(rows, {1: flip_order(Order("stop_limit", 10, stop=stop_, limit=limit_, expiry=3), side)})
    got_ours, got_theirs = first_trade(bt, peer)
    assert got_ours[0] == pytest.approx(flip_fill(ours, side), **PRICE)
    assert got_theirs[0] == pytest.approx(flip_fill(theirs, side), **PRICE)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("side", ["long", "short"])
@pytest.mark.parametrize("order, bar2, bar3, entry, ours, reason, theirs, peer_warns, path", [
    # a market entry: both judge its brackets on the entry bar
    (Order("market", 10, sl=97.0, tp=110.0), (100.0, 101.0, 96.0, 98.0), BASE,
     (2, 100.0), (2, 97.0), "stop loss", (2, 97.0), False, False),
    # a limit entry: ours judge the fill bar; the peer waits for the next bar (and warns)
    (Order("limit", 10, limit=99.0, expiry=1, sl=97.0, tp=110.0), (100.0, 101.0, 96.0, 98.0),
     (96.0, 97.5, 95.0, 96.0), (2, 99.0), (2, 97.0), "stop loss", (3, 96.0), True, False),
    (Order("limit", 10, limit=99.0, expiry=1, sl=95.0, tp=102.0), (100.0, 103.0, 98.5, 102.0),
     (101.0, 101.5, 100.0, 101.0), (2, 99.0), (2, 102.0), "take profit", None, True, False),
    # the fill bar opens under the stop-loss without reaching it: the peer does not even warn
    (Order("limit", 10, limit=99.0, expiry=1, sl=97.0, tp=110.0), (96.0, 96.5, 95.0, 96.0),
     (96.0, 97.0, 95.5, 96.5), (2, 96.0), (2, 96.0), "stop loss", (3, 96.0), False, False),
    # a stop entry whose target alone is reached on the fill bar: the peer judges that bar too
    (Order("stop", 10, stop=101.0, expiry=1, sl=97.0, tp=103.0), (100.0, 104.0, 99.5, 103.5), BASE,
     (2, 101.0), (2, 103.0), "take profit", (2, 103.0), False, False),
    (Order("stop", 10, stop=101.0, expiry=1, sl=99.0, tp=110.0), (100.0, 102.0, 98.0, 99.5),
     (98.5, 99.0, 98.0, 98.5), (2, 101.0), (2, 99.0), "stop loss", (3, 98.5), True, False),
    # stop and target on one later bar: both take the stop, unless ours follow the bar's path
    (Order("market", 10, sl=97.0, tp=103.0), BASE, (100.0, 104.0, 96.0, 99.0),
     (2, 100.0), (3, 97.0), "stop loss", (3, 97.0), False, False),
    (Order("market", 10, sl=97.0, tp=103.0), BASE, (100.0, 104.0, 96.0, 99.0),
     (2, 100.0), (3, 103.0), "take profit", (3, 97.0), False, True),
    (Order("market", 10, sl=97.0, tp=103.0), BASE, (100.0, 104.0, 96.0, 101.0),
     (2, 100.0), (3, 97.0), "stop loss", (3, 97.0), False, True),
    # a bar opening past the target and then reaching the stop: ours take the target at the open
    # (whatever the path), the peer runs its stop first
    (Order("market", 10, sl=97.0, tp=103.0), BASE, (104.0, 105.0, 96.0, 98.0),
     (2, 100.0), (3, 104.0), "take profit", (3, 97.0), False, False),
    # on the fill bar ours start from the fill, not the open: the stop, the path not asked
    (Order("limit", 10, limit=99.0, expiry=1, sl=97.0, tp=102.0), (103.0, 104.0, 96.0, 98.0), BASE,
     (2, 99.0), (2, 97.0), "stop loss", None, True, False),
], ids=["market, stop on the entry bar", "limit, stop on the fill bar", "limit, target on the fill bar",
        "limit, fill bar opens under the stop", "stop, target on the fill bar", "stop, stop on the fill bar",
        "both on a later bar", "both, path high first", "both, path low first", "gap past the target",
        "limit, fill bar opens past the target"])
def test_brackets_on_the_fill_bar_and_on_a_bar_reaching_both(side, order, bar2, bar3, entry, ours, reason, theirs,
                                                             peer_warns, path):
    rows = flip_rows([BASE, BASE, bar2, bar3, BASE], side)
    bt, peer = both(rows, {1: flip_order(order, side)}, tarvo_kw=dict(bar_path=path))
    got_ours, got_theirs = first_trade(bt, peer)
    assert got_ours == (pytest.approx(flip_fill(entry, side), **PRICE), pytest.approx(flip_fill(ours, side), **PRICE))
    assert bt.trades[0].exit.id == reason
    assert got_theirs[0] == pytest.approx(flip_fill(entry, side), **PRICE)
    assert got_theirs[1] == (theirs and pytest.approx(flip_fill(theirs, side), **PRICE))
    assert bool(peer.warned("same bar its parent")) == peer_warns


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("exit_order, peer_open", [(Order("market", -10), [(-10.0, 4, 100.0)]), (CLOSE, [])],
                         ids=["sell", "close"])
def test_a_market_exit_and_a_stop_on_the_same_bar(exit_order, peer_open):
    """Bar 4 opens above the stop and then reaches it. Ours fill market orders before brackets: the
    sell closes the long at the open. The peer runs stop-losses first (its position close goes
    before them): the stop closes the long at 97, then the sell opens a short at the open."""
    rows = [BASE, BASE, BASE, BASE, (100.0, 101.0, 96.0, 98.0), BASE]
    bt, peer = both(rows, {1: Order("market", 10, sl=97.0), 3: exit_order})
    assert [(t.entry.fill_bar_index, t.exit.fill_bar_index, t.exit.price) for t in bt.closed_trades] == [(2, 4, 100.0)]
    assert not bt.open_trades
    peer_exit = 97.0 if peer_open else 100.0
    assert [(r.EntryBar, r.ExitBar, r.ExitPrice) for r in peer.trades.itertuples()] == [(2, 4, peer_exit)]
    assert [(float(t.size), t.entry_bar, t.entry_price) for t in peer.open_trades] == peer_open


# Opens of bars 2, 4 and 6: 100, 110, 120; the last close 125.
FEE_ROWS = [BASE, BASE, BASE, (105.0, 111.0, 104.0, 110.0), (110.0, 111.0, 109.0, 110.0),
            (110.0, 121.0, 109.0, 120.0), (120.0, 126.0, 119.0, 125.0)]
FIXED_FEE = Costs(fixed=5.0, rate=0.001)


@pytest.mark.filterwarnings("ignore")
def test_a_reversing_fill_pays_one_fixed_fee_here_and_two_at_the_peer():
    """Long 10, then one sell of 20 at 110. Ours: one fill, one fee 5 + 0.001 × 20 × 110 = 7.2, split
    by quantity between the closed long and the new short. The peer closes the long and opens the
    short as two commissions of 5 + 1.1 each."""
    bt, peer = both(FEE_ROWS, {1: Order("market", 10), 3: Order("market", -20)}, costs=FIXED_FEE)
    entry_fee = 5 + 0.001 * 10 * 100
    assert bt.fees_paid == pytest.approx(entry_fee + 7.2, **MONEY)
    (closed,), (short,) = bt.closed_trades, bt.open_trades
    assert (closed.fees, closed.pnl) == (pytest.approx(entry_fee + 3.6, **MONEY),
                                         pytest.approx(100 - entry_fee - 3.6, **MONEY))
    assert (short.size, short.entry.price, short.fees) == (-10.0, 110.0, pytest.approx(3.6, **MONEY))
    assert bt.equity == pytest.approx(10_000 - entry_fee - 7.2 + 100 + 10 * (110 - 125), **MONEY)

    assert peer.trades["Commission"].tolist() == pytest.approx([6.1 + entry_fee], **MONEY)
    assert peer.fees_paid == pytest.approx(entry_fee + 6.1 + 6.1, **MONEY)
    assert peer.stats["Equity Final [$]"] == pytest.approx(bt.equity - 5, **MONEY)


@pytest.mark.filterwarnings("ignore")
def test_a_partial_close_shares_the_entry_fee_here_and_repeats_its_fixed_part_at_the_peer():
    """Long 10 at 100, sell 4 at 110, close 6 at 120. Both charge the same three fees, so the
    equity agrees bar by bar; per trade, ours give the closed part its share of the entry fee, the
    peer charges each closed part the fixed 5 of an entry again."""
    bt, peer = both(FEE_ROWS, {1: Order("market", 10), 3: Order("market", -4), 5: CLOSE}, costs=FIXED_FEE)
    fills = [5 + 0.001 * 10 * 100, 5 + 0.001 * 4 * 110, 5 + 0.001 * 6 * 120]
    assert bt.fees_paid == pytest.approx(sum(fills), **MONEY) and peer.fees_paid != pytest.approx(sum(fills))
    assert bt.equity_list == pytest.approx(peer.equity.tolist(), **MONEY)
    assert [(t.size, t.exit.price, t.fees) for t in bt.closed_trades] == [
        (4.0, 110.0, pytest.approx(0.4 * fills[0] + fills[1], **MONEY)),
        (6.0, 120.0, pytest.approx(0.6 * fills[0] + fills[2], **MONEY))]
    assert peer.trades["Commission"].tolist() == pytest.approx([fills[1] + 5 + 0.001 * 4 * 100,
                                                                fills[2] + 5 + 0.001 * 6 * 100], **MONEY)


@pytest.mark.filterwarnings("ignore")
def test_an_open_trade_carries_its_entry_fee_here_not_at_the_peer():
    """Both take the entry commission out of the equity at once; the peer's open trade shows its
    pnl before any commission, ours net of the entry fee."""
    bt, peer = both(FEE_ROWS, {1: Order("market", 10)}, costs=Costs(rate=0.001))
    (ours,), (theirs,) = bt.open_trades, peer.open_trades
    assert ours.pnl == pytest.approx(10 * (125 - 100) - 1.0, **MONEY)
    assert theirs.pl == pytest.approx(10 * (125 - 100), **MONEY)
    assert bt.equity_list == pytest.approx(peer.equity.tolist(), **MONEY)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("plan, ours, theirs", [
    # a market entry and a close: the peer's spread moves only the entry price
    ({1: Order("market", 10), 3: CLOSE}, [(100 * (1 + 0.001), 110 * (1 - 0.001))], [(100 * (1 + 0.001), 110.0)]),
    # a limit entry: ours never pay more than the limit, the peer adds its spread to it
    ({1: Order("limit", 10, limit=99.0, expiry=1), 3: CLOSE}, [(99.0, 110 * (1 - 0.001))],
     [(99 * (1 + 0.001), 110.0)]),
], ids=["market", "limit"])
def test_slippage_against_the_peers_spread(plan, ours, theirs):
    rows = [BASE, BASE, (100.0, 101.0, 98.0, 100.0), BASE, (110.0, 111.0, 109.0, 110.0), BASE]
    bt, peer = both(rows, plan, tarvo_kw=dict(slippage=0.001), peer_kw=dict(spread=0.001))
    # Flat lists: approx compares numbers in a sequence, not tuples inside it.
    assert [p for t in bt.closed_trades for p in (t.entry.price, t.exit.price)] == \
        pytest.approx([p for pair in ours for p in pair], **PRICE)
    assert [p for r in peer.trades.itertuples() for p in (r.EntryPrice, r.ExitPrice)] == \
        pytest.approx([p for pair in theirs for p in pair], **PRICE)


@pytest.mark.filterwarnings("ignore")
def test_with_orders_processed_on_the_close_a_stop_counts_from_the_next_bar():
    """Both fill at bar 1's close; bar 1's own low (96, before the fill) reaches no stop; bar 2's
    does, and both exit there at min(open, stop)."""
    rows = [BASE, (100.0, 101.0, 96.0, 100.0), (100.0, 101.0, 96.0, 98.0), BASE]
    bt, peer = both(rows, {1: Order("market", 10, sl=97.0)}, tarvo_kw=dict(process_orders_on_close=True),
                    peer_kw=dict(trade_on_close=True))
    assert tarvo_closed(bt) == [(10.0, 1, 100.0, 2, 97.0, 0.0, -30.0)] == peer_closed(peer)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("plan, rate, ours, theirs", [
    # from flat, without commission: both ask margin × size × price = 0.5 × 20 × 100 of the 1,000
    ({1: Order("market", 20)}, 0.0, [], []),
    ({1: Order("market", 21)}, 0.0, [2], [2]),
    # a fee counts in both: ours take it from the free equity, the peer adds it to the order's
    # value before the leverage, so it weighs margin × fee there
    ({1: Order("market", 20)}, 0.001, [2], [2]),
    ({1: Order("market", 19)}, 0.04, [2], []),
    # adding 10 at bar 4's open of 100 when that bar closes at 60: ours value the position at the
    # fill price (free 1,000 - 500 = 500, enough), the peer at the bar's close (equity 600, 300 in use)
    ({1: Order("market", 10), 3: Order("market", 10)}, 0.0, [], [4]),
], ids=["enough", "too much", "with commission", "a fee over the edge", "adding on a falling bar"])
def test_margin_at_the_edge(plan, rate, ours, theirs):
    rows = [BASE, BASE, BASE, BASE, (100.0, 101.0, 59.0, 60.0), (60.0, 61.0, 59.0, 60.0)]
    bt, peer = both(rows, plan, cash=1_000.0, costs=Costs(rate=rate), tarvo_kw=dict(margin=0.5),
                    peer_kw=dict(margin=0.5))
    assert [r["bar_index"] for r in bt.rejected_orders] == ours
    assert peer_refusals(peer) == theirs
