import inspect
import math

import pytest

import tarvo_core as tc
from conftest import hour_bars

NAN = float("nan")
FIGURES = [
    "initial_capital", "process_orders_on_close", "ctx", "equity", "equity_list", "net_equity",
    "net_equity_list", "pnl_list", "open_profit", "net_profit", "net_profit_pct", "gross_profit",
    "gross_profit_pct", "gross_loss", "gross_loss_pct", "win_rate", "profit_factor", "avg_trade",
    "avg_winning_trade", "avg_losing_trade", "avg_win_loss_ratio", "returns_list", "position_size",
    "open_trades", "closed_trades", "trades",
]


def same(a, b):
    """Bit-level float equality that treats NaN as equal to NaN."""
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


def run_on_close(closes, signals, initial_capital=100.0):
    """Orders fill at the close of the bar they are given on, on an instrument that neither rounds
    prices nor sizes: a Size(1) bought on bar 0 gives equity initial + close[k] - close[0]."""
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(len(closes), closes=closes)), tc.Sym())
    bt = tc.Backtest(ctx, initial_capital, process_orders_on_close=True)
    bt.signal_list(signals)
    return bt


def held_from_bar0(equity):
    """A backtest whose equity list is exactly `equity` (all values integers >= 1)."""
    e0 = equity[0]
    closes = [1000.0 + e - e0 for e in equity]
    bt = run_on_close(closes, [tc.Signal.Size(1.0)] + [None] * (len(equity) - 1), initial_capital=e0)
    assert bt.equity_list == equity
    return bt


# --- declaration --------------------------------------------------------------------------------


def test_declaration_order_signatures_and_docs():
    names = list(tc.Backtest.__dict__)
    props = [n for n in names if type(tc.Backtest.__dict__[n]).__name__ == "getset_descriptor"]
    # The original figures in their order; the execution figures (costs, margin, orders) follow.
    assert props == FIGURES + ["fees_paid", "margin_calls", "rejected_orders", "pending_orders", "last_order_id"]
    methods = ["on_bar_open", "on_bar_close", "signal", "signal_list", "signal_dict", "skip",
               "sharpe_ratio", "sortino_ratio"]
    assert [n for n in names if n in methods] == methods
    for name in ("sharpe_ratio", "sortino_ratio"):
        assert getattr(tc.Backtest, name).__text_signature__ == "($self, rfr)"
        assert str(inspect.signature(getattr(tc.Backtest(tc.Ctx()), name))) == "(rfr)"
    assert tc.Backtest.net_equity.__doc__ == "`initial_capital + net_profit`"


@pytest.mark.parametrize("name", ["equity", "net_equity", "pnl_list", "win_rate", "returns_list", "trades"])
def test_figures_are_read_only(name):
    bt = tc.Backtest(tc.Ctx())
    with pytest.raises(AttributeError):
        setattr(bt, name, 1.0)


@pytest.mark.parametrize("call, exc, message", [
    (lambda bt: bt.sharpe_ratio(), TypeError, "rfr"),
    (lambda bt: bt.sortino_ratio("0"), TypeError, "^argument 'rfr': "),
    (lambda bt: bt.sharpe_ratio(0.0, 1.0), TypeError, "positional"),
    (lambda bt: bt.sortino_ratio(risk=0.0), TypeError, "risk"),
])
def test_ratio_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call(tc.Backtest(tc.Ctx()))


# --- figures --------------------------------------------------------------------------------------


def test_backtest_that_ran_no_bar():
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)), tc.Sym.BTC_USD())
    bt = tc.Backtest(ctx, 1000.0)
    assert (bt.equity, bt.net_equity) == (1000.0, 1000.0)
    assert bt.equity_list == bt.net_equity_list == bt.pnl_list == bt.returns_list == []
    assert bt.open_trades == bt.closed_trades == bt.trades == []
    assert (bt.net_profit_pct, bt.gross_profit_pct, bt.gross_loss_pct) == (0.0, 0.0, 0.0)
    for name in ("win_rate", "avg_trade", "avg_winning_trade", "avg_losing_trade", "avg_win_loss_ratio",
                 "profit_factor"):
        assert math.isnan(getattr(bt, name)), name
    assert math.isnan(bt.sharpe_ratio(0.0)) and math.isnan(bt.sortino_ratio(0.0))


