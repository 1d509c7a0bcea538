"""Walk-forward testing: optimise on a train window, run the chosen parameters on the window
after it, move on, and judge the strategy only by what it did on windows its search never saw.

A fold's search sees the bars of its train window (and the warm-up before it) and nothing later;
its test run sees the warm-up and the test window and nothing later, and may not trade in the
warm-up. The out-of-sample equity is the test runs' equity, one fold after the other.
"""

from __future__ import annotations

import concurrent.futures as cf
import dataclasses
import datetime
import functools
import inspect
import math
import numbers
from typing import Any, Callable, Iterable, Mapping

import tarvo_core

import tarvo._ext as _ext
from tarvo import _arrays, _optimize, _results, _sweep

START = "start"  # the keyword that tells a strategy the first bar it may trade on
# A window size: a number of bars (an int), or a pandas offset (a str, Timedelta or DateOffset).
_Span = Any


@dataclasses.dataclass(frozen=True)
class Fold:
    """Bar indices of one fold: train [train_start, train_end), test [test_start, test_end)."""

    train_start: int
    train_end: int
    test_start: int
    test_end: int


def _open_times(bars: tarvo_core.Ohlcv) -> Any:
    import numpy as np

    return np.asarray(_arrays.ohlcv_column(bars, "open_time")).view("datetime64[us]")


def _kind(size: _Span, what: str) -> tuple[str, Any]:
    """'bars' for a positive bar count, 'time' for a pandas offset (str, Timedelta, DateOffset)."""
    if isinstance(size, numbers.Integral) and not isinstance(size, bool):
        if size < 1:
            raise ValueError(f"{what} must be a positive number of bars, got {size!r}")
        return "bars", int(size)
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    try:
        offset = pd.tseries.frequencies.to_offset(size)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a number of bars or a pandas offset such as '365D', got {size!r}") from None
    if offset is None or offset.n < 1:
        raise ValueError(f"{what} must be a positive span, got {size!r}")
    return "time", offset


def folds(bars: tarvo_core.Ohlcv, train: _Span, test: _Span, step: _Span | None = None,
          anchored: bool = False) -> list[Fold]:
    """The folds of `bars`: windows in bars (ints) or pandas offsets (all of one kind), each test
    window right after its train window, the next fold `step` (default: `test`) later. A rolling
    train window keeps its length; an anchored one always starts at the first bar. The last test
    window may be cut short by the end of the data."""
    n = len(bars)
    kinds = [_kind(train, "train"), _kind(test, "test"), _kind(test if step is None else step, "step")]
    if len({k for k, _ in kinds}) != 1:
        raise ValueError("train, test and step must all be numbers of bars or all pandas offsets")
    (kind, train), (_, test), (_, step) = kinds
    if kind == "bars":
        if train + test > n:
            raise ValueError(f"the windows are longer than the data: train {train} + test {test} bars > {n} bars")
        at = list(range(0, n - train, step))
        out = [Fold(0 if anchored else a, a + train, a + train, min(a + train + test, n)) for a in at]
    else:
        import numpy as np
        import pandas as pd  # type: ignore[import-untyped,unused-ignore]

        times = _open_times(bars)
        if n == 0 or np.isnat(times).any():
            raise ValueError("offset windows need every bar to have an open time")
        t0 = pd.Timestamp(times[0])
        # The data end one bar after the last open (the spacing of the last two bars).
        end = pd.Timestamp(times[-1]) + (pd.Timestamp(times[-1]) - pd.Timestamp(times[-2]) if n > 1 else pd.Timedelta(0))
        if t0 + train + test > end:
            raise ValueError(f"the windows are longer than the data: train {train.freqstr} + test {test.freqstr} "
                             f"span more than {t0} to {end}")

        def index(t: Any) -> int:
            return int(np.searchsorted(times, np.datetime64(t.to_datetime64(), "us"), side="left"))

        out = []
        k = 0
        while True:
            start = t0 + k * step if k else t0
            split = start + train
            s, m = index(start), index(split)
            if m >= n:
                break
            out.append(Fold(0 if anchored else s, m, m, index(split + test)))
            k += 1
    out = [f for f in out if f.train_end > f.train_start and f.test_end > f.test_start]
    for a, b in zip(out, out[1:]):
        if b.test_start < a.test_end:
            raise ValueError("step is shorter than test: test windows would overlap")
    return out


def _takes_start(strategy: Callable[..., Any]) -> bool:
    try:
        params = inspect.signature(strategy).parameters.values()
    except (TypeError, ValueError):
        return False
    return any(p.name == START or p.kind is p.VAR_KEYWORD for p in params)


