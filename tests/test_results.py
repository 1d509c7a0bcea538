"""stats, trades_frame and equity_series: a backtest's results as pandas, checked against equity
curves worked out by hand."""
import datetime as dt
import math

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc
from conftest import utc

NAN = float("nan")
START = utc(2024, 3, 4)

STATS_KEYS = [
    "start", "end", "bars", "initial_capital", "final_equity", "net_profit", "return_pct", "buy_hold_return_pct",
    "annual_return_pct", "max_drawdown", "max_drawdown_pct", "max_drawdown_duration_bars", "exposure_pct", "trades",
    "win_rate_pct", "best_trade_pct", "worst_trade_pct", "avg_trade_duration_bars", "profit_factor", "sharpe_ratio",
    "sortino_ratio", "periods_per_year", "sharpe_annual", "sortino_annual", "calmar",
]


def run(prices, signals, timeframe=tc.Timeframe.Hours(1)):
    """A backtest over one-hour bars whose open and close are both prices[i]."""
    bars = [tc.OhlcvBar(START + dt.timedelta(hours=i), START + dt.timedelta(hours=i + 1), p, p, p, p, 1.0)
            for i, p in enumerate(prices)]
    store = tc.Ohlcv.from_bars(bars)
    store.timeframe = timeframe
    bt = tc.Backtest(tc.Ctx(store, tc.Sym()), initial_capital=1000.0)
    bt.signal_dict(signals)
    return bt


def ratios(equity):
    """Per-bar Sharpe and Sortino with rfr 0, by the textbook formulas."""
    r = [(b - a) / a for a, b in zip(equity, equity[1:])]
    mean = sum(r) / len(r)
    sd = math.sqrt(sum((x - mean) ** 2 for x in r) / len(r))
    neg = [x for x in r if x < 0]
    nmean = sum(neg) / len(neg) if neg else NAN
    dsd = math.sqrt(sum((x - nmean) ** 2 for x in neg) / len(neg)) if neg else NAN
    return mean / sd, (mean / dsd if dsd else NAN)


def close(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-12)


def test_closed_trade_with_a_recovered_drawdown():
    # Long 1 contract filled at bar 1 (100), closed at bar 6's open (120).
    # Equity: 1000, 1000, 1010, 990, 995, 1020, 1020 -> peak 1010 (bar 2), trough 990, back at bar 5.
    bt = run([100, 100, 110, 90, 95, 120, 120], {0: tc.Signal.Size(1.0), 5: tc.Signal.Close_all()})
    assert bt.equity_list == [1000, 1000, 1010, 990, 995, 1020, 1020]
    s = tarvo.stats(bt)
    assert list(s.index) == STATS_KEYS
    # Calendar years of 365.25 days: 6 one-hour steps between the opens, 7 hours to the last close.
    ppy = 365.25 * 24
    sharpe, sortino = ratios(bt.equity_list)
    annual = (1020 / 1000) ** (ppy / 7) - 1
    expected = {
        "start": pd.Timestamp(START), "end": pd.Timestamp(START + dt.timedelta(hours=6)), "bars": 7,
        "initial_capital": 1000.0, "final_equity": 1020.0, "net_profit": 20.0, "return_pct": 2.0,
        "buy_hold_return_pct": 20.0, "annual_return_pct": 100 * annual, "max_drawdown": 20.0,
        "max_drawdown_pct": 100 * 20 / 1010, "max_drawdown_duration_bars": 3, "exposure_pct": 100 * 5 / 7,
        "trades": 1, "win_rate_pct": 100.0, "best_trade_pct": 20.0, "worst_trade_pct": 20.0,
        "avg_trade_duration_bars": 5.0, "profit_factor": NAN, "sharpe_ratio": sharpe, "sortino_ratio": sortino,
        "periods_per_year": ppy, "sharpe_annual": sharpe * math.sqrt(ppy), "sortino_annual": sortino * math.sqrt(ppy),
        "calmar": annual / (20 / 1010),
    }
    for key, value in expected.items():
        assert (s[key] == value) if key in ("start", "end", "bars", "trades") else close(s[key], value), key


def test_open_trade_and_a_drawdown_still_under_water():
    # Long 2 filled at bar 1 (50) and never closed. Equity: 1000, 1000, 1020, 1010, 1040, 1030.
    bt = run([50, 50, 60, 55, 70, 65], {0: tc.Signal.Size(2.0)})
    assert bt.equity_list == [1000, 1000, 1020, 1010, 1040, 1030]
    s = tarvo.stats(bt)
    assert s["max_drawdown"] == 10.0 and close(s["max_drawdown_pct"], 100 * 10 / 1020)
    assert s["max_drawdown_duration_bars"] == 2
    assert close(s["exposure_pct"], 100 * 5 / 6)
    assert s["trades"] == 0
    for key in ("win_rate_pct", "best_trade_pct", "worst_trade_pct", "avg_trade_duration_bars"):
        assert math.isnan(s[key]), key
    trades = tarvo.trades_frame(bt)
    assert len(trades) == 1
    row = trades.iloc[0]
    assert row["entry_time"] == pd.Timestamp(START + dt.timedelta(hours=1)) and pd.isna(row["exit_time"])
    assert (row["entry_price"], row["size"], row["direction"], row["pnl"]) == (50.0, 2.0, "long", 30.0)
    assert math.isnan(row["exit_price"]) and close(row["return_pct"], 30.0)


