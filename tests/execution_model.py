"""A plain-Python model of the backtest's order book with costs, conditional orders, brackets,
trailing stops and margin, written from the rules of a bar alone (no engine code read or called).

`simulate(bars, instrument, settings, signals)` runs the bar cycle on (open, high, low, close)
bars, one list of signals per bar (or None), and returns the ledger as plain values. Signals are
`Sig(kind, args, kwargs)`: the name of a `Signal` constructor with its arguments, so that a test
builds the engine's signal from the very same description (see `Sig.call`).

The model mirrors the existing engine where the new rules extend it: the bar cycle (the open
event marks at the bar's close, orders placed on a bar fill at the next open, or at this close with
process_orders_on_close), the tick and six-decimal roundings, matching oldest first with partial
closes, Equity_pct sizing and its repeat test. It keeps no state of its own beyond the ledger.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Optional

NAN = float("nan")
QTY_SCALE = 1_000_000.0  # every order, trade and position size is kept on a 1e-6 grid (with a min_qty)
BRACKET_KEYS = ("stop_loss", "take_profit", "stop_loss_pct", "take_profit_pct", "trail", "trail_pct")
CONDITIONAL = {"Limit": "limit", "Stop": "stop", "StopLimit": "stop_limit"}


# --- roundings, bit for bit as the engine's ------------------------------------------------------

def round_half_away(x: float) -> float:
    if not abs(x) < 4503599627370496.0:  # NaN, inf, or already integral
        return x
    t = float(math.trunc(x))
    frac = x - t
    if frac >= 0.5:
        t += 1.0
    elif frac <= -0.5:
        t -= 1.0
    return math.copysign(t, x)


def round_contracts(size: float, min_qty: float, scale: float) -> float:
    if math.isnan(min_qty):
        return size
    return round_half_away(size * scale + 2.220446049250313e-16) / scale


def round_to_tick(value: float, tick: float) -> float:
    if math.isnan(value):
        return 0.0
    if math.isnan(tick):
        return value
    return round_half_away(value / tick) * tick


def signum(v: float) -> float:
    return v if math.isnan(v) else math.copysign(1.0, v)


# --- inputs --------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Instrument:
    min_tick: float = NAN
    min_qty: float = NAN
    price_scale: float = NAN


@dataclass(frozen=True)
class Settings:
    initial_capital: float = 1000.0
    process_orders_on_close: bool = False
    commission: float = 0.0
    commission_fixed: float = 0.0
    commission_per_unit: float = 0.0
    commission_min: float = 0.0
    slippage: float = 0.0
    slippage_ticks: float = 0.0
    margin: Optional[float] = None
    maintenance_margin: Optional[float] = None
    bar_path: bool = False

    def engine_kwargs(self) -> dict[str, Any]:
        """The Backtest keywords these settings stand for (initial_capital included)."""
        return {k: getattr(self, k) for k in self.__dataclass_fields__}


@dataclass(frozen=True)
class Sig:
    """A signal: `Sig("Limit", (2.0, 99.0), {"expiry": 3, "stop_loss": 95.0})` is
    `Signal.Limit(2.0, 99.0, expiry=3, stop_loss=95.0)`."""
    kind: str
    args: tuple = ()
    kwargs: tuple = ()  # (name, value) pairs, so that a Sig is hashable and prints compactly

    @staticmethod
    def of(kind: str, *args: Any, **kwargs: Any) -> "Sig":
        return Sig(kind, tuple(args), tuple(sorted((k, v) for k, v in kwargs.items() if v is not None)))

    def call(self, signal_class: Any) -> Any:
        return getattr(signal_class, self.kind)(*self.args, **dict(self.kwargs))

    def __repr__(self) -> str:
        parts = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs]
        return f"{self.kind}({', '.join(parts)})"


# --- state ---------------------------------------------------------------------------------------

@dataclass
class Order:
    id: int
    type: str  # "market", "limit", "stop", "stop_limit"
    size: Optional[float]  # None: close the position held when it fills
    bar_index: int
    tag: Optional[str] = None
    limit: Optional[float] = None
    stop: Optional[float] = None
    expiry: Optional[int] = None
    brackets: dict = field(default_factory=dict)
    risk_distance: Optional[float] = None  # Risk: the default stop-loss distance
    triggered: bool = False  # StopLimit: its stop has been reached


@dataclass
class Trade:
    size: float
    entry_price: float
    entry_bar: int
    entry_id: Optional[str]
    entry_fee: float  # what is left of the entry fee share (a partial close takes its part)
    entry_ref: float  # the entry bar's stand-in for the open (see protections)
    judged_on_entry_bar: bool
    stop_loss: Optional[float] = None
    take_profit: Optional[float] = None
    trail: Optional[float] = None
    trail_pct: Optional[float] = None
    trail_level: Optional[float] = None
    exit_price: Optional[float] = None
    exit_bar: Optional[int] = None
    exit_id: Optional[str] = None
    exit_fee: float = 0.0
    pnl: float = NAN

    def copy(self) -> "Trade":
        return Trade(**self.__dict__)


@dataclass
class Ledger:
    """What a run leaves: the engine's figures, in the shape `ledger_of` reads them from it."""
    closed: list  # (size, entry price, entry bar, exit price, exit bar, exit id, pnl, fees)
    open: list  # (size, entry price, entry bar, fees, marked pnl)
    position: float
    net_profit: float
    fees_paid: float
    equity: list
    rejected: list  # dicts: id, bar_index, reason
    margin_calls: int
    pending: list  # dicts: id, type, size, limit, stop, bar_index, expiry
    last_order_ids: list  # after every signal call, in order


