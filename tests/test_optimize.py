"""tarvo.optimize: grid, random and model-based search over tarvo.sweep."""

import concurrent.futures as cf
import datetime as dt
import math
import pathlib

import pytest

import tarvo
import tarvo_core as tc
from tarvo import _lib

from conftest import dask_executor, hour_bars

pd = pytest.importorskip("pandas")


# Strategies live at module level: process pools and Dask workers import them by name.

def sma_backtest(bars, sym, fast, slow, start=0):
    """Long while the fast SMA is above the slow one, short while below; trades from bar `start`."""
    ctx = tc.Ctx(bars, sym)
    closes = bars.close
    f = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, int(fast))
    s = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, int(slow))
    if start:
        ctx.next()
        ctx.skip(tc.CtxSkip.bar_index(start - 1))
    bt = tc.Backtest(ctx, initial_capital=10_000.0)
    signals = {}
    for i in range(max(start, 1), len(f)):
        if f[i - 1] <= s[i - 1] and f[i] > s[i]:
            signals[i - start] = tc.Signal.Long()
        elif f[i - 1] >= s[i - 1] and f[i] < s[i]:
            signals[i - start] = tc.Signal.Short()
    bt.signal_dict(signals)
    return bt


def sma_stats(bars, sym, fast, slow):
    return tarvo.stats(sma_backtest(bars, sym, fast, slow))


def bowl(bars, sym, x, y):
    """A figure whose best parameters are known: the highest at x = 13, y = 6 (or 0.3, 0.7)."""
    cx, cy = (13, 6) if isinstance(x, int) else (0.3, 0.7)
    return {"sharpe_annual": -((x - cx) ** 2) - (y - cy) ** 2, "return_pct": x + y}


def by_length(bars, sym, x):
    """Best at x = the number of bars: over two data sets, the mean picks the middle."""
    return {"sharpe_annual": -((x - len(bars)) ** 2), "trades": x}


def fails_above(bars, sym, x):
    if x > 2:
        raise ValueError(f"x={x} is refused")
    return {"sharpe_annual": float(x)}


calls = []


def counted(bars, sym, x, y=0):
    calls.append((x, y))
    return {"sharpe_annual": x}


def waves(n, period):
    return tc.Ohlcv.from_bars(hour_bars(n, closes=[100 + 10 * math.sin(i / period) + 0.01 * i for i in range(n)]))


@pytest.fixture(scope="module")
def market():
    bars = waves(600, 9)
    bars.timeframe = tc.Timeframe.Hours(1)
    return {"wave": (bars, tc.Sym.BTC_USD())}


SPACE = {"fast": range(2, 12, 3), "slow": [12, 20, 30]}
SMALL = {"three": (tc.Ohlcv.from_bars(hour_bars(3)), tc.Sym()), "five": (tc.Ohlcv.from_bars(hour_bars(5)), tc.Sym())}
ONE = {"three": SMALL["three"]}


def test_a_grid_picks_the_first_row_of_the_sweep_sorted_by_the_figure(market):
    got = tarvo.optimize(sma_backtest, SPACE, market, executor="serial", progress=False)
    frame = tarvo.sweep(sma_stats, SPACE, market, executor="serial", progress=False)
    best = frame.sort_values("sharpe_annual", ascending=False, kind="stable").iloc[0]
    assert got.best_params == {"fast": best["fast"], "slow": best["slow"]}
    assert got.best_score == best["sharpe_annual"]
    pd.testing.assert_series_equal(got.best_stats, best.drop(["data", "fast", "slow", "error", "traceback"], errors="ignore").rename("stats"))
    pd.testing.assert_frame_equal(got.trials, frame)  # every trial, as the sweep gives it


def test_minimize_and_a_callable_rank_like_a_sort(market):
    frame = tarvo.sweep(sma_stats, SPACE, market, executor="serial", progress=False)
    low = frame.sort_values("max_drawdown_pct", kind="stable").iloc[0]
    got = tarvo.optimize(sma_backtest, SPACE, market, minimize="max_drawdown_pct", executor="serial", progress=False)
    assert (got.best_params, got.maximize) == ({"fast": low["fast"], "slow": low["slow"]}, False)
    ratio = frame["return_pct"] / frame["max_drawdown_pct"]
    top = frame.loc[ratio.sort_values(ascending=False, kind="stable").index[0]]
    got = tarvo.optimize(sma_backtest, SPACE, market, maximize=lambda s: s["return_pct"] / s["max_drawdown_pct"],
                         executor="serial", progress=False)
    assert got.best_params == {"fast": top["fast"], "slow": top["slow"]}


def test_a_constraint_removes_sets_before_they_run():
    calls.clear()
    got = tarvo.optimize(counted, {"x": [1, 2, 3], "y": [1, 2, 3]}, ONE, constraint=lambda p: p["x"] < p["y"],
                         executor="serial", progress=False)
    assert calls == [(1, 2), (1, 3), (2, 3)]
    assert got.best_params == {"x": 2, "y": 3}  # ties keep the first
    assert list(got.trials[["x", "y"]].itertuples(index=False, name=None)) == calls