def run_from(strategy: Callable[..., Any], start: int, bars: tarvo_core.Ohlcv, sym: tarvo_core.Sym,
             **params: Any) -> Any:
    """Runs the strategy with the first bar it may trade on (module level: pools send it by name)."""
    return _optimize.figures_of(strategy(bars, sym, **{START: start}, **params))


def _window(bars: tarvo_core.Ohlcv, lo: int, hi: int) -> tarvo_core.Ohlcv:
    return bars.slice(slice(lo, hi))


@dataclasses.dataclass
class WalkForwardResult:
    """The outcome of `tarvo.walk_forward`.

    folds          one row per fold: "fold", the windows ("train_start", "train_end",
                   "test_start", "test_end": open times of the first bar in and the first bar
                   after each window, NaT at the end of the data), one column per parameter (the
                   chosen set), "in_sample" and "out_of_sample" (the objective on the train and
                   the test window) and "ratio" (out-of-sample over in-sample)
    in_sample      the figures of each fold's chosen set on its train window (one row per fold)
    out_of_sample  `tarvo.stats` of each fold's test run (one row per fold)
    equity         the out-of-sample equity, fold after fold: each fold's profit and loss added
                   to the capital the folds before it ended with
    stats          the figures of `tarvo.stats` for that stitched equity and the test runs' trades
    trades         the test runs' trades, as `tarvo.trades_frame`, with a "fold" column
    """

    folds: Any
    in_sample: Any
    out_of_sample: Any
    equity: Any
    stats: Any
    trades: Any

    def plot(self, title: str | None = None) -> Any:
        """The stitched equity with a dashed line at each fold's test start, as a `tarvo.plot`
        Figure (``tarvo.plot(result)`` draws the same); needs ``pip install 'tarvo[plot]'``."""
        from tarvo import _optimize_plots

        return _optimize_plots.walk_forward_plot(self, title=title)


def _one_data_set(data: Any) -> tuple[Any, tarvo_core.Ohlcv, tarvo_core.Sym]:
    sets = _sweep._data_sets(data)
    if len(sets) != 1:
        raise ValueError(f"walk_forward takes one data set, got {len(sets)}")
    name, one = sets[0]
    if not isinstance(one, _sweep._DataSet):
        raise ValueError("walk_forward takes one (Ohlcv, Sym) data set, not a universe: its folds cut one "
                         "calendar of bars")
    return name, one.bars, one.sym


def walk_forward(strategy: Callable[..., Any], space: Mapping[str, Any],
                 data: Mapping[Any, tuple[tarvo_core.Ohlcv, tarvo_core.Sym]], train: _Span, test: _Span,
                 step: _Span | None = None, anchored: bool = False,
                 maximize: str | Callable[[Any], float] | None = _optimize.DEFAULT_FIGURE, method: str = "grid",
                 max_tries: int | None = None, constraint: _optimize._Constraint | None = None,
                 executor: cf.Executor | str | None = None, seed: int | None = 0, progress: bool = True, *,
                 warmup: int = 0, minimize: str | Callable[[Any], float] | None = None) -> WalkForwardResult:
    """Optimises `strategy` on consecutive train windows and runs each choice on the window after.

    strategy  a module-level function ``(bars, sym, **params)`` returning its ``tarvo_core.Backtest``.
              With ``warmup`` it must also take ``start``: the index (in the bars it is given) of
              the first bar it may trade on; the bars before it are there for its indicators.
              A run that traded before ``start`` is refused. The idiom: compute the indicators on
              every bar, then ``ctx.skip(CtxSkip.bar_index(start - 1))`` when ``start`` > 0 and
              build the ``Backtest`` on that cursor, so that its run and its figures begin there.
    space     as `tarvo.optimize` (with ``start`` a reserved name).
    data      one data set, as `tarvo.sweep` takes it: ``{name: (Ohlcv, Sym)}``.
    train, test, step  window sizes: numbers of bars, or pandas offsets such as "365D" (all of
              one kind). ``step`` (default ``test``) moves each fold on; it may not be shorter
              than ``test``. The last test window may end early with the data.
    anchored  train windows all start at the first bar (growing) instead of rolling.
    warmup    bars before each window that the strategy receives for its indicators.
    maximize, minimize, method, max_tries, constraint, executor, seed, progress
              as `tarvo.optimize`, for each fold's search. The test runs run in this process.

    Every argument is checked, and the folds made, before anything runs.
    """
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    goal = _optimize.objective(maximize, minimize)
    takes_start = _takes_start(strategy)
    dims, tries = _optimize.prepare(space, method, max_tries, constraint, seed,
                                    frozenset({START}) if takes_start else frozenset())
    name, bars, sym = _one_data_set(data)
    if not isinstance(warmup, numbers.Integral) or isinstance(warmup, bool) or warmup < 0:
        raise ValueError(f"warmup must be a number of bars >= 0, got {warmup!r}")
    if warmup and not takes_start:
        raise ValueError(f"warmup needs a strategy that takes a {START!r} keyword: the first bar it may trade on")
    windows = folds(bars, train, test, step, anchored)

    times = pd.DatetimeIndex(_open_times(bars)).tz_localize("UTC")

    def at(i: int) -> Any:
        return times[i] if i < len(times) else pd.NaT

    searches = []
    with _optimize.Runner(strategy, None, goal, executor) as runner:  # one pool for every fold
        for f in windows:
            lo = max(0, f.train_start - warmup)
            runner.data = {name: (_window(bars, lo, f.train_end), sym)}
            if takes_start:
                runner.task = functools.partial(run_from, strategy, f.train_start - lo)
            searches.append(_optimize.search(runner, dims, method, tries, constraint, seed, progress))
    rows, in_sample, out_of_sample, legs, trades = [], [], [], [], []
    for k, (f, found) in enumerate(zip(windows, searches)):
        lo = max(0, f.test_start - warmup)
        start = f.test_start - lo
        extra = {START: start} if takes_start else {}
        bt = strategy(_window(bars, lo, f.test_end), sym, **extra, **found.best_params)
        if not isinstance(bt, tarvo_core.Backtest):
            raise TypeError(f"walk_forward needs a strategy that returns its Backtest, got {type(bt).__name__!r}")
        leg = _leg(bt, start)
        oos = _results.stats(bt)
        fold_trades = _results.trades_frame(bt)
        fold_trades.insert(0, "fold", k)
        score_in, score_out = found.best_score, goal.value(oos)
        rows.append({"fold": k, "train_start": at(f.train_start), "train_end": at(f.train_end),
                     "test_start": at(f.test_start), "test_end": at(f.test_end), **found.best_params,
                     "in_sample": score_in, "out_of_sample": score_out,
                     "ratio": score_out / score_in if score_in else math.nan})
        in_sample.append(found.best_stats.rename(k))
        out_of_sample.append(oos.rename(k))
        legs.append(leg)
        trades.append(fold_trades)
    equity = _stitched_equity(legs)
    return WalkForwardResult(
        folds=pd.DataFrame(rows),
        in_sample=pd.DataFrame(in_sample),
        out_of_sample=pd.DataFrame(out_of_sample),
        equity=equity,
        stats=_stitched_stats(equity, legs),
        trades=pd.concat(trades, ignore_index=True),
    )


