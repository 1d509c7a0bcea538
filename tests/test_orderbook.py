import datetime as dt
import math

import pytest

import tarvo_core as tc
from conftest import utc

NAN = float("nan")


def sym(min_tick=NAN, min_qty=0.001, price_scale=1000.0):
    s = tc.Sym()
    s.min_tick, s.min_qty, s.price_scale = min_tick, min_qty, price_scale
    return s


def store(opens, closes):
    t0 = utc(2024, 1, 1)
    bars = []
    for i, (o, c) in enumerate(zip(opens, closes)):
        t = t0 + dt.timedelta(hours=i)
        bars.append(tc.OhlcvBar(t, t + dt.timedelta(hours=1), o, max(o, c), min(o, c), c, 1.0))
    return tc.Ohlcv.from_bars(bars)


def drive(bt, per_bar):
    """Python-driven loop: per_bar[i] is a list of signals given on bar i."""
    for i in bt:
        for s in per_bar.get(i, []):
            bt.signal(s)
        bt.on_bar_close()
    return bt


def sizes_pnl(trades):
    return [(t.size, t.pnl) for t in trades]


# Fills: bar 1 opens at 90, bar 2 at 100, the last close is 100, so every second fill is at 100.
MATCHING = [
    # opened on bar 0, order on bar 1, closed trades, open trades, position
    ("close and reverse", [3.0], -5.0, [(3.0, 30.0)], [(-2.0, 0.0)], -2.0),
    ("partial close", [3.0], -1.0, [(1.0, 10.0)], [(2.0, 20.0)], 2.0),
    ("oldest first", [1.0, 2.0], -1.5, [(1.0, 10.0), (0.5, 5.0)], [(1.5, 15.0)], 1.5),
]


@pytest.mark.parametrize("opened, order, closed, still_open, position", [c[1:] for c in MATCHING],
                         ids=[c[0] for c in MATCHING])
def test_matching(opened, order, closed, still_open, position):
    bt = tc.Backtest(tc.Ctx(store([80.0, 90.0, 100.0], [85.0, 95.0, 100.0]), sym()))
    drive(bt, {0: [tc.Signal.Size(s) for s in opened], 1: [tc.Signal.Size(order)]})
    assert sizes_pnl(bt.closed_trades) == closed
    assert sizes_pnl(bt.open_trades) == still_open
    assert bt.position_size == position
    for t in bt.closed_trades:
        assert (t.entry.price, t.exit.price, t.exit.fill_bar_index, t.exit.order_bar_index) == (90.0, 100.0, 2, 1)
    # Realised pnl sums into net profit; the mark at the last close is the open profit.
    assert bt.net_profit == sum(p for _, p in closed)
    assert bt.open_profit == sum(p for _, p in still_open)


@pytest.mark.parametrize("min_qty, price_scale, trade_size, position", [
    (0.001, 100.0, 0.123457, 0.123457),   # six decimals for the order, its trade and the position
    (0.001, 1000.0, 0.123457, 0.123457),
    (NAN, 100.0, 0.123456789, 0.123456789),  # no min_qty: nothing is rounded
])
def test_order_and_position_rounding(min_qty, price_scale, trade_size, position):
    bt = tc.Backtest(tc.Ctx(store([10.0] * 2, [10.0] * 2), sym(min_qty=min_qty, price_scale=price_scale)))
    drive(bt, {0: [tc.Signal.Size(0.123456789)]})
    assert [t.size for t in bt.open_trades] == [trade_size]
    assert bt.position_size == position


# Every fill at 100. Close_all orders minus the position, so the position has to be exactly the
# sum of the open trades (six decimals), whatever the instrument's price_scale.
CLOSE_ALL = [
    # instrument, signals (one per bar), sizes of the closed trades
    ("BTC_USD", tc.Sym.BTC_USD(), [tc.Signal.Size(0.5), tc.Signal.Close_all(), tc.Signal.Close_all()], [0.5]),
    ("position finer than price_scale", sym(min_qty=0.001, price_scale=100.0),
     [tc.Signal.Size(0.123457), tc.Signal.Close_all(), tc.Signal.Close_all()], [0.123457]),
    ("no float crumb from matching", sym(),
     [tc.Signal.Size(0.1), tc.Signal.Size(0.2), tc.Signal.Close_all()], [0.1, 0.2]),
]


