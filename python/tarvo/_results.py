"""The results of a backtest or a portfolio as pandas objects, on the bars' (or steps') times."""

from __future__ import annotations

from typing import Any

import tarvo_core as tc

import tarvo._ext as _ext
from tarvo import _arrays

# Summary key -> (stats key, scale): fractions leave as percentages.
_FIGURES = (
    ("bars", "bars", 1),
    ("initial_capital", "initial_capital", 1),
    ("final_equity", "final_equity", 1),
    ("net_profit", "net_profit", 1),
    ("return", "return_pct", 100),
    ("buy_hold_return", "buy_hold_return_pct", 100),
    ("annual_return", "annual_return_pct", 100),
    ("max_drawdown", "max_drawdown", 1),
    ("max_drawdown_fraction", "max_drawdown_pct", 100),
    ("max_drawdown_duration", "max_drawdown_duration_bars", 1),
    ("exposure", "exposure_pct", 100),
    ("trades", "trades", 1),
    ("win_rate", "win_rate_pct", 100),
    ("best_trade", "best_trade_pct", 100),
    ("worst_trade", "worst_trade_pct", 100),
    ("avg_trade_duration", "avg_trade_duration_bars", 1),
    ("profit_factor", "profit_factor", 1),
    ("sharpe", "sharpe_ratio", 1),
    ("sortino", "sortino_ratio", 1),
    ("periods_per_year", "periods_per_year", 1),
    ("sharpe_annual", "sharpe_annual", 1),
    ("sortino_annual", "sortino_annual", 1),
    ("calmar", "calmar", 1),
)


def _check(bt: Any) -> None:
    if not isinstance(bt, (tc.Backtest, tc.Portfolio)):
        raise TypeError(f"expected a Backtest or a Portfolio, not {type(bt).__name__}")


def _step_times(pf: tc.Portfolio) -> Any:
    """The open time of every step a portfolio has run, as datetime64[us]."""
    import numpy as np

    return np.asarray(_ext.portfolio_times(pf)).view("datetime64[us]")


def _summary(bt: Any, periods_per_year: float | None = None) -> tuple[dict[str, Any], Any]:
    """The figures of a run and the times its bar (or step) indices refer to."""
    if isinstance(bt, tc.Portfolio):
        return _ext.portfolio_summary(bt, periods_per_year), _step_times(bt)
    return _ext.backtest_summary(bt, periods_per_year), _open_times(bt)


def _open_times(bt: tc.Backtest) -> Any:
    """The open time of every bar of the backtest's store, as datetime64[us] (NaT when absent)."""
    import numpy as np

    micros = np.asarray(_arrays.ohlcv_column(bt.ctx.ohlcv, "open_time"))  # NaT is the smallest int64
    return micros.view("datetime64[us]")


def _times(pd: Any, opens: Any, bars: Any) -> Any:
    """UTC times of the given bar indices (NaT for None or a bar outside the store)."""
    import numpy as np

    if not isinstance(bars, np.ndarray):
        bars = np.array([-1 if i is None else i for i in bars], dtype=np.int64)
    known = (bars >= 0) & (bars < len(opens))
    picked = np.full(len(bars), np.datetime64("NaT", "us"))
    picked[known] = opens[bars[known]]
    return pd.DatetimeIndex(picked).tz_localize("UTC")


