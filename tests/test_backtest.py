import inspect
import math
import threading

import pytest

import tarvo_core as tc
from conftest import hour_bars

NAN = float("nan")


def quarter_sym():
    """Prices on a 0.25 tick and quantities in halves: every figure below is exact in binary."""
    s = tc.Sym()
    s.min_tick, s.min_qty, s.price_scale = 0.25, 0.5, 2.0
    return s


def make(n=10, closes=None, sym=None, **kw):
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(n, closes=closes)), sym or tc.Sym.BTC_USD())
    return ctx, tc.Backtest(ctx, **kw)


def drive(bt, per_bar, close=True):
    for i in bt:
        for s in per_bar.get(i, []):
            bt.signal(s)
        if close:
            bt.on_bar_close()
    return bt


def snapshot(bt):
    return (bt.equity_list, bt.net_equity_list, bt.position_size, bt.net_profit, bt.open_profit,
            [t.to_dict() for t in bt.trades])


# --- construction -------------------------------------------------------------------------------


def test_construction():
    ctx, bt = make(4)
    # The positional parameters as they always were; costs and margin follow as keyword-only options.
    assert str(inspect.signature(tc.Backtest)) == \
        "(ctx, initial_capital=1000.0, process_orders_on_close=False, debug=False, *, commission=0.0, " \
        "commission_fixed=0.0, commission_per_unit=0.0, commission_min=0.0, slippage=0.0, slippage_ticks=0.0, " \
        "margin=None, maintenance_margin=None, bar_path=False)"
    assert (bt.initial_capital, bt.process_orders_on_close) == (1000.0, False)
    assert bt.equity_list == [] and bt.net_equity_list == [] and bt.trades == []
    assert (bt.position_size, bt.net_profit, bt.open_profit) == (0.0, 0.0, 0.0)
    assert ctx.is_initialized is False  # the cursor is not moved
    bt = tc.Backtest(ctx, 50, True, debug=True)
    assert (bt.initial_capital, bt.process_orders_on_close) == (50.0, True)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"ctx": 1}, TypeError, "argument 'ctx': 'int' object cannot be converted to 'Ctx'"),
    ({"initial_capital": "1"}, TypeError, "argument 'initial_capital': "),
    ({"process_orders_on_close": 1}, TypeError, "argument 'process_orders_on_close': "),
    ({"debug": 0}, TypeError, "argument 'debug': "),
])
def test_construction_errors(kwargs, exc, message):
    args = {"ctx": tc.Ctx(), **kwargs}
    with pytest.raises(exc, match="^" + message):
        tc.Backtest(**args)


@pytest.mark.parametrize("method, arg, message", [
    ("signal", 1, "argument 'signal': 'int' object cannot be converted to 'Signal'"),
    ("signal_list", [None, 1], "argument 'signals': 'int' object cannot be converted to 'Signal'"),
    ("signal_list", "abc", "argument 'signals': Can't extract `str` to `Vec`"),
    ("signal_dict", [None], "argument 'signals': 'list' object cannot be converted to 'PyDict'"),
    ("signal_dict", {"a": tc.Signal.Hold()}, "argument 'signals': 'str' object cannot be interpreted as an integer"),
    ("signal_dict", {1: None}, "argument 'signals': 'NoneType' object cannot be converted to 'Signal'"),
    ("skip", 3, "argument 'skip': 'int' object cannot be converted to 'CtxSkip'"),
])
def test_argument_errors_change_nothing(method, arg, message):
    ctx, bt = make(4)
    with pytest.raises(TypeError, match="^" + message):
        getattr(bt, method)(arg)
    assert ctx.is_initialized is False and bt.equity_list == []


def test_negative_dict_key():
    ctx, bt = make(4)
    with pytest.raises(OverflowError, match="^argument 'signals': "):
        bt.signal_dict({0: tc.Signal.Long(), -1: tc.Signal.Hold()})
    assert ctx.is_initialized is False and bt.equity_list == []


def test_debug_changes_nothing():
    signals = [tc.Signal.Long(), None, tc.Signal.Size(-3), None, tc.Signal.Short()]
    runs = []
    for debug in (False, True):
        _, bt = make(8, debug=debug)
        bt.signal_list(signals)
        runs.append(snapshot(bt))
    assert runs[0] == runs[1]