@pytest.mark.parametrize("instrument, signals, closed", [c[1:] for c in CLOSE_ALL], ids=[c[0] for c in CLOSE_ALL])
def test_close_all_flattens(instrument, signals, closed):
    bt = tc.Backtest(tc.Ctx(store([100.0] * 5, [100.0] * 5), instrument))
    bt.signal_list(signals + [None, None])
    assert [t.size for t in bt.closed_trades] == closed
    assert bt.open_trades == [] and bt.position_size == 0.0


@pytest.mark.parametrize("size", [0.4, -0.999, NAN])
def test_remainder_below_min_qty_is_dropped(size):
    bt = tc.Backtest(tc.Ctx(store([10.0] * 2, [10.0] * 2), sym(min_qty=1.0, price_scale=1.0)))
    drive(bt, {0: [tc.Signal.Size(size)]})
    assert bt.trades == [] and bt.position_size == 0.0


def test_zero_remainder_opens_nothing():
    # Without a min_qty every size passes the validity test; an exact zero still opens no trade.
    bt = tc.Backtest(tc.Ctx(store([10.0] * 3, [10.0] * 3), sym(min_qty=NAN)))
    drive(bt, {0: [tc.Signal.Size(0.0), tc.Signal.Size(2.0)], 1: [tc.Signal.Size(-2.0)]})
    assert [t.size for t in bt.closed_trades] == [2.0]
    assert bt.open_trades == [] and bt.position_size == 0.0


def test_orders_of_one_bar_fill_in_placing_order():
    bt = tc.Backtest(tc.Ctx(store([10.0] * 3, [10.0] * 3), sym()))
    drive(bt, {0: [tc.Signal.Size(1.0), tc.Signal.Size(1.0)], 1: [tc.Signal.Size(2.0), tc.Signal.Size(-3.0)]})
    # Bar 1: two trades of +1. Bar 2: +2 opens, then -3 closes +1, +1 and +1 of the +2 (oldest first).
    assert [t.size for t in bt.closed_trades] == [1.0, 1.0, 1.0]
    assert [t.size for t in bt.open_trades] == [1.0]
    assert bt.position_size == 1.0


def test_closing_at_entry_price_is_zero_pnl():
    bt = tc.Backtest(tc.Ctx(store([10.0] * 3, [12.0] * 3), sym()))
    drive(bt, {0: [tc.Signal.Size(1.0)], 1: [tc.Signal.Close_all()]})
    (t,) = bt.closed_trades
    assert t.pnl == 0.0 and bt.net_profit == 0.0


# Bar 1 has no open, bars 2 and 4 no close, bar 5 no price at all. A Size(10) order waits for
# the next bar with a fill price; the mark takes the last known price (the bar's open, else the
# price before).
@pytest.mark.parametrize("on_close, given_on, entry, equity", [
    (False, 0, (0, 2, 104.0), [1000.0, 1000.0, 1000.0, 1030.0, 1040.0, 1040.0]),
    (True, 2, (2, 3, 107.0), [1000.0, 1000.0, 1000.0, 1000.0, 1010.0, 1010.0]),
])
def test_missing_prices(on_close, given_on, entry, equity):
    bars = store([100.0, NAN, 104.0, 106.0, 108.0, NAN], [101.0, 103.0, NAN, 107.0, NAN, NAN])
    bt = tc.Backtest(tc.Ctx(bars, sym()), process_orders_on_close=on_close)
    bt.signal_list([None] * given_on + [tc.Signal.Size(10.0), None, None, None, None, None])
    (t,) = bt.open_trades
    assert (t.entry.order_bar_index, t.entry.fill_bar_index, t.entry.price) == entry
    assert bt.equity_list == equity


