"""Backtests on real daily stock bars (the GOOG file that backtesting.py ships), checked against that
peer and against figures worked out by hand from the file."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc

backtesting = pytest.importorskip("backtesting")
talib = pytest.importorskip("talib")
from backtesting.test import GOOG  # noqa: E402

DAY = 86400.0
JULIAN_YEAR = 365.25 * DAY


@pytest.fixture(scope="module")
def goog():
    return tarvo.from_frame(GOOG, timeframe=tc.Timeframe.Days(1), naive_utc=True)


def whole_shares():
    s = tc.Sym()  # no price_scale: sizes fall to whole multiples of min_qty
    s.min_qty = 1.0
    return s


def rsi_signals(close, pct):
    rsi = talib.RSI(close, 14)
    return rsi, [tc.Signal.Equity_pct(pct) if r < 30 else tc.Signal.Close_all() if r > 70 else None for r in rsi]


def peer_trades(rsi, fraction):
    class Rsi(backtesting.Strategy):
        def init(self):
            pass

        def next(self):
            r = rsi[len(self.data) - 1]
            if r < 30 and not self.position:
                self.buy(size=fraction)
            elif r > 70 and self.position:
                self.position.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = backtesting.Backtest(GOOG, Rsi, cash=10_000, commission=0.0, trade_on_close=True).run()
    return result._trades


def test_whole_share_orders_equal_the_peers(goog):
    # Both size on the signal bar's close and fill there: whole shares of 99.99 % of the cash.
    close = GOOG["Close"].to_numpy()
    rsi, signals = rsi_signals(close, 0.9999)
    bt = tc.Backtest(tc.Ctx(goog, whole_shares()), initial_capital=10_000.0, process_orders_on_close=True)
    bt.signal_list(signals)
    peer = peer_trades(rsi, 0.9999)
    ours = bt.closed_trades
    assert len(ours) >= 5 and len(ours) == len(peer)
    for t, (_, p) in zip(ours, peer.iterrows()):
        assert t.size == p["Size"] and float(t.size).is_integer()
        assert (t.entry.fill_bar_index, t.exit.fill_bar_index) == (p["EntryBar"], p["ExitBar"])
        assert (t.entry.price, t.exit.price) == (p["EntryPrice"], p["ExitPrice"])
        assert t.pnl == pytest.approx(p["PnL"], abs=1e-6)


@pytest.mark.parametrize("pct, close, equity, shares", [
    (1.0, 110.0, 1000.0, 9.0),      # 9.09 shares: toward zero
    (-1.0, 110.0, 1000.0, -9.0),    # a short too: never more than the equity covers
    (0.5, 100.0, 1000.0, 5.0),      # exactly whole
    (0.01, 100.0, 1000.0, 0.0),     # 0.1 of a share: no order
])
def test_whole_unit_sizing(pct, close, equity, shares):
    bars = tc.Ohlcv.from_bars([tc.OhlcvBar(None, None, close, close, close, close, 1.0)] * 2)
    bt = tc.Backtest(tc.Ctx(bars, whole_shares()), initial_capital=equity)
    bt.signal_list([tc.Signal.Equity_pct(pct), None])
    assert bt.position_size == shares and [t.size for t in bt.trades] == ([shares] if shares else [])


def test_annual_figures_follow_the_calendar(goog):
    # Ten shares bought at bar 1's open and held: every equity entry is known by hand.
    bt = tc.Backtest(tc.Ctx(goog, tc.Sym()), initial_capital=10_000.0)
    bt.signal_list([tc.Signal.Size(10.0)] + [None] * (len(GOOG) - 1))
    close, entry = GOOG["Close"].to_numpy(), GOOG["Open"].iloc[1]
    equity = np.concatenate([[10_000.0], 10_000.0 + 10 * (close[1:] - entry)])
    assert bt.equity_list == pytest.approx(equity.tolist(), rel=1e-12)

    opens = GOOG.index
    # From the first open to the last bar's close (a day after its open) and between the opens.
    span = ((opens[-1] + pd.Timedelta(days=1)) - opens[0]).total_seconds() / JULIAN_YEAR
    steps_per_year = (len(opens) - 1) / ((opens[-1] - opens[0]).total_seconds() / JULIAN_YEAR)
    annual = (equity[-1] / 10_000.0) ** (1 / span) - 1
    r = np.diff(equity) / equity[:-1]
    sharpe = r.mean() / r.std()
    neg = r[r < 0]
    sortino = r.mean() / neg.std()
    peak = np.maximum.accumulate(equity)
    max_dd = ((peak - equity) / peak).max()

    s = tarvo.stats(bt)
    assert 8.5 < span < 8.6 and 251 < steps_per_year < 253  # the file: 2,148 trading days
    assert s["annual_return_pct"] == pytest.approx(100 * annual, rel=1e-9)
    assert s["periods_per_year"] == pytest.approx(steps_per_year, rel=1e-12)
    assert s["sharpe_annual"] == pytest.approx(sharpe * math.sqrt(steps_per_year), rel=1e-9)
    assert s["sortino_annual"] == pytest.approx(sortino * math.sqrt(steps_per_year), rel=1e-9)
    assert s["calmar"] == pytest.approx(annual / max_dd, rel=1e-9)

    stock = tarvo.stats(bt, periods_per_year=252)
    assert stock["sharpe_annual"] == pytest.approx(sharpe * math.sqrt(252), rel=1e-9)
    assert stock["annual_return_pct"] == s["annual_return_pct"]  # the calendar span is known


@pytest.mark.parametrize("value, exc", [(0, ValueError), (-252, ValueError), (float("nan"), ValueError),
                                        (float("inf"), ValueError), ("252", TypeError), (True, TypeError)])
def test_periods_per_year_must_be_a_positive_number(goog, value, exc):
    bt = tc.Backtest(tc.Ctx(goog, tc.Sym()))
    with pytest.raises(exc, match="periods_per_year"):
        tarvo.stats(bt, periods_per_year=value)