# --- the bar cycle --------------------------------------------------------------------------------


def test_iteration_without_close_events():
    ctx, bt = make(5)
    assert len(bt) == 5
    assert list(bt) == [0, 1, 2, 3, 4]
    assert len(bt) == 5 and ctx.bar_index == 4
    assert bt.equity_list == [1000.0] * 5 and bt.net_equity_list == [1000.0] * 5
    with pytest.raises(StopIteration, match="No more items"):
        next(bt)
    assert len(bt.equity_list) == 5  # the end runs nothing


def test_orders_on_close_need_the_close_event():
    _, bt = make(4, process_orders_on_close=True)
    for i in bt:
        bt.signal(tc.Signal.Size(1.0))
    assert len(bt.equity_list) == 4 and all(math.isnan(e) for e in bt.equity_list)
    assert bt.trades == []
    bt.on_bar_close()  # the queued orders all fill now, at bar 3's close
    assert [t.entry.price for t in bt.trades] == [103.0] * 4
    assert bt.equity_list[-1] == 1000.0 and math.isnan(bt.equity_list[-2])


@pytest.mark.parametrize("on_close, order_bar, fill_bar, price", [
    (False, 0, 1, 101.0),  # bar 1 opens at 100.5: rounded half away from zero to the 1.0 tick
    (True, 0, 0, 100.0),   # bar 0's close
])
def test_fill_at_next_open_or_at_close(on_close, order_bar, fill_bar, price):
    _, bt = make(3, process_orders_on_close=on_close)
    drive(bt, {0: [tc.Signal.Size(1.0)]})
    (t,) = bt.trades
    assert (t.entry.order_bar_index, t.entry.fill_bar_index, t.entry.price) == (order_bar, fill_bar, price)
    assert t.entry.id is None


def test_order_before_first_bar_is_dated_bar_zero():
    _, bt = make(3)
    bt.signal(tc.Signal.Size(2.0))
    next(bt)
    (t,) = bt.trades
    assert (t.entry.order_bar_index, t.entry.fill_bar_index, t.entry.price) == (0, 0, 100.0)


# Event scripts on 10 bars (close i is 100 + i): the orders wait while the cursor jumps ahead
# without events, or while their close event is not run, and still name the bar they were given on.
ORDER_BARS = [
    ("cursor skipped", False, "next size close next close_all close skip6 next", [(0, 1), (1, 7)]),
    ("close event missed", True, "next size next close", [(0, 1)]),
    ("close event missed on exit", True, "next size close next close_all next next close", [(0, 0), (1, 3)]),
]


@pytest.mark.parametrize("on_close, script, events", [c[1:] for c in ORDER_BARS], ids=[c[0] for c in ORDER_BARS])
def test_order_remembers_the_bar_it_was_given_on(on_close, script, events):
    ctx, bt = make(10, process_orders_on_close=on_close)
    steps = {"next": lambda: next(bt), "close": bt.on_bar_close, "skip6": lambda: ctx.skip(tc.CtxSkip.bar_index(6)),
             "size": lambda: bt.signal(tc.Signal.Size(1.0)), "close_all": lambda: bt.signal(tc.Signal.Close_all())}
    for step in script.split():
        steps[step]()
    (t,) = bt.trades
    fills = [t.entry] + ([t.exit] if t.exit else [])
    assert [(e.order_bar_index, e.fill_bar_index) for e in fills] == events


def test_equity_pct_sizes_on_previous_entry_when_filling_on_close():
    # Between the open and the close event the bar's entry is NaN; sizing uses the entry before it.
    closes = [100.0, 110.0, 120.0, 130.0]
    _, bt = make(4, closes=closes, sym=quarter_sym(), process_orders_on_close=True)
    drive(bt, {0: [tc.Signal.Long()], 2: [tc.Signal.Equity_pct(0.5)]})
    # Bar 0: 1000 / 100 = 10 at 100. Bar 2: previous entry 1000 + 10 x 10 = 1100;
    # 0.5 x 1100 / 120 - 10 = -5.41.. -> -5.5 on the half-contract scale, filled at 120.
    assert [t.size for t in bt.closed_trades] == [5.5]
    assert [t.size for t in bt.open_trades] == [4.5]
    assert bt.equity_list == [1000.0, 1100.0, 1200.0, 1200.0 + 4.5 * 10]