# --- Equity_pct sizing and its repeat test ----------------------------------------------------


def equity_run(per_bar, closes=(100.0, 110.0, 120.0, 130.0, 140.0)):
    opens = [c - 5.0 for c in closes]
    return drive(tc.Backtest(tc.Ctx(store(opens, list(closes)), sym(min_tick=0.01))), per_bar)


def test_equity_pct_size_and_tag():
    bt = equity_run({1: [tc.Signal.Equity_pct(0.3)]})
    (t,) = bt.open_trades
    # 0.3 x 1000 / 110 = 2.7272... rounded to the instrument's 1/1000.
    assert t.size == 2.727
    assert (t.entry.id, t.entry.order_bar_index, t.entry.fill_bar_index, t.entry.price) == ("1", 1, 2, 115.0)


def test_long_twice_places_one_order():
    bt = equity_run({0: [tc.Signal.Long()], 1: [tc.Signal.Long()], 2: [tc.Signal.Long()]})
    assert [t.size for t in bt.trades] == [10.0]


# A remembered target only blocks a repeat while the position is still the one it produced.
# Long 10 fills at bar 1's open (105); a Close_all given on bar 1 fills at bar 2's open (115), so
# bar 2's equity is 1100 and a Long there buys 1100 / 120 contracts.
@pytest.mark.parametrize("per_bar, sizes", [
    ({0: [tc.Signal.Long()], 1: [tc.Signal.Close_all()], 2: [tc.Signal.Long()]}, [10.0, 9.167]),
    ({0: [tc.Signal.Long()], 1: [tc.Signal.Close_all()], 2: [tc.Signal.Equity_pct(0.99)]}, [10.0, 9.075]),
    # Given on the same bar as the Close_all, the Long is still blocked: nothing has moved yet.
    ({0: [tc.Signal.Long()], 1: [tc.Signal.Close_all(), tc.Signal.Long()]}, [10.0]),
    # A Size fill moves the position off the target: 4 of 10 sold at 115 (pnl 40), equity at bar 2
    # is 1000 + 40 + 6 x (120 - 105) = 1130, and Long buys 1130 / 120 - 6 more.
    ({0: [tc.Signal.Long()], 1: [tc.Signal.Size(-4.0)], 2: [tc.Signal.Long()]}, [6.0, 4.0, 3.417]),
    # An order dropped below min_qty moves nothing: the target stays and Long stays blocked.
    ({0: [tc.Signal.Long()], 1: [tc.Signal.Size(0.0004)], 2: [tc.Signal.Long()]}, [10.0]),
])
def test_target_is_forgotten_when_the_position_moves_otherwise(per_bar, sizes):
    bt = equity_run(per_bar)
    assert sorted(abs(t.size) for t in bt.trades) == sorted(sizes)


@pytest.mark.parametrize("first", [0.0, 0.000009, -0.000009])
def test_first_equity_pct_near_zero_places_nothing(first):
    bt = equity_run({0: [tc.Signal.Equity_pct(first)]})
    assert bt.trades == []


def test_equity_pct_moves_to_target():
    # Long 10 at 105; on bar 2 (close 120, equity 1000 + 10 x 15) half of it: 0.5 x 1150 / 120 - 10.
    bt = equity_run({0: [tc.Signal.Long()], 2: [tc.Signal.Equity_pct(0.5)]})
    change = round(0.5 * 1150 / 120 - 10, 3)
    assert [t.size for t in bt.closed_trades] == [-change]
    assert bt.position_size == round(10 + change, 3)


def test_equity_pct_needs_positive_equity():
    bt = tc.Backtest(tc.Ctx(store([1.0] * 3, [1.0] * 3), sym()), initial_capital=0.0)
    drive(bt, {0: [tc.Signal.Long()], 1: [tc.Signal.Short()]})
    assert bt.trades == []


# --- failures of processing --------------------------------------------------------------------