def test_several_data_sets_score_the_mean_and_keep_every_row():
    got = tarvo.optimize(by_length, {"x": range(7)}, SMALL, executor="serial", progress=False)
    # mean of -(x-3)^2 and -(x-5)^2 is highest at x = 4, at -1
    assert (got.best_params, got.best_score) == ({"x": 4}, -1.0)
    assert list(got.best_stats.index) == ["three", "five"]
    assert list(got.best_stats["sharpe_annual"]) == [-1, -1]
    assert list(got.trials["data"]) == ["three"] * 7 + ["five"] * 7


def test_failed_runs_never_win_and_all_failing_is_an_error():
    got = tarvo.optimize(fails_above, {"x": [3, 1, 2, 4]}, ONE, executor="serial", progress=False)
    assert got.best_params == {"x": 2}
    assert math.isnan(got.scores[0]) and got.trials["error"][0] == "ValueError: x=3 is refused"
    with pytest.raises(RuntimeError, match=r"no run gave a number for 'sharpe_annual' \(2 of 2 runs failed; "
                                           r"first error: ValueError: x=3 is refused\)"):
        tarvo.optimize(fails_above, {"x": [3, 4]}, ONE, executor="serial", progress=False)
    with pytest.raises(RuntimeError, match=r"\(0 of 1 runs failed; the strategy's figures have no 'calmar'\)"):
        tarvo.optimize(fails_above, {"x": [1]}, ONE, maximize="calmar", executor="serial", progress=False)


@pytest.mark.parametrize("method, space, tries, near", [
    # 400 sets: the model finds the exact best in a fifth of them
    ("bayes", {"x": range(20), "y": range(20)}, 80, 0),
    ("bayes", {"x": (0.0, 1.0), "y": (0.0, 1.0)}, 60, 0.05),
    # 150 uniform draws: at least one lands within 0.1 of the best (1 - 0.96^150 > 0.997)
    ("random", {"x": (0.0, 1.0), "y": (0.0, 1.0)}, 150, 0.1),
])
def test_random_and_bayes_find_known_best_parameters(method, space, tries, near):
    pytest.importorskip("optuna") if method == "bayes" else None
    got = tarvo.optimize(bowl, space, ONE, method=method, max_tries=tries, seed=3, executor="serial", progress=False)
    assert len(got.trials) == tries
    best = (13, 6) if near == 0 else (0.3, 0.7)
    assert abs(got.best_params["x"] - best[0]) <= near and abs(got.best_params["y"] - best[1]) <= near


@pytest.mark.parametrize("method", ["random", "bayes"])
def test_a_seed_gives_the_same_trials(method):
    if method == "bayes":
        pytest.importorskip("optuna")
    space = {"x": range(30), "y": [0.5, 1.5, 2.5], "z": (0.0, 2.0)}
    def run(seed):
        return tarvo.optimize(bowl_xyz, space, ONE, method=method, max_tries=20, seed=seed, executor="serial",
                              progress=False).trials
    a, b, c = run(1), run(1), run(2)
    pd.testing.assert_frame_equal(a, b)
    assert not a[["x", "y", "z"]].equals(c[["x", "y", "z"]])
    assert not a.duplicated(["x", "y", "z"]).any()  # no parameter set runs twice


def bowl_xyz(bars, sym, x, y, z):
    return {"sharpe_annual": -((x - 13) ** 2) - (y - 1.5) ** 2 - (z - 1) ** 2}