@dataclasses.dataclass
class _Leg:
    """What the stitched figures need of one test run, from its first tradable bar on."""

    initial: float
    equity: Any  # Series on the bars' open times
    closes: Any
    held: Any  # bool per bar: a position open at the close
    pnl: Any  # closed trades
    returns: Any
    durations: Any
    end: datetime.datetime | None  # the close time of the last bar (its open time when missing)


def _leg(bt: tarvo_core.Backtest, start: int) -> _Leg:
    import numpy as np

    run = _ext.backtest_summary(bt)
    t = _ext.backtest_trades(bt)
    entry = np.asarray(t["entry_bar"], dtype=np.int64)
    if (entry < start).any():
        raise ValueError(f"the strategy traded in the warm-up (before bar {start} of the bars it was given)")
    first = max(start, run["first_bar"])
    skip = first - run["first_bar"]
    equity = _results.equity_series(bt).iloc[skip:]
    closes = np.asarray(_arrays.ohlcv_column(bt.ctx.ohlcv, "close"), dtype=np.float64)[first:first + len(equity)]
    held = np.zeros(len(equity), dtype=bool)
    closed = np.array([b is not None for b in t["exit_bar"]], dtype=bool)
    exit_ = np.array([first + len(equity) if b is None else b for b in t["exit_bar"]], dtype=np.int64)
    for a, b in zip(entry, exit_):  # held from the entry fill's bar up to the exit fill's bar
        held[max(a, first) - first:max(min(b, first + len(equity)), first) - first] = True
    end = None
    if len(equity):
        last = bt.ctx.ohlcv[first + len(equity) - 1]
        assert last is not None  # a bar of the run
        end = last.close_time or last.open_time
    return _Leg(bt.initial_capital, equity, closes, held, np.asarray(t["pnl"], dtype=np.float64)[closed],
                np.asarray(t["return"], dtype=np.float64)[closed], (exit_ - entry)[closed].astype(np.float64), end)


def _stitched_equity(legs: list[_Leg]) -> Any:
    """Each fold's profit and loss on top of the capital the folds before it ended with."""
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    capital = legs[0].initial
    parts = []
    for leg in legs:
        parts.append(leg.equity - leg.initial + capital)
        if len(leg.equity):
            capital = parts[-1].iloc[-1]
    return pd.concat(parts).rename("equity")


