"""A plain-Python model of a portfolio: many legs, one account, written from the portfolio's rules
on top of the single-instrument model of execution_model.py (each leg is one of its `Model`s,
whose order book, fills, costs and margin are used as they are).

What the portfolio adds, and what this model keeps:
- the calendar: every distinct open time of any leg, sorted. At a step only the legs with a bar
  there run their events; the others keep their bar, price and marks. A leg's first bar starts it
  (before that it has no price and takes no orders).
- one account: a leg's figures (net profit, open profit, exposure = |position| x price) are those
  of its last mark; the step's equity is (initial capital + the legs' net profits) + the legs' open
  profits, summed in leg order. Equity_pct, Risk and rebalance orders size on the account's
  equity: the latest step entry, and with process_orders_on_close, between a step's open and its
  close, the entry before it.
- the margin: a leg's check adds the other legs' profit (realised and open) and takes off
  margin x their exposure, as of their last marks.
- the maintenance margin of several legs is the account's: at a step's fill event, once the
  entry is written, an equity below the sum of maintenance margin x exposure (as of the legs' last
  marks) closes every open trade of each leg with a bar at the step, at its price (one margin call
  per leg, counted once for the account), and the entry is written again. One leg keeps its own
  check, that of a single backtest.
- the order of the legs at a step's fill event: first those whose queued market orders sell
  against their position (the sale frees margin a buy of the same step may need), then the rest,
  each group in leg order.
- rebalance(weights): per named leg, the target weight x equity / the leg's current price; the
  change from what the leg holds with its queued market orders, rounded as Equity_pct rounds;
  each non-zero change is placed as a market order of that size, after all weights are checked.

`run(legs, capital, on_close, steps, signals)` runs a whole calendar from a list of actions per
step (and then, in bulk, lists of signals per leg) and returns what a test compares with the
engine (see `PortfolioLedger`).
"""
from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Optional

from execution_model import NAN, Instrument, Model, Settings, Sig


@dataclass(frozen=True)
class Leg:
    name: str
    times: tuple  # the open times of its bars, increasing (any comparable values)
    bars: tuple  # (open, high, low, close) per bar
    instrument: Instrument
    settings: Settings  # costs and margin; capital and process_orders_on_close are the account's


@dataclass
class PortfolioLedger:
    equity: list
    legs: dict  # name -> {"closed", "open", "position", "net_profit", "fees_paid"}
    rejected: list  # dicts: leg, id, bar_index (of the leg), reason
    order_ids: list  # what every signal call placed, in call order
    rebalanced: list  # what every rebalance call returned, in call order
    totals: tuple  # the account's net profit, open profit and fees
    margin_calls: int  # the account's (with one leg: the leg's own)