def test_three_closed_trades_10_0_minus5():
    # buy 100 / sell 110, buy 110 / sell 110, buy 110 / sell 105
    closes = [100.0, 110.0, 110.0, 110.0, 110.0, 105.0]
    buy, close = tc.Signal.Size(1.0), tc.Signal.Close_all()
    bt = run_on_close(closes, [buy, close] * 3, initial_capital=1000.0)
    assert bt.pnl_list == [10.0, 0.0, -5.0]
    assert bt.open_trades == [] and bt.position_size == 0.0
    assert (bt.net_profit, bt.gross_profit, bt.gross_loss) == (5.0, 10.0, 5.0)
    assert (bt.net_profit_pct, bt.gross_profit_pct, bt.gross_loss_pct) == (0.005, 0.01, 0.005)
    assert bt.win_rate == 1 / 3
    assert bt.profit_factor == 2.0
    assert bt.avg_trade == 5.0 / 3
    assert (bt.avg_winning_trade, bt.avg_losing_trade, bt.avg_win_loss_ratio) == (10.0, 2.5, 4.0)
    assert bt.equity == bt.net_equity == 1005.0
    assert bt.equity_list == [1000.0, 1010.0, 1010.0, 1010.0, 1010.0, 1005.0]


def test_only_losses_and_only_wins():
    buy, close = tc.Signal.Size(1.0), tc.Signal.Close_all()
    losses = run_on_close([100.0, 90.0, 90.0, 90.0], [buy, close, buy, close], initial_capital=1000.0)
    assert losses.pnl_list == [-10.0, 0.0]
    assert (losses.gross_loss, losses.avg_losing_trade) == (10.0, 5.0)  # positive, not -10 / -5
    assert losses.gross_loss_pct == 0.01 and losses.win_rate == 0.0
    assert math.isnan(losses.avg_winning_trade) and math.isnan(losses.avg_win_loss_ratio)
    assert losses.profit_factor == 0.0
    wins = run_on_close([100.0, 110.0], [buy, close], initial_capital=1000.0)
    assert (wins.win_rate, wins.avg_winning_trade) == (1.0, 10.0)
    # no loss at all: the divisions by zero are NaN, not inf
    assert math.isnan(wins.profit_factor) and math.isnan(wins.avg_losing_trade)


def test_trades_list_open_trade_first():
    # bar 0 buy 1 @100; bar 1 close @110 (+10); bar 2 sell 2 @100; bar 3 buy 1 @105: half of
    # the short closes (-5), the other half stays open and is marked at 105.
    bt = run_on_close([100.0, 110.0, 100.0, 105.0],
                      [tc.Signal.Size(1.0), tc.Signal.Close_all(), tc.Signal.Size(-2.0), tc.Signal.Size(1.0)],
                      initial_capital=1000.0)
    trades = [(t.size, t.pnl, t.is_active) for t in bt.trades]
    assert trades == [(-1.0, -5.0, True), (1.0, 10.0, False), (-1.0, -5.0, False)]
    assert [t.to_dict() for t in bt.trades] == \
        [t.to_dict() for t in bt.open_trades] + [t.to_dict() for t in bt.closed_trades]
    assert (bt.position_size, bt.open_profit, bt.net_profit) == (-1.0, -5.0, 5.0)
    assert bt.pnl_list == [10.0, -5.0]  # realised only
    assert (bt.equity, bt.net_equity) == (1000.0, 1005.0)