def test_trades_frame_rows_in_closing_order():
    # Short 1 at bar 1 (100) closed at bar 3 (90); long 1 at bar 4 (80) closed at bar 5 (84).
    bt = run([100, 100, 95, 90, 80, 84], {0: tc.Signal.Size(-1.0), 2: tc.Signal.Close_all(), 3: tc.Signal.Size(1.0),
                                          4: tc.Signal.Close_all()})
    t = tarvo.trades_frame(bt)
    assert list(t.columns) == ["entry_time", "exit_time", "entry_price", "exit_price", "size", "direction", "pnl",
                               "return_pct"]
    hours = [START + dt.timedelta(hours=h) for h in (1, 3, 4, 5)]
    assert list(t["entry_time"]) == [pd.Timestamp(hours[0]), pd.Timestamp(hours[2])]
    assert list(t["exit_time"]) == [pd.Timestamp(hours[1]), pd.Timestamp(hours[3])]
    assert list(t["direction"]) == ["short", "long"] and list(t["pnl"]) == [10.0, 4.0]
    assert t["return_pct"].tolist() == pytest.approx([10.0, 5.0])
    s = tarvo.stats(bt)
    assert (s["trades"], s["win_rate_pct"], s["best_trade_pct"]) == (2, 100.0, pytest.approx(10.0))
    assert s["worst_trade_pct"] == pytest.approx(5.0) and s["avg_trade_duration_bars"] == 1.5


def test_equity_series_on_the_open_times():
    bt = run([100, 101, 102], {0: tc.Signal.Size(1.0)})
    eq = tarvo.equity_series(bt)
    assert list(eq.index) == [pd.Timestamp(START + dt.timedelta(hours=h)) for h in range(3)]
    assert eq.tolist() == bt.equity_list and eq.dtype == np.float64


def untimed(prices, timeframe):
    store = tc.Ohlcv.from_bars([tc.OhlcvBar(None, None, p, p, p, p, 1.0) for p in prices])
    store.timeframe = timeframe
    bt = tc.Backtest(tc.Ctx(store, tc.Sym()), initial_capital=1000.0)
    bt.signal_dict({0: tc.Signal.Size(1.0)})
    return bt


@pytest.mark.parametrize("timeframe", [tc.Timeframe.Unknown(), tc.Timeframe.Ticks(100)])
def test_annual_figures_come_from_the_calendar_whatever_the_timeframe(timeframe):
    s = tarvo.stats(run([100, 100, 110, 90], {0: tc.Signal.Size(1.0)}, timeframe))
    assert close(s["periods_per_year"], 365.25 * 24)
    assert close(s["annual_return_pct"], 100 * ((990 / 1000) ** (365.25 * 24 / 4) - 1))


@pytest.mark.parametrize("timeframe", [tc.Timeframe.Unknown(), tc.Timeframe.Ticks(100)])
def test_without_times_annual_figures_need_a_timeframe_of_fixed_length(timeframe):
    s = tarvo.stats(untimed([100, 100, 110, 90], timeframe))
    assert math.isnan(s["annual_return_pct"]) and math.isnan(s["sharpe_annual"]) and math.isnan(s["calmar"])
    assert not math.isnan(s["sharpe_ratio"])


def test_without_times_the_timeframe_sets_the_year():
    # 4 one-day bars: 365 of them a year; equity 1000, 1000, 1010, 990.
    s = tarvo.stats(untimed([100, 100, 110, 90], tc.Timeframe.Days(1)))
    assert s["periods_per_year"] == 365.0
    assert close(s["annual_return_pct"], 100 * ((990 / 1000) ** (365 / 4) - 1))
    s = tarvo.stats(untimed([100, 100, 110, 90], tc.Timeframe.Days(1)), periods_per_year=252)
    assert close(s["annual_return_pct"], 100 * ((990 / 1000) ** (252 / 4) - 1))


def test_a_backtest_that_has_not_run():
    store = tc.Ohlcv.from_bars([tc.OhlcvBar(START, None, 1.0, 1.0, 1.0, 1.0, 1.0)])
    bt = tc.Backtest(tc.Ctx(store))
    s = tarvo.stats(bt)
    assert s["bars"] == 0 and pd.isna(s["start"]) and s["final_equity"] == 1000.0 and s["max_drawdown"] == 0.0
    assert math.isnan(s["exposure_pct"]) and len(tarvo.trades_frame(bt)) == 0 and len(tarvo.equity_series(bt)) == 0


@pytest.mark.parametrize("fn", [tarvo.stats, tarvo.trades_frame, tarvo.equity_series])
def test_only_backtests(fn):
    with pytest.raises(TypeError, match="Backtest"):
        fn(object())