class PortfolioModel:
    def __init__(self, legs: list, initial_capital: float, process_orders_on_close: bool):
        self.legs = legs
        self.capital = initial_capital
        self.on_close = process_orders_on_close
        self.books = []
        shared_call = len(legs) > 1
        self.maintenance = [leg.settings.maintenance_margin if shared_call else None for leg in legs]
        self.margin_calls = 0
        for leg in legs:
            settings = replace(leg.settings, initial_capital=initial_capital,
                               process_orders_on_close=process_orders_on_close)
            if shared_call:
                settings = replace(settings, maintenance_margin=None)
            book = Model(leg.instrument, settings)
            book.account = self
            self.books.append(book)
        self.calendar = sorted({t for leg in legs for t in leg.times})
        self.bar_of = [-1] * len(legs)  # each leg's current bar, -1 before its first
        # Each leg's figures as of its last mark: net profit, open profit, exposure.
        self.marks = [(0.0, 0.0, 0.0) for _ in legs]
        self.equity: list = []
        self.step = -1

    # --- the account, as a leg's book reads it ---
    def sizing_equity(self) -> float:
        if not self.equity:
            return self.capital
        last = self.equity[-1]
        if self.on_close and math.isnan(last):
            return self.equity[-2] if len(self.equity) >= 2 else self.capital
        return last

    def _others(self, book: Model) -> list:
        return [m for j, m in enumerate(self.marks) if self.books[j] is not book]

    def other_pnl(self, book: Model) -> float:
        total = 0.0
        for net, open_, _ in self._others(book):
            total += net + open_
        return total

    def other_exposure(self, book: Model) -> float:
        total = 0.0
        for _, _, exposure in self._others(book):
            total += exposure
        return total

    # --- the legs' figures ---
    def remember_mark(self, i: int) -> None:
        """After a leg's fill event, which ends with its mark: what the account sees of the leg
        changes there only (an open event with fills on the close moves the price, not the mark)."""
        book = self.books[i]
        open_ = 0.0
        for t in book.open:
            open_ += (book.price - t.entry_price) * t.size - t.entry_fee
        exposure = 0.0 if book.position == 0.0 else abs(book.position) * book.price
        self.marks[i] = (book.net_profit, open_, exposure)

    def write_entry(self) -> None:
        net = open_ = 0.0
        for n, o, _ in self.marks:
            net += n
            open_ += o
        self.equity[-1] = (self.capital + net) + open_

    def check_maintenance(self, moving: list) -> None:
        if all(mm is None for mm in self.maintenance):  # opt-in: no leg asks for one, no call
            return
        required = 0.0
        for mm, (_, _, exposure) in zip(self.maintenance, self.marks):
            if mm is not None:
                required += mm * exposure
        if not self.equity[-1] < required:
            return
        called = [i for i in moving if self.books[i].open]
        for i in called:
            self.books[i].margin_call(self.bar_of[i])
            self.books[i].mark()
            self.remember_mark(i)
        if called:
            self.margin_calls += 1
            self.write_entry()

    @staticmethod
    def queued_market(book: Model) -> list:
        return [book.orders[i].size for i in book.pending if book.orders[i].type == "market"]

    def sells_first(self, i: int) -> bool:
        book = self.books[i]
        if book.position == 0.0:
            return False
        queued = sum(self.queued_market(book))
        return queued < 0.0 if book.position > 0.0 else queued > 0.0

    def fill_order(self, moving: list) -> list:
        first = [i for i in moving if self.sells_first(i)]
        return first + [i for i in moving if i not in first]

    # --- driving ---
    def moving(self, step: int) -> list:
        t = self.calendar[step]
        return [i for i, leg in enumerate(self.legs) if t in leg.times]

    def started(self, i: int) -> bool:
        return self.bar_of[i] >= 0

    def next(self) -> int:
        self.step += 1
        moving = self.moving(self.step)
        self.equity.append(NAN)
        for i in moving:
            self.bar_of[i] += 1
        # Without fills on the close the open event fills and marks: the order matters. With them,
        # it only moves the legs' prices, and no figure of the account changes until the close.
        for i in (moving if self.on_close else self.fill_order(moving)):
            self.books[i].open_event(self.bar_of[i], tuple(float(v) for v in self.legs[i].bars[self.bar_of[i]]))
            if not self.on_close:
                self.remember_mark(i)
        if not self.on_close:
            self.write_entry()
            self.check_maintenance(moving)
        return self.step

    def close(self) -> None:
        moving = self.moving(self.step)
        if self.on_close:
            for i in self.fill_order(moving):
                self.books[i].close_event(self.bar_of[i])
                self.remember_mark(i)
        self.write_entry()
        if self.on_close:
            self.check_maintenance(moving)

    def index(self, name: str) -> int:
        for i, leg in enumerate(self.legs):
            if leg.name == name:
                return i
        raise ValueError(f"the portfolio has no leg named '{name}'")

    def signal(self, name: str, sig: Sig) -> Optional[int]:
        i = self.index(name)
        if not self.started(i):
            raise ValueError(f"leg '{name}' has had no bar yet")
        book = self.books[i]
        book.signal(sig, self.bar_of[i])
        return book.last_order_ids[-1]

    def rebalance(self, weights: dict) -> dict:
        equity = self.sizing_equity()
        orders = {}
        for name, w in weights.items():
            if not math.isfinite(w):
                raise ValueError(f"the weight of leg '{name}' must be a finite number")
            i = self.index(name)
            book = self.books[i]
            held = book.position
            for size in self.queued_market(book):
                held += size
            if w == 0.0 and held == 0.0:
                continue  # nothing held, nothing wanted: not even a price is needed
            if not self.started(i):
                raise ValueError(f"leg '{name}' has had no bar yet")
            if not equity > 0.0:
                raise ValueError(f"rebalancing needs a positive equity, got {equity:g}")
            change = book.round_like_equity_pct(w * equity / book.price - held)
            if change != 0.0:
                orders[name] = change
        for name, size in orders.items():
            self.signal(name, Sig.of("Size", size))
        return orders

    def run_signal_lists(self, signals: dict) -> None:
        """The bulk form, over every remaining step: signals[name][k] (a Sig or None) is given on
        the k-th bar of leg `name` from its next one, after every moving leg's open event, the
        legs in leg order."""
        first = {name: self.bar_of[self.index(name)] + 1 for name in signals}
        while self.step + 1 < len(self.calendar):
            step = self.next()
            for i in self.moving(step):
                name = self.legs[i].name
                items = signals.get(name, ())
                k = self.bar_of[i] - first.get(name, 0)
                if k < len(items) and items[k] is not None:
                    self.signal(name, items[k])
            self.close()

    def ledger(self, order_ids: list, rebalanced: list) -> PortfolioLedger:
        legs, rejected = {}, []
        for leg, book in zip(self.legs, self.books):
            led = book.ledger()
            legs[leg.name] = {"closed": led.closed, "open": led.open, "position": led.position,
                              "net_profit": led.net_profit, "fees_paid": led.fees_paid}
            rejected += [{"leg": leg.name, **r} for r in led.rejected]
        net = open_ = fees = 0.0
        for (n, o, _), book in zip(self.marks, self.books):
            net, open_, fees = net + n, open_ + o, fees + book.fees_paid
        calls = self.books[0].margin_calls if len(self.books) == 1 else self.margin_calls
        return PortfolioLedger(list(self.equity), legs, rejected, order_ids, rebalanced, (net, open_, fees), calls)