def test_empty_store():
    bt = tc.Backtest(tc.Ctx())
    assert len(bt) == 0 and list(bt) == []
    with pytest.raises(IndexError, match="bar index 0"):
        bt.on_bar_open()
    with pytest.raises(IndexError, match="bar index 0"):
        bt.on_bar_close()
    assert len(bt.equity_list) == 1 and math.isnan(bt.equity_list[0])
    bt.signal_list([tc.Signal.Long()] * 3)
    bt.skip(tc.CtxSkip.end())
    assert len(bt.equity_list) == 1


def test_events_on_a_cursor_that_has_not_moved_use_bar_zero():
    ctx, bt = make(3)
    bt.signal(tc.Signal.Size(1.0))
    bt.on_bar_open()
    assert ctx.is_initialized is False
    assert [t.entry.price for t in bt.trades] == [100.0] and bt.equity_list == [1000.0]


# --- bulk runs ------------------------------------------------------------------------------------


@pytest.mark.parametrize("n_items, bar_index, entries", [(15, 9, 10), (4, 3, 4), (0, 0, 0)])
def test_signal_list_length(n_items, bar_index, entries):
    ctx, bt = make(10)
    bt.signal_list([None] * n_items)
    assert ctx.bar_index == bar_index and len(bt.equity_list) == entries


def test_signal_list_continues_after_the_current_bar():
    ctx, bt = make(6)
    next(bt)
    next(bt)
    bt.signal_list((tc.Signal.Size(1.0), None))  # any sequence: bars 2 and 3
    assert ctx.bar_index == 3
    (t,) = bt.trades
    assert (t.entry.order_bar_index, t.entry.fill_bar_index) == (2, 3)


@pytest.mark.parametrize("moved, fills", [(0, [1, 6]), (3, [4, 9])])
def test_signal_dict_keys(moved, fills):
    ctx, bt = make(12)
    for _ in range(moved):
        next(bt)
    bt.signal_dict({5: tc.Signal.Size(-1.0), 0: tc.Signal.Size(2.0), 12: tc.Signal.Size(7.0), 10**6: tc.Signal.Long()})
    assert ctx.bar_index == 11 and len(bt.equity_list) == 12
    assert [t.entry.fill_bar_index for t in bt.open_trades] == fills[:1]
    assert [t.exit.fill_bar_index for t in bt.closed_trades] == fills[1:]
    assert bt.position_size == 1.0


def test_signal_dict_on_fresh_cursor_runs_every_bar():
    ctx, bt = make(10)
    bt.signal_dict({0: tc.Signal.Size(1.0), 5: tc.Signal.Size(1.0)})
    assert ctx.bar_index == 9 and len(bt.equity_list) == 10
    assert [t.entry.order_bar_index for t in bt.trades] == [0, 5]


@pytest.mark.parametrize("moved, skip, bar_index, entries", [
    (0, tc.CtxSkip.end(), 9, 10),
    (0, tc.CtxSkip.bar_index(0), 0, 1),
    (0, tc.CtxSkip.bar_index(3), 3, 4),
    (8, tc.CtxSkip.bar_index(3), 7, 8),   # already beyond: nothing runs
    (8, tc.CtxSkip.bars(1), 8, 9),
    (8, tc.CtxSkip.bars(50), 9, 10),
    (0, tc.CtxSkip.bar_index(500), 9, 10),
])
def test_skip_visits_every_bar(moved, skip, bar_index, entries):
    ctx, bt = make(10)
    for _ in range(moved):
        next(bt)
    bt.skip(skip)
    assert ctx.bar_index == bar_index and len(bt.equity_list) == entries
    assert not any(math.isnan(e) for e in bt.equity_list)


def test_skip_fills_queued_orders_and_marks():
    _, bt = make(10)
    bt.signal_list([tc.Signal.Size(2.0)])
    bt.skip(tc.CtxSkip.end())
    (t,) = bt.open_trades
    # Filled on bar 1 at 101 (100.5 rounded), marked at bar 9's close.
    assert t.entry.fill_bar_index == 1 and bt.equity_list[-1] == 1000.0 + (109.0 - 101.0) * 2
    assert bt.equity_list == [1000.0] + [1000.0 + (c - 101.0) * 2 for c in range(101, 110)]


