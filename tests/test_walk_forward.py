"""tarvo.walk_forward: folds, the out-of-sample runs and their stitched equity."""

import datetime as dt
import math
import random

import pytest

import tarvo
import tarvo_core as tc
from tarvo import _walk_forward

from conftest import hour_bars, utc
from test_optimize import sma_backtest

pd = pytest.importorskip("pandas")


def day_bars(levels, start=utc(2024, 1, 1), times=None):
    """Daily bars whose open, high, low and close are all levels[i]."""
    times = times or [start + dt.timedelta(days=i) for i in range(len(levels))]
    bars = tc.Ohlcv.from_bars([tc.OhlcvBar(t, t + dt.timedelta(days=1), c, c, c, c, 1.0) for t, c in zip(times, levels)])
    bars.timeframe = tc.Timeframe.Days(1)
    return bars


# Strategies at module level, like those of tarvo.sweep.

seen = []


def recording(bars, sym, side, start=0):
    """Holds a position of `side` from bar `start`; records the bars it was given."""
    seen.append((bars[0].open_time, bars[len(bars) - 1].open_time, start))
    return hold(bars, sym, side, start)


def hold(bars, sym, side, start=0):
    ctx = tc.Ctx(bars, sym)
    if start:
        ctx.next()
        ctx.skip(tc.CtxSkip.bar_index(start - 1))
    bt = tc.Backtest(ctx, initial_capital=1000.0)
    bt.signal_dict({0: tc.Signal.Size(side)} if side else {})
    return bt


def oracle(bars, sym, side, start=0):
    """Peeks at the last bar it is given: long from `start` when that bar closes higher."""
    last, first = bars[len(bars) - 1].close, bars[start].close
    return hold(bars, sym, side if last > first else 0.0, start)


def early(bars, sym, side, start=0):
    """Ignores `start`: trades from the first bar it gets, warm-up included."""
    return hold(bars, sym, side, 0)


def no_start(bars, sym, side):
    return hold(bars, sym, side)


def figures_only(bars, sym, side):
    return {"sharpe_annual": 1.0}


@pytest.mark.parametrize("n, train, test, step, anchored, want", [
    (10, 4, 2, None, False, [(0, 4, 4, 6), (2, 6, 6, 8), (4, 8, 8, 10)]),
    (10, 4, 2, None, True, [(0, 4, 4, 6), (0, 6, 6, 8), (0, 8, 8, 10)]),
    (11, 4, 2, 3, False, [(0, 4, 4, 6), (3, 7, 7, 9), (6, 10, 10, 11)]),  # the last test window ends early
    (6, 4, 2, None, False, [(0, 4, 4, 6)]),
    (10, "4D", "2D", None, False, [(0, 4, 4, 6), (2, 6, 6, 8), (4, 8, 8, 10)]),
    (10, "4D", "3D", "3D", True, [(0, 4, 4, 7), (0, 7, 7, 10)]),
])
def test_folds_follow_each_other_without_overlap(n, train, test, step, anchored, want):
    got = _walk_forward.folds(day_bars([1.0] * n), train, test, step, anchored)
    assert [(f.train_start, f.train_end, f.test_start, f.test_end) for f in got] == want


def test_offset_windows_go_by_the_calendar_not_the_bar_count():
    # Weekdays only: Mon 1 Jan 2024 to Fri 12 Jan; two weeks of 5 bars each.
    days = [utc(2024, 1, 1) + dt.timedelta(days=d) for d in [0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 14, 15, 16]]
    got = _walk_forward.folds(day_bars([1.0] * len(days), times=days), "7D", "7D")
    assert [(f.train_start, f.train_end, f.test_start, f.test_end) for f in got] == [(0, 5, 5, 10), (5, 10, 10, 13)]