def test_equity_is_nan_between_open_and_close_when_orders_fill_on_close():
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3, closes=[100.0, 110.0, 120.0])), tc.Sym())
    bt = tc.Backtest(ctx, 100.0, process_orders_on_close=True)
    next(bt)
    bt.signal(tc.Signal.Size(1.0))
    assert math.isnan(bt.equity) and math.isnan(bt.net_equity)
    bt.on_bar_close()
    assert bt.equity == 100.0
    next(bt)
    assert math.isnan(bt.equity)
    assert same(bt.returns_list, [NAN])  # the open entry flows into the returns
    assert math.isnan(bt.sharpe_ratio(0.0))
    bt.on_bar_close()
    assert (bt.equity, bt.returns_list) == (110.0, [0.1])


# --- returns, Sharpe and Sortino ------------------------------------------------------------------


def ref_sharpe(r, rfr):
    mean = sum(r) / len(r)
    var = sum((x - mean) * (x - mean) for x in r) / len(r)  # population variance
    return NAN if var == 0 else (mean - rfr) / math.sqrt(var)


def ref_sortino(r, rfr):
    mean = sum(r) / len(r)
    neg = [x for x in r if x < 0]
    if not neg:
        return NAN
    nmean = sum(neg) / len(neg)
    var = sum((x - nmean) * (x - nmean) for x in neg) / len(neg)
    return NAN if var == 0 else (mean - rfr) / math.sqrt(var)


@pytest.mark.parametrize("equity, returns, sharpe0, sortino0", [
    ([100, 110, 99], [0.1, -0.1], 0.0, NAN),          # one negative: downside variance 0
    ([100, 100, 100], [0.0, 0.0], NAN, NAN),          # zero variance, no negative
    ([100, 110, 121], [0.1, 0.1], NAN, NAN),          # constant non-zero returns: variance exactly 0
    ([100, 90, 81], [-0.1, -0.1], NAN, NAN),          # two equal negatives: downside variance 0
    ([100, 80, 80, 100, 50, 100], [-0.2, 0.0, 0.25, -0.5, 1.0], None, None),
])
def test_returns_sharpe_sortino(equity, returns, sharpe0, sortino0):
    bt = held_from_bar0([float(e) for e in equity])
    assert bt.returns_list == returns
    expected = [(e1 - e0) / e0 for e0, e1 in zip(bt.equity_list, bt.equity_list[1:])]
    assert bt.returns_list == expected
    if sharpe0 is not None:
        assert same(bt.sharpe_ratio(0.0), sharpe0) and same(bt.sortino_ratio(0.0), sortino0)
    for rfr in (0.0, 0.05, -0.01):
        assert same(bt.sharpe_ratio(rfr), ref_sharpe(returns, rfr))
        assert same(bt.sortino_ratio(rfr), ref_sortino(returns, rfr))


def test_ratio_rules_by_hand():
    # [100, 110, 99]: mean 0, population sd 0.1 (sample sd would be 0.1414...)
    bt = held_from_bar0([100.0, 110.0, 99.0])
    assert math.isclose(bt.sharpe_ratio(0.05), -0.5, rel_tol=1e-12)
    # returns -0.2, 0, 0.25, -0.5, 1.0: mean 0.11; the negatives are -0.2 and -0.5 (0 is not one),
    # about their own mean -0.35 they deviate by 0.15 each.
    bt = held_from_bar0([100.0, 80.0, 80.0, 100.0, 50.0, 100.0])
    assert math.isclose(bt.sortino_ratio(0.0), 0.11 / 0.15, rel_tol=1e-12)
    assert math.isclose(bt.sortino_ratio(0.01), 0.10 / 0.15, rel_tol=1e-12)
    # all five about 0.11 deviate by -0.31, -0.11, 0.14, -0.61, 0.89: squares sum to 1.292
    assert math.isclose(bt.sharpe_ratio(0.0), 0.11 / math.sqrt(1.292 / 5), rel_tol=1e-12)


def test_single_bar_and_keyword_rfr():
    bt = held_from_bar0([100.0])
    assert bt.returns_list == []
    assert math.isnan(bt.sharpe_ratio(rfr=0.0)) and math.isnan(bt.sortino_ratio(rfr=0.0))
    bt = held_from_bar0([100.0, 110.0, 99.0])
    assert bt.sharpe_ratio(rfr=0.0) == bt.sharpe_ratio(0) == 0.0