def stats(bt: tc.Backtest | tc.Portfolio, periods_per_year: float | None = None) -> Any:
    """The headline figures of a backtest (or a portfolio) as a pandas Series.

    Percentages are in percent (0-100), durations in bars. ``start`` and ``end`` are the open times
    of the run's first and last bar. Drawdowns are measured on ``equity_list`` from peak to trough
    and reported as positive numbers; ``max_drawdown_duration_bars`` counts the bars from a peak to
    the bar that regains it (or to the last bar). ``exposure_pct`` is the share of bars that end
    with a position open. ``trades`` counts closed trades; ``best_trade_pct`` and
    ``worst_trade_pct`` are trade returns on the money the entry put in. ``sharpe_ratio`` and
    ``sortino_ratio`` are per bar with a risk-free rate of 0.

    The annual figures follow the calendar, since bars rarely cover every day of a year (252
    trading days for stocks, five-day weeks for FX):

    - ``annual_return_pct``: compound growth per year, (final equity / initial capital) ** (1 /
      years) - 1, where years is the calendar time from the first bar's open to the last bar's
      close (its open when the close time is missing), in years of 365.25 days;
    - ``periods_per_year``: the bars observed per calendar year, that is the bar-to-bar steps of
      the run (bars - 1) over the years between the first and the last open time;
    - ``sharpe_annual`` and ``sortino_annual``: the per-bar ratios times the square root of
      ``periods_per_year``;
    - ``calmar``: the annual return over the largest drawdown (both as fractions).

    A backtest with commission or slippage also reports ``fees_paid`` (after ``net_profit``, which
    is net of it); one with a margin or maintenance margin reports ``rejected_orders`` and
    ``margin_calls`` last.

    ``periods_per_year`` given (252 for a stock calendar, 365 for crypto days, ...) replaces the
    observed figure in the annualised ratios. A store without times falls back to the timeframe:
    365 days' worth of bars of its length (NaN when the timeframe has no fixed length), and then
    the annual return compounds over bars / periods_per_year years.

    For a Portfolio the bars are its steps (the merged calendar) and the figures are the account's:
    its equity, the trades of every leg, holdings and durations in steps; ``buy_hold_return_pct``
    is the average of the legs' own first-to-last-close returns.
    """
    import math

    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    _check(bt)
    if periods_per_year is not None:
        if isinstance(periods_per_year, bool) or not isinstance(periods_per_year, (int, float)):
            raise TypeError(f"periods_per_year: expected a number, not {type(periods_per_year).__name__}")
        if not (math.isfinite(periods_per_year) and periods_per_year > 0):
            raise ValueError(f"periods_per_year must be a positive finite number, got {periods_per_year!r}")
        periods_per_year = float(periods_per_year)
    s, opens = _summary(bt, periods_per_year)
    first, count = s["first_bar"], s["bars"]
    times = _times(pd, opens, [first, first + count - 1] if count else [None, None])
    values: dict[str, Any] = {"start": times[0], "end": times[1]}
    for key, name, scale in _FIGURES:
        values[name] = s[key] * scale if scale != 1 else s[key]
        if key == "net_profit" and s["has_costs"]:
            values["fees_paid"] = s["fees_paid"]
    if s["has_margin"]:
        values["rejected_orders"] = s["rejected_orders"]
        values["margin_calls"] = s["margin_calls"]
    return pd.Series(values, dtype=object, name="stats")


def trades_frame(bt: tc.Backtest | tc.Portfolio) -> Any:
    """One row per trade: closed trades in closing order, then the open ones (exit NaT / NaN).

    Columns: entry_time, exit_time (open times of the fill bars), entry_price, exit_price, size
    (signed contracts), direction ("long" or "short"), pnl (unrealised for an open trade) and
    return_pct (pnl over the money the entry put in, in percent). A backtest with commission or
    slippage also has a fees column (each trade's share of its fills' fees; pnl is net of them).

    For a Portfolio the rows go leg by leg, each leg's as above, and a first column ``leg`` names it.
    """
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    _check(bt)
    portfolio = isinstance(bt, tc.Portfolio)
    if isinstance(bt, tc.Portfolio):  # spelled out, so that type checkers narrow `bt` per branch
        t, opens = _ext.portfolio_trades(bt), _step_times(bt)
    else:
        t, opens = _ext.backtest_trades(bt), _open_times(bt)
    return pd.DataFrame({
        **({"leg": pd.Series(t["leg"], dtype=object)} if portfolio else {}),
        "entry_time": _times(pd, opens, t["entry_bar"]),
        "exit_time": _times(pd, opens, t["exit_bar"]),
        "entry_price": np.asarray(t["entry_price"], dtype=np.float64),
        "exit_price": np.asarray(t["exit_price"], dtype=np.float64),
        "size": np.asarray(t["size"], dtype=np.float64),
        "direction": ["long" if d > 0 else "short" for d in t["direction"]],
        "pnl": np.asarray(t["pnl"], dtype=np.float64),
        **({"fees": np.asarray(t["fees"], dtype=np.float64)} if t["has_costs"] else {}),
        "return_pct": np.asarray(t["return"], dtype=np.float64) * 100,
    })


def equity_series(bt: tc.Backtest | tc.Portfolio) -> Any:
    """``equity_list`` as a float Series on the open times of the run's bars (a portfolio's steps)."""
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    _check(bt)
    s, opens = _summary(bt)
    first, count = s["first_bar"], s["bars"]
    index = _times(pd, opens, np.arange(first, first + count, dtype=np.int64))
    return pd.Series(np.asarray(bt.equity_list, dtype=np.float64), index=index, name="equity")


def positions_frame(pf: tc.Portfolio) -> Any:
    """The position of every leg (signed contracts) at the close of every step run: one column per
    leg, one row per step, on the steps' open times. A leg holds its position through the steps
    where it has no bar, and 0.0 before its first."""
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    if not isinstance(pf, tc.Portfolio):
        raise TypeError(f"expected a Portfolio, not {type(pf).__name__}")
    s = _ext.portfolio_series(pf)
    index = pd.DatetimeIndex(np.asarray(s["times"]).view("datetime64[us]")).tz_localize("UTC")
    return pd.DataFrame(np.asarray(s["positions"], dtype=np.float64), index=index, columns=s["legs"])