# --- equity bookkeeping against an independent recomputation --------------------------------------

CLOSES = [100.0, 102.0, 101.0, 105.0, 103.0, 99.0, 98.0, 104.0, 106.0, 103.5, 101.25, 100.0]
# Adds to a lot, closes two lots and reverses, closes part of a lot, closes and reverses again,
# stacks two lots, then closes part of the older one.
ORDERS = {0: 2.0, 2: 1.0, 3: -4.0, 5: 0.5, 6: 1.5, 8: 1.5, 10: -0.5}


def reference(opens, closes, orders, capital, on_close):
    """First-in first-out lots, realised pnl and per-bar equity, in plain Python."""
    lots, realised, pending = [], 0.0, None
    equity, net, closed = [], [], []

    def fill(size, price):
        nonlocal realised
        rem = size
        while rem != 0 and lots and (lots[0][0] > 0) != (rem > 0):
            lot_size, entry = lots[0]
            part = lot_size if abs(rem) >= abs(lot_size) else -rem
            realised += (price - entry) * part
            closed.append((part, (price - entry) * part))
            if part == lot_size:
                lots.pop(0)
            else:
                lots[0] = (lot_size - part, entry)
            rem += part
        if rem != 0:
            lots.append((rem, price))

    for b, (o, c) in enumerate(zip(opens, closes)):
        if pending is not None and not on_close:
            fill(pending, o)
        pending = orders.get(b)
        if pending is not None and on_close:
            fill(pending, c)
        net.append(capital + realised)
        equity.append(capital + realised + sum((c - e) * s for s, e in lots))
    return equity, net, closed, [s for s, _ in lots], sum(s for s, _ in lots), realised


@pytest.mark.parametrize("on_close", [False, True])
@pytest.mark.parametrize("path", ["python", "signal_list", "signal_dict"])
def test_equity_bookkeeping(on_close, path):
    n = len(CLOSES)
    _, bt = make(n, closes=CLOSES, sym=quarter_sym(), initial_capital=500.0, process_orders_on_close=on_close)
    if path == "python":
        drive(bt, {b: [tc.Signal.Size(s)] for b, s in ORDERS.items()})
    elif path == "signal_list":
        bt.signal_list([tc.Signal.Size(ORDERS[b]) if b in ORDERS else None for b in range(n)])
    else:
        bt.signal_dict({b: tc.Signal.Size(s) for b, s in ORDERS.items()})
    equity, net, closed, still_open, position, realised = reference(
        [c - 0.5 for c in CLOSES], CLOSES, ORDERS, 500.0, on_close)
    assert len(closed) == 5 and len(still_open) == 2  # the scenario exercises every path
    assert bt.equity_list == equity
    assert bt.net_equity_list == net
    assert [(t.size, t.pnl) for t in bt.closed_trades] == closed
    assert [t.size for t in bt.open_trades] == still_open
    assert bt.position_size == position and bt.net_profit == realised
    assert bt.open_profit == equity[-1] - net[-1]


# --- sharing and threads --------------------------------------------------------------------------


def test_backtests_share_the_cursor():
    ctx, a = make(5)
    b = tc.Backtest(ctx)
    view = a.ctx
    next(a)
    next(a)
    assert ctx.bar_index == view.bar_index == b.ctx.bar_index == 1
    assert b.equity_list == []  # b's own events did not run
    next(b)
    assert ctx.bar_index == 2 and b.equity_list == [1000.0]
    view.next()
    assert a.ctx.bar_index == 3


def test_reentrant_use_is_refused():
    ctx, bt = make(5)

    class Sneaky:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                bt.on_bar_open()
            return None

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        bt.signal_list(Sneaky())
    assert bt.equity_list == [] and ctx.is_initialized is False


def test_signal_list_does_not_trust_a_claimed_length():
    ctx, bt = make(4)

    class Claims:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 2:
                return None
            raise IndexError("only two items")

    with pytest.raises(IndexError, match="^only two items$"):
        bt.signal_list(Claims())
    assert bt.equity_list == [] and ctx.is_initialized is False


def test_thread_bound():
    _, bt = make(3)
    errors = []

    def use():
        try:
            next(bt)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert errors == ["PyBacktest is unsendable, but sent to another thread"]
    assert bt.equity_list == []