def test_a_small_finite_space_is_run_once_whole():
    pytest.importorskip("optuna")
    for method in ("random", "bayes"):
        got = tarvo.optimize(bowl, {"x": [1, 13], "y": [6]}, ONE, method=method, max_tries=50, executor="serial",
                             progress=False)
        assert sorted(got.trials["x"]) == [1, 13] and got.best_params == {"x": 13, "y": 6}


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"maximize": "sharpe_yearly"}, ValueError, "unknown figure 'sharpe_yearly': give a numeric figure of tarvo.stats"),
    ({"maximize": "start"}, ValueError, "unknown figure 'start'"),
    ({"maximize": 3}, TypeError, "maximize must be a figure name or a callable"),
    ({"maximize": "return_pct", "minimize": "calmar"}, ValueError, "give maximize or minimize, not both"),
    ({"space": {}}, ValueError, "space is empty"),
    ({"space": {"x": []}}, ValueError, r"space\['x'\] is empty"),
    ({"space": {"x": range(0)}}, ValueError, r"space\['x'\] is empty"),
    ({"space": {"x": (2.0, 1.0)}, "method": "random"}, ValueError, r"space\['x'\]: a tuple is a continuous range"),
    ({"space": {"x": (0.0, 1.0)}}, ValueError, "a grid needs lists or ranges: x is continuous"),
    ({"space": {"x": "abc"}}, TypeError, r"space\['x'\] must be a list of values"),
    ({"space": [1, 2]}, TypeError, "space must be a dict"),
    ({"space": {"error": [1]}}, ValueError, "parameter 'error' has a reserved name"),
    ({"constraint": lambda p: False}, ValueError, r"the constraint rejected every parameter set \(3 tried\)"),
    ({"constraint": lambda p: False, "space": {"x": (0.0, 1.0)}, "method": "random"}, ValueError,
     r"the constraint rejected every parameter set \(10,000 tried\)"),
    ({"constraint": 1}, TypeError, "constraint must be callable"),
    ({"method": "annealing"}, ValueError, "method must be one of 'grid', 'random', 'bayes'"),
    ({"max_tries": 2}, ValueError, "the grid has 3 parameter sets, more than max_tries=2"),
    ({"max_tries": 0, "method": "random"}, ValueError, "max_tries must be a positive int"),
    ({"data": [SMALL["three"]]}, TypeError, "data must be a dict"),
    ({"executor": "threads"}, ValueError, "executor must be None, 'serial' or a concurrent.futures.Executor"),
    ({"strategy": 5}, TypeError, "strategy must be callable"),
])
def test_bad_arguments_are_refused_before_anything_runs(kwargs, exc, msg):
    calls.clear()
    call = {"strategy": counted, "space": {"x": [1, 2, 3]}, "data": ONE, "executor": "serial", "progress": False}
    with pytest.raises(exc, match=msg):
        tarvo.optimize(**{**call, **kwargs})
    assert calls == []


def test_bayes_without_optuna_says_how_to_install_it(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "optuna", None)
    with pytest.raises(ImportError, match=r"pip install 'tarvo\[optimize\]'"):
        tarvo.optimize(counted, {"x": [1]}, ONE, method="bayes", executor="serial", progress=False)


# --- the same search on every executor --------------------------------------------------------------

@pytest.fixture(scope="module")
def serial_bayes(market):
    pytest.importorskip("optuna")
    return tarvo.optimize(sma_backtest, {"fast": range(2, 12), "slow": range(12, 40, 2)}, market, method="bayes",
                          max_tries=16, constraint=lambda p: p["fast"] < p["slow"], executor="serial",
                          progress=False)


def _same_result(got, want):
    assert got.best_params == want.best_params
    pd.testing.assert_frame_equal(got.trials, want.trials)


def _bayes_on(market, executor):
    return tarvo.optimize(sma_backtest, {"fast": range(2, 12), "slow": range(12, 40, 2)}, market, method="bayes",
                          max_tries=16, constraint=lambda p: p["fast"] < p["slow"], executor=executor,
                          progress=False)


def test_a_process_pool_gives_the_serial_result(market, serial_bayes):
    with cf.ProcessPoolExecutor(2) as pool:
        _same_result(_bayes_on(market, pool), serial_bayes)


def test_a_dask_cluster_gives_the_serial_result(market, serial_bayes):
    with dask_executor() as executor:
        got = _bayes_on(market, executor)
    _same_result(got, serial_bayes)


def test_the_progress_counts_the_runs_of_a_bayes_search(capfd, monkeypatch):
    pytest.importorskip("optuna")
    import sys

    monkeypatch.setitem(sys.modules, "tqdm", None)
    tarvo.optimize(bowl, {"x": range(20), "y": range(20)}, ONE, method="bayes", max_tries=10, executor="serial")
    out, err = capfd.readouterr()
    assert out == "" and err.endswith("\rsweep: 10/10 runs (100%)\n")


# --- against a peer ------------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore")  # the peer's notes on open trades and pandas deprecations
def test_a_grid_on_goog_agrees_with_backtesting_py(monkeypatch):
    """The strategy of bench/optimize.py against backtesting.py's SmaCross example, run for run."""
    backtesting = pytest.importorskip("backtesting")
    monkeypatch.syspath_prepend(str(pathlib.Path(__file__).resolve().parent.parent / "bench"))
    import optimize_strategy

    bars, GOOG = optimize_strategy.goog()
    space = {"fast": [5, 10, 20], "slow": [20, 40, 60]}
    got = tarvo.optimize(optimize_strategy.sma_cross, space, {"GOOG": (bars, tc.Sym())}, maximize="return_pct",
                         constraint=lambda p: p["fast"] < p["slow"], executor="serial", progress=False)
    peer = backtesting.Backtest(GOOG, optimize_strategy.peer_strategy(), cash=10_000, commission=0.0)
    for _, row in got.trials.iterrows():
        want = peer.run(n1=row["fast"], n2=row["slow"])
        assert row["return_pct"] == pytest.approx(want["Return [%]"], rel=1e-12, abs=1e-12)
    assert len(got.trials) == 8 and got.best_score == max(got.scores)