def test_nan_order_against_open_trade_fails_and_keeps_later_orders():
    bt = tc.Backtest(tc.Ctx(store([10.0] * 4, [10.0] * 4), sym()))
    next(bt)
    bt.signal(tc.Signal.Size(1.0))
    bt.on_bar_close()
    next(bt)
    bt.signal(tc.Signal.Size(NAN))
    bt.signal(tc.Signal.Size(2.0))
    bt.on_bar_close()
    with pytest.raises(RuntimeError, match=r"^InvalidTradeSize\(NaN\)$"):
        next(bt)
    # The failing order is gone, the later one still queued: it fills at the next processing.
    assert [t.size for t in bt.open_trades] == [1.0]
    bt.on_bar_open()
    assert [t.size for t in bt.open_trades] == [1.0, 2.0] and bt.position_size == 3.0


def test_equity_pct_before_first_bar():
    # No price yet: the change is NaN. With a min_qty it is dropped, without one opening it fails.
    ctx = tc.Ctx(store([10.0] * 2, [10.0] * 2), sym())
    bt = tc.Backtest(ctx)
    bt.signal(tc.Signal.Long())
    next(bt)
    assert bt.trades == []
    bt = tc.Backtest(tc.Ctx(store([10.0] * 2, [10.0] * 2), sym(min_qty=NAN)))
    bt.signal(tc.Signal.Long())
    with pytest.raises(RuntimeError, match=r"^InvalidTradeSize\(NaN\)$"):
        next(bt)
    assert bt.trades == [] and math.isnan(bt.equity_list[0])


@pytest.mark.parametrize("min_qty", [0.001, NAN])
@pytest.mark.parametrize("open_first", [False, True])
def test_an_infinite_size_is_as_invalid_as_nan(min_qty, open_first):
    # Whatever a NaN size does (fails, or is dropped under a min_qty), an infinite one does too:
    # it never closes every trade and leaves an infinite position or equity.
    def run(size):
        bt = tc.Backtest(tc.Ctx(store([10.0] * 4, [11.0] * 4), sym(min_qty=min_qty)))
        signals = [tc.Signal.Size(1.0)] if open_first else []
        try:
            bt.signal_list(signals + [tc.Signal.Size(size), None])
            error = None
        except RuntimeError as e:
            error = str(e)
        assert not any(math.isinf(e) for e in bt.equity_list)
        return error, [t.size for t in bt.open_trades], bt.position_size, repr(bt.equity_list)

    nan_run = run(NAN)
    assert run(math.inf) == nan_run and run(-math.inf) == nan_run


@pytest.mark.parametrize("entries", [2, 10])  # a few open trades, and more than a mark keeps apart
def test_open_trades_carry_the_pnl_of_the_latest_mark_on_every_bar(entries):
    # `entries` buys of 1, then a sale of 1.5 (the oldest trade closes, half of the next), with a
    # fixed fee of 1 per fill: read on every bar, each open trade's pnl is (close - entry) x size
    # - its fees at that bar's close (a trade that half closes keeps half of its entry fee), and
    # the open profit is their sum, oldest first.
    n = entries + 4
    opens = [100.0 + 3 * i for i in range(n)]
    closes = [o + 1.5 for o in opens]
    bt = tc.Backtest(tc.Ctx(store(opens, closes), sym()), 100_000.0, commission_fixed=1.0)
    seen = []
    for i in bt:
        if i < entries:
            bt.signal(tc.Signal.Size(1.0))
        elif i == entries:
            bt.signal(tc.Signal.Size(-1.5))
        bt.on_bar_close()
        seen.append(([(t.size, t.pnl) for t in bt.open_trades], bt.open_profit))
    want = []
    for i in range(n):
        held = [(opens[b], 1.0, 1.0) for b in range(1, min(i, entries) + 1)]  # entry, size, fees
        if i > entries:  # the sale fills at bar entries + 1's open
            held = [(held[1][0], 0.5, 0.5)] + held[2:]
        trades = [(size, (closes[i] - e) * size - fees) for e, size, fees in held]
        total = 0.0
        for _, p in trades:
            total += p
        want.append((trades, total))
    assert seen == want