def _stitched_stats(equity: Any, legs: list[_Leg]) -> Any:
    import numpy as np

    def cat(field: str) -> Any:
        return np.concatenate([getattr(leg, field) for leg in legs])

    return equity_stats(equity, legs[0].initial, cat("closes"), cat("held"), cat("pnl"), cat("returns"),
                        cat("durations"), legs[-1].end)


_YEAR = 365.25 * 86400.0  # seconds in a Julian year, as tarvo.stats counts them


def _years(a: datetime.datetime | None, b: datetime.datetime | None) -> float:
    return (b - a).total_seconds() / _YEAR if a is not None and b is not None else math.nan


def _drawdown(values: Iterable[float]) -> tuple[float, float, int]:
    """Largest fall below the running peak in money and as a fraction, and the most entries from
    a peak to the first entry back at or above it (to the last entry when it never gets back)."""
    amount = fraction = 0.0
    duration = 0
    peak, peak_at = math.nan, 0
    for i, e in enumerate(values):
        if math.isnan(e):
            continue
        duration = max(duration, i - peak_at)
        if math.isnan(peak) or e >= peak:
            peak, peak_at = e, i
            continue
        amount = max(amount, peak - e)
        fraction = max(fraction, (peak - e) / peak)
    return amount, fraction, duration


def _population_std(xs: Any) -> float:
    import numpy as np

    return float(np.sqrt(np.mean((xs - np.mean(xs)) ** 2))) if len(xs) else math.nan


def equity_stats(equity: Any, initial: float, closes: Any, held: Any, pnl: Any, trade_returns: Any, durations: Any,
                 end: datetime.datetime | None = None) -> Any:
    """The figures of `tarvo.stats` for an equity series that no single backtest ran, by the same
    definitions: the annual return compounds over the calendar time from the first open to `end`
    (the last bar's close), the annual ratios scale by the bar-to-bar steps per year."""
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    values = equity.to_numpy(dtype=np.float64)
    n = len(values)
    final = values[-1] if n else initial
    first = equity.index[0].to_pydatetime() if n else None
    span = _years(first, end if n else None)
    steps = _years(first, equity.index[-1].to_pydatetime()) if n else math.nan
    ppy = (n - 1) / steps if n > 1 and steps > 0 else math.nan
    annual = (final / initial) ** (1 / span) - 1 if span > 0 else math.nan
    amount, fraction, duration = _drawdown(values)
    returns = np.diff(values) / values[:-1] if n > 1 else np.array([])
    mean = float(np.mean(returns)) if len(returns) else math.nan
    sharpe = tarvo_core.sharpe_ratio(mean, _population_std(returns), 0.0) if len(returns) else math.nan
    sortino = tarvo_core.sortino_ratio(mean, _population_std(returns[returns < 0]), 0.0) \
        if (returns < 0).any() else math.nan
    wins = pnl > 0
    figures = {
        "start": equity.index[0] if n else pd.NaT,
        "end": equity.index[-1] if n else pd.NaT,
        "bars": n,
        "initial_capital": initial,
        "final_equity": final,
        "net_profit": float(np.sum(pnl)),
        "return_pct": (final - initial) / initial * 100,
        "buy_hold_return_pct": (closes[-1] - closes[0]) / closes[0] * 100 if n else math.nan,
        "annual_return_pct": annual * 100,
        "max_drawdown": amount,
        "max_drawdown_pct": fraction * 100,
        "max_drawdown_duration_bars": duration,
        "exposure_pct": float(np.mean(held)) * 100 if n else math.nan,
        "trades": len(pnl),
        "win_rate_pct": tarvo_core.win_rate(int(wins.sum()), len(pnl)) * 100,
        "best_trade_pct": float(np.max(trade_returns)) * 100 if len(pnl) else math.nan,
        "worst_trade_pct": float(np.min(trade_returns)) * 100 if len(pnl) else math.nan,
        "avg_trade_duration_bars": float(np.mean(durations)) if len(pnl) else math.nan,
        "profit_factor": tarvo_core.profit_factor(float(np.sum(pnl[wins])), float(np.sum(np.abs(pnl[~wins])))),
        "sharpe_ratio": sharpe,
        "sortino_ratio": sortino,
        "periods_per_year": ppy,
        "sharpe_annual": sharpe * math.sqrt(ppy),
        "sortino_annual": sortino * math.sqrt(ppy),
        "calmar": annual / fraction if fraction > 0 else math.nan,
    }
    # The index of tarvo.stats, whatever it holds; a figure this function does not know is NaN.
    names = ("start", "end", *_optimize.stats_figures())
    out = {name: figures.get(name, math.nan) for name in names}
    return pd.Series(out, dtype=object, name="stats")