def run(legs: list, initial_capital: float, process_orders_on_close: bool, steps: list,
        signals: Optional[dict] = None) -> PortfolioLedger:
    """The ledger after every step of the calendar. steps[s] lists the actions between step s's
    open and its close: ("signal", leg name, Sig), ("rebalance", {leg name: weight}), or
    ("early", leg name, Sig), a signal for a leg before its first bar, which is refused. With
    `signals` (the bulk form), the steps after the first len(steps) run with those: see
    `PortfolioModel.run_signal_lists`."""
    pf = PortfolioModel(legs, initial_capital, process_orders_on_close)
    ids, rebalanced = [], []
    for s in range(len(pf.calendar) if signals is None else len(steps)):
        pf.next()
        for action in (steps[s] if s < len(steps) else ()):
            if action[0] == "signal":
                ids.append(pf.signal(action[1], action[2]))
            elif action[0] == "early":  # an order for a leg before its first bar: refused
                try:
                    pf.signal(action[1], action[2])
                except ValueError:
                    continue
                raise AssertionError(f"leg {action[1]} took an order before its first bar")
            else:
                try:
                    rebalanced.append(pf.rebalance(action[1]))
                except ValueError as e:
                    rebalanced.append(("refused", "positive equity" in str(e)))
        pf.close()
    if signals is not None:
        pf.run_signal_lists(signals)
    return pf.ledger(ids, rebalanced)