# --- one formula in one place ---------------------------------------------------------------------


def test_figures_equal_metric_functions_on_own_totals():
    # A mixed run on a rounding instrument: longs, shorts, partial closes and an open trade.
    closes = [100.0, 103.5, 98.25, 101.0, 97.0, 104.75, 104.75, 99.5, 102.0, 95.5, 100.25, 106.0]
    s = tc.Sym()
    s.min_tick, s.min_qty, s.price_scale = 0.25, 0.001, 1000.0
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(len(closes), closes=closes)), s)
    bt = tc.Backtest(ctx, 5000.0)
    bt.signal_list([tc.Signal.Long(), None, tc.Signal.Size(-30.0), tc.Signal.Short(), tc.Signal.Size(10.0),
                    tc.Signal.Close_all(), tc.Signal.Size(5.0), tc.Signal.Size(-12.5), None,
                    tc.Signal.Size(20.0), tc.Signal.Equity_pct(0.5), None])
    pnl = bt.pnl_list
    assert len(pnl) >= 4 and bt.open_trades  # the run exercises both kinds

    winning = sum(1 for p in pnl if p > 0)
    losing = len(pnl) - winning
    gross_profit = sum(p for p in pnl if p > 0)
    gross_loss = sum(abs(p) for p in pnl if not p > 0)
    assert (bt.net_profit, bt.gross_profit, bt.gross_loss) == (sum(pnl), gross_profit, gross_loss)
    assert [t.pnl for t in bt.closed_trades] == pnl

    cap = bt.initial_capital
    assert bt.net_profit_pct == tc.net_profit_pct(bt.net_profit, cap)
    assert bt.gross_profit_pct == tc.gross_profit_pct(bt.gross_profit, cap)
    assert bt.gross_loss_pct == tc.gross_loss_pct(bt.gross_loss, cap)
    assert bt.win_rate == tc.win_rate(winning, len(pnl))
    assert bt.profit_factor == tc.profit_factor(bt.gross_profit, bt.gross_loss)
    assert bt.avg_trade == tc.avg_trade(bt.net_profit, len(pnl))
    assert bt.avg_winning_trade == tc.avg_winning_trade(bt.gross_profit, winning)
    assert bt.avg_losing_trade == tc.avg_losing_trade(bt.gross_loss, losing)
    assert bt.avg_win_loss_ratio == tc.avg_win_loss_ratio(bt.avg_winning_trade, bt.avg_losing_trade)
    assert bt.net_equity == cap + bt.net_profit == bt.net_equity_list[-1]
    assert bt.equity == bt.equity_list[-1] == bt.net_equity + bt.open_profit

    r = bt.returns_list
    assert r == [(b - a) / a for a, b in zip(bt.equity_list, bt.equity_list[1:])]
    mean = sum(r) / len(r)
    sd = math.sqrt(sum((x - mean) * (x - mean) for x in r) / len(r))
    neg = [x for x in r if x < 0]
    nmean = sum(neg) / len(neg)
    nsd = math.sqrt(sum((x - nmean) * (x - nmean) for x in neg) / len(neg))
    for rfr in (0.0, 0.001):
        assert bt.sharpe_ratio(rfr) == tc.sharpe_ratio(mean, sd, rfr)
        assert bt.sortino_ratio(rfr) == tc.sortino_ratio(mean, nsd, rfr)


def test_lists_are_copies():
    bt = run_on_close([100.0, 110.0, 105.0], [tc.Signal.Size(1.0), tc.Signal.Close_all(), tc.Signal.Size(1.0)])
    bt.pnl_list.append(1.0)
    bt.returns_list.clear()
    bt.trades.clear()
    assert bt.pnl_list == [10.0] and len(bt.returns_list) == 2 and len(bt.trades) == 2