@pytest.fixture(scope="module")
def steps():
    """Flat inside each 5-day block, one step up from each block to the next."""
    return {"steps": (day_bars([100.0 + 10 * (i // 5) for i in range(30)]), tc.Sym())}


def test_no_run_sees_a_bar_past_its_window_and_trades_stay_in_the_test_window(steps):
    seen.clear()
    got = tarvo.walk_forward(recording, {"side": [1.0, -1.0]}, steps, train=10, test=5, warmup=3,
                             maximize="return_pct", executor="serial", progress=False)
    folds = got.folds
    assert list(folds["fold"]) == [0, 1, 2, 3]
    times = steps["steps"][0].open_time
    # Two train runs per fold (one per side), then the test runs.
    assert len(seen) == 2 * 4 + 4
    for k, f in folds.iterrows():
        lo, hi, start = seen[8 + k]
        assert hi < f["test_end"] if not pd.isna(f["test_end"]) else hi == times[-1]
        assert lo == times[5 * k + 10 - 3] and start == 3  # three warm-up bars before the test window
        for lo, hi, start in seen[2 * k:2 * k + 2]:
            assert hi < f["train_end"] == f["test_start"]  # the search never sees the test window
            assert lo == times[max(0, 5 * k - 3)] and start == min(3, 5 * k)
    trades = got.trades.merge(folds, on="fold")
    assert (trades["entry_time"] >= trades["test_start"]).all()
    assert (trades["exit_time"].isna() | (trades["exit_time"] < trades["test_end"])).all()


def test_a_strategy_that_peeks_at_the_last_bar_it_gets_earns_nothing_out_of_sample(steps):
    # On the whole data the peek pays: the last bar is above the first, and the strategy holds long.
    whole = tarvo.stats(oracle(*steps["steps"], 1.0))
    assert whole["return_pct"] > 0
    # Out of sample it sees only its test window, flat from end to end: it never trades.
    got = tarvo.walk_forward(oracle, {"side": [1.0]}, steps, train=10, test=5, warmup=2, maximize="return_pct",
                             executor="serial", progress=False)
    assert len(got.trades) == 0 and (got.equity == 1000.0).all()
    assert got.stats["return_pct"] == 0 and list(got.folds["out_of_sample"]) == [0.0] * 4


def test_the_search_of_each_fold_sees_its_train_window_only(steps):
    got = tarvo.walk_forward(hold, {"side": [1.0, 2.0]}, steps, train=10, test=5, maximize="return_pct",
                             executor="serial", progress=False)
    # Each train window holds one step up of 10: 2 contracts earn 2 % in sample; each test window
    # is flat, so nothing out of sample and a ratio of 0.
    assert list(got.folds["side"]) == [2.0] * 4
    assert list(got.folds["in_sample"]) == [2.0] * 4 and list(got.folds["ratio"]) == [0.0] * 4
    assert len(got.equity) == 20 and got.equity.index[0] == steps["steps"][0].open_time[10]
    assert (got.equity == 1000.0).all() and len(got.trades) == 4


def test_one_fold_stitched_figures_are_those_of_its_test_run(market):
    got = tarvo.walk_forward(sma_backtest, {"fast": [3, 5], "slow": [20]}, market, train=300, test=300,
                             executor="serial", progress=False)
    assert len(got.folds) == 1
    fold = got.out_of_sample.iloc[0]
    pd.testing.assert_series_equal(got.equity, tarvo.equity_series(
        sma_backtest(market["wave"][0].slice(slice(300, 600)), market["wave"][1], **got.folds.iloc[0][["fast", "slow"]].to_dict())))
    assert fold["trades"] > 3 and 0 < fold["win_rate_pct"] < 100  # wins and losses: every figure is a number
    assert (got.stats["start"], got.stats["end"]) == (fold["start"], fold["end"])  # times compare exactly
    for name in ["bars", "initial_capital", "final_equity", "net_profit", "return_pct",
                 "buy_hold_return_pct", "max_drawdown", "max_drawdown_pct", "max_drawdown_duration_bars",
                 "exposure_pct", "trades", "win_rate_pct", "best_trade_pct", "worst_trade_pct",
                 "avg_trade_duration_bars", "profit_factor", "sharpe_ratio", "sortino_ratio"]:
        assert got.stats[name] == pytest.approx(fold[name], rel=1e-12, nan_ok=True), name
    if "periods_per_year" in fold.index:  # stats that annualise by the calendar, as the stitched figures do
        for name in ["periods_per_year", "annual_return_pct", "sharpe_annual", "sortino_annual", "calmar"]:
            assert got.stats[name] == pytest.approx(fold[name], rel=1e-9, nan_ok=True), name
        assert got.stats["periods_per_year"] == pytest.approx(365.25 * 24)  # hours in a Julian year
    # The return compounds over the 300 hours from the first open to the last close.
    years = 300 / (365.25 * 24)
    assert got.stats["annual_return_pct"] == pytest.approx(((fold["final_equity"] / 10_000) ** (1 / years) - 1) * 100)
    assert list(got.stats.index) == list(tarvo.stats(sma_backtest(*market["wave"], 3, 20)).index)


@pytest.fixture(scope="module")
def market():
    """Waves with seeded noise: the SMA crossings win some trades and lose others."""
    rng = random.Random(7)
    closes = [100 + 10 * math.sin(i / 9) + 3 * rng.gauss(0, 1) for i in range(600)]
    bars = tc.Ohlcv.from_bars(hour_bars(600, closes=closes))
    bars.timeframe = tc.Timeframe.Hours(1)
    return {"wave": (bars, tc.Sym.BTC_USD())}


def test_two_folds_stitch_additively_and_report_the_ratio(market):
    got = tarvo.walk_forward(sma_backtest, {"fast": [3, 5, 8], "slow": [20, 30]}, market, train=200, test=200,
                             warmup=30, executor="serial", progress=False)
    assert len(got.folds) == 2
    bars, sym = market["wave"]
    parts = []
    capital = 10_000.0
    for k, f in got.folds.iterrows():
        lo = 200 * (k + 1) - 30
        bt = sma_backtest(bars.slice(slice(lo, lo + 230)), sym, f["fast"], f["slow"], start=30)
        eq = tarvo.equity_series(bt)
        parts.append(eq - 10_000.0 + capital)
        capital = parts[-1].iloc[-1]
        assert f["out_of_sample"] == tarvo.stats(bt)["sharpe_annual"]
        assert f["ratio"] == f["out_of_sample"] / f["in_sample"]
        assert f["in_sample"] == got.in_sample.loc[k, "sharpe_annual"]
    pd.testing.assert_series_equal(got.equity, pd.concat(parts).rename("equity"))
    assert got.stats["trades"] == got.out_of_sample["trades"].sum()


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"train": 25, "test": 6}, ValueError, r"the windows are longer than the data: train 25 \+ test 6 bars > 30 bars"),
    ({"train": "25D", "test": "6D"}, ValueError, "the windows are longer than the data"),
    ({"train": 0}, ValueError, "train must be a positive number of bars"),
    ({"train": "soon"}, ValueError, "train must be a number of bars or a pandas offset"),
    ({"train": "10D"}, ValueError, "train, test and step must all be numbers of bars or all pandas offsets"),
    ({"step": 4}, ValueError, "step is shorter than test: test windows would overlap"),
    ({"warmup": -1}, ValueError, "warmup must be a number of bars >= 0"),
    ({"strategy": no_start, "warmup": 2}, ValueError, "warmup needs a strategy that takes a 'start' keyword"),
    ({"space": {"start": [1]}}, ValueError, "parameter 'start' has a reserved name"),
    ({"space": {}}, ValueError, "space is empty"),
    ({"maximize": "sharp"}, ValueError, "unknown figure 'sharp'"),
    ({"constraint": lambda p: False}, ValueError, "the constraint rejected every parameter set"),
    ({"data": {"a": (day_bars([1.0]), tc.Sym()), "b": (day_bars([1.0]), tc.Sym())}}, ValueError,
     "walk_forward takes one data set, got 2"),
])
def test_bad_arguments_are_refused_before_anything_runs(steps, kwargs, exc, msg):
    seen.clear()
    call = {"strategy": recording, "space": {"side": [1.0]}, "data": steps, "train": 10, "test": 5,
            "executor": "serial", "progress": False}
    with pytest.raises(exc, match=msg):
        tarvo.walk_forward(**{**call, **kwargs})
    assert seen == []


@pytest.mark.parametrize("strategy, exc, msg", [
    (early, ValueError, r"the strategy traded in the warm-up \(before bar 2 of the bars it was given\)"),
    (figures_only, TypeError, "walk_forward needs a strategy that returns its Backtest, got 'dict'"),
])
def test_test_runs_must_return_a_backtest_that_keeps_out_of_the_warmup(steps, strategy, exc, msg):
    with pytest.raises(exc, match=msg):
        tarvo.walk_forward(strategy, {"side": [1.0]}, steps, train=10, test=5,
                           warmup=2 if strategy is early else 0, executor="serial", progress=False)


def test_a_process_pool_gives_the_serial_walk_forward(market):
    import concurrent.futures as cf

    def run(executor):
        return tarvo.walk_forward(sma_backtest, {"fast": [3, 5, 8], "slow": [20, 30]}, market, train=200, test=100,
                                  warmup=30, executor=executor, progress=False)

    want = run("serial")
    with cf.ProcessPoolExecutor(2) as pool:
        got = run(pool)
    pd.testing.assert_frame_equal(got.folds, want.folds)
    pd.testing.assert_series_equal(got.equity, want.equity)
    pd.testing.assert_series_equal(got.stats, want.stats)