class Model:
    def __init__(self, instrument: Instrument, settings: Settings):
        self.inst = instrument
        self.s = settings
        self.orders: dict[int, Order] = {}
        self.pending: list[int] = []  # ascending ids (= placing order)
        self.next_id = 0
        self.open: list[Trade] = []
        self.closed: list[Trade] = []
        self.position = 0.0
        self.net_profit = 0.0
        self.fees_paid = 0.0
        self.equity: list[float] = []
        self.rejected: list[dict] = []
        self.margin_calls = 0
        self.price = NAN  # the bar's close on the tick: marks, sizing, margin calls
        self.fill_price = NAN  # the market orders' base price this bar
        self.bar: tuple = ()
        self.last_equity_pct = 0.0
        self.has_equity_target = True  # the 0.0 a run starts with counts as a remembered target
        self.equity_target_order: Optional[int] = None
        self.last_order_ids: list = []
        # A leg of a portfolio: the shared account it sizes orders and checks margin against
        # (see portfolio_model.py). None: the model's own equity and capital alone.
        self.account: Any = None

    # --- helpers ---
    def on_grid(self, size: float) -> float:
        return round_contracts(size, self.inst.min_qty, QTY_SCALE)

    def tick(self, v: float) -> float:
        return round_to_tick(v, self.inst.min_tick)

    def opens_a_trade(self, size: float) -> bool:
        return size != 0.0 and (math.isnan(self.inst.min_qty) or abs(size) >= self.inst.min_qty)

    def fee(self, qty: float, price: float) -> float:
        if qty == 0.0:
            return 0.0
        s = self.s
        return max(s.commission * qty * price + s.commission_fixed + s.commission_per_unit * qty, s.commission_min)

    def slipped(self, base: float, buy: bool, limit: Optional[float]) -> float:
        ticks = 0.0 if math.isnan(self.inst.min_tick) else self.s.slippage_ticks * self.inst.min_tick
        p = base * (1.0 + self.s.slippage) + ticks if buy else base * (1.0 - self.s.slippage) - ticks
        if limit is not None:  # never past the limit
            p = min(p, limit) if buy else max(p, limit)
        return p

    def sizing_equity(self) -> float:
        if self.account is not None:
            return self.account.sizing_equity()
        if not self.equity:
            return self.s.initial_capital
        last = self.equity[-1]
        if self.s.process_orders_on_close and math.isnan(last):
            return self.equity[-2] if len(self.equity) >= 2 else self.s.initial_capital
        return last

    def round_like_equity_pct(self, x: float) -> float:
        inst = self.inst
        if math.isnan(inst.price_scale) and inst.min_qty > 0.0:
            return math.trunc(x / inst.min_qty) * inst.min_qty  # whole steps, toward zero
        return round_contracts(x, inst.min_qty, inst.price_scale)

    def forget_equity_target(self) -> None:
        self.has_equity_target = False
        self.equity_target_order = None

    # --- signals ---
    def queue(self, type_: str, size: Optional[float], bar: int, **fields: Any) -> int:
        oid = self.next_id
        self.next_id += 1
        self.orders[oid] = Order(oid, type_, None if size is None else self.on_grid(size), bar, **fields)
        self.pending.append(oid)
        return oid

    def cancel(self, oid: int) -> bool:
        if oid in self.pending:
            self.pending.remove(oid)
            # The rules are silent here: a cancelled target never reaches the position, so it is
            # not remembered either (a repeated Long then places its order again).
            if oid == self.equity_target_order:
                self.forget_equity_target()
            return True
        return False

    def signal(self, sig: Sig, bar: int) -> None:
        self.last_order_ids.append(self.place(sig, bar))

    def place(self, sig: Sig, bar: int) -> Optional[int]:
        kind, args, kw = sig.kind, sig.args, dict(sig.kwargs)
        brackets = {k: kw[k] for k in BRACKET_KEYS if k in kw}
        if kind == "Hold":
            return None
        if kind == "Cancel":
            self.cancel(int(args[0]))
            return None
        if kind == "Size":
            return self.queue("market", args[0], bar, brackets=brackets)
        if kind == "Close_all":
            return self.queue("market", -self.position, bar)
        if kind in ("Equity_pct", "Long", "Short"):
            pct = {"Long": 1.0, "Short": -1.0}.get(kind, args[0] if args else NAN)
            equity = self.sizing_equity()
            if not equity > 0.0:
                return None
            if self.has_equity_target and abs(pct - self.last_equity_pct) < 0.00001:
                return None  # a repeated target places nothing, even after price and equity moved
            self.last_equity_pct = pct
            self.has_equity_target = True
            self.equity_target_order = None
            change = self.round_like_equity_pct(pct * equity / self.price - self.position)
            if change == 0.0:
                return None
            oid = self.queue("market", change, bar, tag=str(bar), brackets=brackets)
            self.equity_target_order = oid
            return oid
        if kind == "Cash":
            size = self.round_like_equity_pct(args[0] / self.price)
            return None if size == 0.0 else self.queue("market", size, bar, brackets=brackets)
        if kind == "Risk":
            risk, distance = args
            equity = self.sizing_equity()
            if not equity > 0.0:
                return None
            size = self.round_like_equity_pct(risk * equity / distance)
            if size == 0.0:
                return None
            return self.queue("market", size, bar, brackets=brackets, risk_distance=distance)
        if kind in CONDITIONAL:
            size = args[0]
            if kind == "Limit":
                levels = {"limit": args[1]}
            elif kind == "Stop":
                levels = {"stop": args[1]}
            else:
                levels = {"stop": args[1], "limit": args[2]}
            return self.queue(CONDITIONAL[kind], size, bar, expiry=kw.get("expiry"), brackets=brackets, **levels)
        raise ValueError(f"unknown signal kind {kind}")

    # --- fills ---
    def fill(self, order: Order, size: float, base: float, limit: Optional[float], bar: int, entry_ref: float,
             at_close: bool) -> None:
        """One fill of `size` contracts at `base` (before slippage): closes opposite trades oldest
        first, then opens what is left unless the margin refuses it."""
        if size == 0.0:  # -0.0 too (a Close_all while flat)
            return
        before = self.position
        p = self.slipped(base, size > 0.0, limit)
        # The closing parts, planned as the existing matching walks: oldest opposite trades first.
        remaining = size
        closes = []  # (trade, closed part size, whole trade?)
        for t in self.open:
            if signum(t.size) == signum(remaining):
                continue
            if abs(remaining) >= abs(t.size):
                closes.append((t, t.size, True))
                remaining = self.on_grid(remaining + t.size)
                if remaining == 0.0:
                    break
            else:
                new_size = self.on_grid(t.size + remaining)
                closes.append((t, signum(new_size) * abs(remaining), False))
                remaining = 0.0
                break
        q_close = sum(abs(part) for _, part, _ in closes)
        opening = remaining if self.opens_a_trade(remaining) else 0.0

        def entry_share(t: Trade, part: float, whole: bool) -> float:
            return t.entry_fee if whole else t.entry_fee * abs(part) / abs(t.size)

        if opening != 0.0 and self.s.margin is not None:
            m = self.s.margin
            # The closing part counts as done, and the fill's fee (on all it would execute) as paid:
            # what equity is left must carry the new position's margin.
            net = self.net_profit - self.fee(q_close + abs(opening), p)
            for t, part, whole in closes:
                net += (p - t.entry_price) * part - entry_share(t, part, whole)
            still_open = []  # (size, entry price, entry fee) after the closing part
            closed_ids = {id(t): (part, whole) for t, part, whole in closes}
            for t in self.open:
                if id(t) in closed_ids:
                    part, whole = closed_ids[id(t)]
                    if whole:
                        continue
                    still_open.append((self.on_grid(t.size - part), t.entry_price,
                                       t.entry_fee - entry_share(t, part, whole)))
                else:
                    still_open.append((t.size, t.entry_price, t.entry_fee))
            free = (self.s.initial_capital + net + sum((p - e) * sz - f for sz, e, f in still_open)
                    - m * sum(abs(sz) for sz, _, _ in still_open) * p)
            if self.account is not None:  # what the account's other legs hold counts too
                free += self.account.other_pnl(self) - m * self.account.other_exposure(self)
            if m * abs(opening) * p > free:
                self.rejected.append({"id": order.id, "bar_index": bar, "reason": "insufficient margin"})
                opening = 0.0

        q_exec = q_close + abs(opening)
        fee = self.fee(q_exec, p)
        self.fees_paid += fee
        for t, part, whole in closes:
            share = entry_share(t, part, whole)
            if whole:
                self.open.remove(t)
                closed = t
            else:
                t.size = self.on_grid(t.size + (-part))
                t.entry_fee -= share
                closed = t.copy()
                closed.size = part
            closed.entry_fee = share
            self.close(closed, p, bar, order.tag, fee * abs(part) / q_exec)
        if opening != 0.0:
            self.open_trade(order, opening, p, bar, fee * abs(opening) / q_exec, entry_ref, at_close)
        if self.position != before and order.id != self.equity_target_order:
            self.forget_equity_target()

    def close(self, t: Trade, price: float, bar: int, exit_id: Optional[str], exit_fee: float) -> None:
        t.exit_price, t.exit_bar, t.exit_id, t.exit_fee = price, bar, exit_id, exit_fee
        t.pnl = (price - t.entry_price) * t.size - (t.entry_fee + exit_fee)
        self.net_profit += t.pnl
        self.position = self.on_grid(self.position - t.size)
        self.closed.append(t)

    def open_trade(self, order: Order, size: float, e: float, bar: int, fee: float, entry_ref: float,
                   at_close: bool) -> None:
        d = 1.0 if size > 0.0 else -1.0
        b = order.brackets
        t = Trade(size, e, bar, order.tag, fee, entry_ref, judged_on_entry_bar=not at_close)
        if "stop_loss" in b:
            t.stop_loss = b["stop_loss"]
        elif "stop_loss_pct" in b:
            t.stop_loss = e * (1.0 - d * b["stop_loss_pct"])
        elif order.risk_distance is not None:
            t.stop_loss = e - d * order.risk_distance
        if "take_profit" in b:
            t.take_profit = b["take_profit"]
        elif "take_profit_pct" in b:
            t.take_profit = e * (1.0 + d * b["take_profit_pct"])
        if "trail" in b:
            t.trail = b["trail"]
            t.trail_level = e - d * t.trail
        elif "trail_pct" in b:
            t.trail_pct = b["trail_pct"]
            t.trail_level = e * (1.0 - d * t.trail_pct)
        self.position = self.on_grid(self.position + size)
        self.open.append(t)

    # --- the bar ---
    def process(self, bar: int) -> None:
        o, h, l, c = (self.tick(v) for v in self.bar)
        # 1. market orders, first in first out
        for oid in [i for i in self.pending if self.orders[i].type == "market"]:
            self.pending.remove(oid)
            order = self.orders[oid]
            self.fill(order, order.size, self.fill_price, None, bar, self.fill_price,
                      at_close=self.s.process_orders_on_close)
        # 2. conditional orders, ascending id
        for oid in [i for i in self.pending if self.orders[i].type != "market"]:
            order = self.orders[oid]
            if bar <= order.bar_index:
                continue  # first eligible on the bar after its own
            if order.expiry is not None and bar > order.bar_index + order.expiry:
                self.pending.remove(oid)
                continue
            size = order.size if order.size is not None else -self.position
            if size == 0.0:
                continue  # a close-the-position order waits while flat
            at = self.conditional_price(order, size > 0.0, o, h, l)
            if at is None:
                continue
            self.pending.remove(oid)
            self.fill(order, size, at, order.limit, bar, at, at_close=False)
        # 3. protections, oldest first; then the trailing levels follow the bar
        for t in list(self.open):
            if t.entry_bar == bar and not t.judged_on_entry_bar:
                continue
            self.protect(t, o if t.entry_bar != bar else t.entry_ref, h, l, o, c, bar)
        # On the entry bar only after a fill at the open (the whole bar follows it): after a fill
        # inside the bar or at its close, the bar's extreme may have come before the fill.
        for t in self.open:
            if t.trail_level is None:
                continue
            if t.entry_bar == bar and (not t.judged_on_entry_bar or t.entry_ref != o):
                continue
            if t.size > 0.0:
                t.trail_level = max(t.trail_level, h - t.trail if t.trail is not None else h * (1.0 - t.trail_pct))
            else:
                t.trail_level = min(t.trail_level, l + t.trail if t.trail is not None else l * (1.0 + t.trail_pct))
        # 4. mark, 5. maintenance margin
        self.mark()
        mm = self.s.maintenance_margin
        if mm is not None and self.open:
            if self.equity[-1] < mm * sum(abs(t.size) for t in self.open) * self.price:
                self.margin_call(bar)
                self.mark()

    def conditional_price(self, order: Order, buy: bool, o: float, h: float, l: float) -> Optional[float]:
        if order.type == "limit" or (order.type == "stop_limit" and order.triggered):
            lim = order.limit
            if buy:
                return min(o, lim) if l <= lim else None
            return max(o, lim) if h >= lim else None
        stop = order.stop
        if order.type == "stop":
            if buy:
                return max(o, stop) if h >= stop else None
            return min(o, stop) if l <= stop else None
        lim = order.limit  # a stop-limit on the bar its stop may trigger
        if buy:
            if not h >= stop:
                return None
            order.triggered = True
            if o >= stop:
                return min(o, lim) if l <= lim else None
            return stop if lim >= stop else None
        if not l <= stop:
            return None
        order.triggered = True
        if o <= stop:
            return max(o, lim) if h >= lim else None
        return stop if lim <= stop else None

    def protect(self, t: Trade, ref: float, h: float, l: float, bar_open: float, bar_close: float, bar: int) -> None:
        long = t.size > 0.0
        pick = max if long else min
        levels = [v for v in (t.stop_loss, t.trail_level) if v is not None]
        stop = pick(levels) if levels else None
        trailing = t.trail_level is not None and (t.stop_loss is None or (
            t.trail_level > t.stop_loss if long else t.trail_level < t.stop_loss))
        tp = t.take_profit
        if long:
            stop_hit = stop is not None and l <= stop
            tp_hit = tp is not None and h >= tp
        else:
            stop_hit = stop is not None and h >= stop
            tp_hit = tp is not None and l <= tp
        if stop_hit and tp_hit:
            # A level crossed at the open is met there; when both are (a stop level at or beyond
            # the target), the stop, as whenever the order within the bar is not known.
            if (ref <= stop) if long else (ref >= stop):
                use_stop = True
            elif (ref >= tp) if long else (ref <= tp):
                use_stop = False
            elif not self.s.bar_path:
                use_stop = True
            else:
                # open -> low -> high -> close on a rising bar: a long meets its stop first
                rising = bar_close >= bar_open
                use_stop = rising if long else not rising
        elif stop_hit or tp_hit:
            use_stop = stop_hit
        else:
            return
        if use_stop:
            base = min(ref, stop) if long else max(ref, stop)
            p = self.slipped(base, not long, None)
            exit_id = "trailing stop" if trailing else "stop loss"
        else:
            base = max(ref, tp) if long else min(ref, tp)
            p = self.slipped(base, not long, tp)
            exit_id = "take profit"
        fee = self.fee(abs(t.size), p)
        self.fees_paid += fee
        self.open.remove(t)
        self.close(t, p, bar, exit_id, fee)
        self.forget_equity_target()

    def mark(self) -> None:
        net = self.s.initial_capital + self.net_profit
        self.equity[-1] = net + sum((self.price - t.entry_price) * t.size - t.entry_fee for t in self.open)

    def margin_call(self, bar: int) -> None:
        long = self.open[0].size > 0.0
        p = self.slipped(self.price, not long, None)
        qty = sum(abs(t.size) for t in self.open)
        fee = self.fee(qty, p)
        self.fees_paid += fee
        for t in list(self.open):
            self.open.remove(t)
            self.close(t, p, bar, "margin call", fee * abs(t.size) / qty)
        self.margin_calls += 1
        self.forget_equity_target()

    def run_bar(self, bar: int, ohlc: tuple, signals: Optional[list]) -> None:
        self.open_event(bar, ohlc)
        for sig in signals or ():
            self.signal(sig, bar)
        self.close_event(bar)

    # The two halves of a bar, apart so that a portfolio can interleave its legs' events.
    def open_event(self, bar: int, ohlc: tuple) -> None:
        o, _, _, c = ohlc
        self.bar = ohlc
        self.equity.append(NAN)
        last_known = o if math.isnan(c) else c
        if not math.isnan(last_known):
            self.price = self.tick(last_known)
        fill = c if self.s.process_orders_on_close else o
        self.fill_price = NAN if math.isnan(fill) else self.tick(fill)
        if not self.s.process_orders_on_close:
            self.process(bar)

    def close_event(self, bar: int) -> None:
        if self.s.process_orders_on_close:
            self.process(bar)

    def ledger(self) -> Ledger:
        return Ledger(
            closed=[(t.size, t.entry_price, t.entry_bar, t.exit_price, t.exit_bar, t.exit_id, t.pnl,
                     t.entry_fee + t.exit_fee) for t in self.closed],
            open=[(t.size, t.entry_price, t.entry_bar, t.entry_fee,
                   (self.price - t.entry_price) * t.size - t.entry_fee) for t in self.open],
            position=self.position,
            net_profit=self.net_profit,
            fees_paid=self.fees_paid,
            equity=list(self.equity),
            rejected=list(self.rejected),
            margin_calls=self.margin_calls,
            pending=[{"id": o.id, "type": o.type, "size": o.size, "limit": o.limit, "stop": o.stop,
                      "bar_index": o.bar_index, "expiry": o.expiry}
                     for o in (self.orders[i] for i in self.pending)],
            last_order_ids=list(self.last_order_ids),
        )


def simulate(bars: list, instrument: Instrument, settings: Settings, signals: list) -> Ledger:
    """The ledger after one bar cycle per bar; signals[b] is None or a list of Sig given on bar b
    (between its open and its close event)."""
    model = Model(instrument, settings)
    for b, ohlc in enumerate(bars):
        model.run_bar(b, tuple(float(v) for v in ohlc), signals[b] if b < len(signals) else None)
    return model.ledger()
