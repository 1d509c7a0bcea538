"""tarvo.sweep: one row per (data set, parameter set), the same frame on every executor."""

import concurrent.futures as cf
import math
import os
import sys

import pytest

import tarvo
import tarvo_core as tc
from tarvo import _lib

from conftest import dask_executor, hour_bars

pd = pytest.importorskip("pandas")


# Strategies live at module level: process pools and Dask workers import them by name.

def describe(bars, sym, a, b=0):
    """Figures a reader can work out by hand from the inputs."""
    return {"bars": len(bars), "last_close": bars[-1].close, "score": 10 * a + b, "tick": sym.min_tick}


def describe_or_fail(bars, sym, a, b=0):
    if a == 2:
        raise ValueError(f"a={a} is refused")
    return describe(bars, sym, a, b)


def as_series(bars, sym, a, b=0):
    return pd.Series(describe(bars, sym, a, b))


def not_figures(bars, sym, a, b=0):
    return a


def where_run(bars, sym, a):
    return {"pid": os.getpid(), "bars_object": id(bars)}


def sma_cross(bars, sym, fast, slow):
    """Long when the fast average crosses above the slow one, short when it crosses below."""
    if fast >= slow:
        raise ValueError("fast must be below slow")
    ctx = tc.Ctx(bars, sym)
    closes = bars.close
    f = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, fast)
    s = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, slow)
    signals = {}
    for i in range(1, len(f)):
        if f[i - 1] <= s[i - 1] and f[i] > s[i]:
            signals[i] = tc.Signal.Long()
        elif f[i - 1] >= s[i - 1] and f[i] < s[i]:
            signals[i] = tc.Signal.Short()
    bt = tc.Backtest(ctx, initial_capital=10_000.0)
    bt.signal_dict(signals)
    return {"net_profit": bt.net_profit, "trades": len(bt.closed_trades), "win_rate": bt.win_rate,
            "sharpe": bt.sharpe_ratio(0.0)}


def waves(n, period):
    return tc.Ohlcv.from_bars(hour_bars(n, closes=[100 + 10 * math.sin(i / period) + 0.01 * i for i in range(n)]))


SMALL = {"three": (tc.Ohlcv.from_bars(hour_bars(3)), tc.Sym.BTC_USD()),
         "five": (tc.Ohlcv.from_bars(hour_bars(5)), tc.Sym.ETH_USD())}


def expected_describe(grid_rows, fail=None):
    """The frame of `describe` over SMALL, written out by hand (hour_bars: close i is 100 + i)."""
    rows = []
    for name, n, tick in [("three", 3, 1.0), ("five", 5, 0.1)]:
        for a, b in grid_rows:
            if a == fail:
                rows.append({"data": name, "a": a, "b": b, "bars": math.nan, "last_close": math.nan,
                             "score": math.nan, "tick": math.nan, "error": f"ValueError: a={a} is refused"})
            else:
                rows.append({"data": name, "a": a, "b": b, "bars": n, "last_close": 100.0 + n - 1,
                             "score": 10 * a + b, "tick": tick, "error": None})
    return pd.DataFrame(rows)


def same_frame(got, want):
    # The traceback column: none for a run that went well, else the whole traceback of its error.
    for error, trace in zip(got["error"], got["traceback"]):
        assert pd.isna(trace) if pd.isna(error) else (trace.startswith("Traceback (most recent call last):\n")
                                                      and trace.endswith(f"\n{error}\n"))
    pd.testing.assert_frame_equal(got.drop(columns="traceback").reset_index(drop=True), want, check_dtype=False)


@pytest.mark.parametrize("grid, rows", [
    ({"a": [1, 2], "b": [7, 8, 9]}, [(1, 7), (1, 8), (1, 9), (2, 7), (2, 8), (2, 9)]),  # last name fastest
    ([{"a": 3, "b": 1}, {"a": 1, "b": 4}], [(3, 1), (1, 4)]),                            # as listed
    ({"a": range(2), "b": (5,)}, [(0, 5), (1, 5)]),                                     # any iterable
])
def test_rows_are_data_sets_times_parameter_sets_in_order(grid, rows):
    same_frame(tarvo.sweep(describe, grid, SMALL, executor="serial", progress=False), expected_describe(rows))


def test_a_failing_parameter_set_gives_an_error_row_and_the_rest_goes_on():
    got = tarvo.sweep(describe_or_fail, {"a": [1, 2, 3], "b": [0]}, SMALL, executor="serial", progress=False)
    same_frame(got, expected_describe([(1, 0), (2, 0), (3, 0)], fail=2))


def flags_or_fail(bars, sym, a):
    if a == 2:
        raise ValueError(f"a={a} is refused")
    return {"count": a * 1000, "even": a % 2 == 0, "ratio": a / 4}


def test_failed_rows_keep_int_and_bool_figures_in_nullable_dtypes_and_carry_their_traceback():
    got = tarvo.sweep(flags_or_fail, {"a": [1, 2, 4]}, {"three": SMALL["three"]}, executor="serial", progress=False)
    assert [str(got[c].dtype) for c in ("count", "even", "ratio")] == ["Int64", "boolean", "float64"]
    assert list(got["count"].astype(object)) == [1000, pd.NA, 4000]
    assert list(got["even"].astype(object)) == [False, pd.NA, True]
    assert got["error"][1] == "ValueError: a=2 is refused"
    trace = got["traceback"][1]
    assert trace.startswith("Traceback (most recent call last):\n") and "in flags_or_fail\n" in trace
    assert 'raise ValueError(f"a={a} is refused")' in trace and trace.endswith("ValueError: a=2 is refused\n")
    # No failure, no missing value: the plain numpy dtypes.
    ok = tarvo.sweep(flags_or_fail, {"a": [1, 4]}, {"three": SMALL["three"]}, executor="serial", progress=False)
    assert [str(ok[c].dtype) for c in ("count", "even", "ratio")] == ["int64", "bool", "float64"]


def test_a_series_of_figures_is_taken_like_a_dict():
    got = tarvo.sweep(as_series, {"a": [1], "b": [2]}, SMALL, executor="serial", progress=False)
    same_frame(got, expected_describe([(1, 2)]))


@pytest.mark.parametrize("strategy, grid, error", [
    (not_figures, {"a": [4]}, "TypeError: the strategy returned 'int', expected a dict of figures"),
    (describe, {"a": [1], "c": [0]}, "TypeError: describe() got an unexpected keyword argument 'c'"),
    (lambda bars, sym, a: {"a": a}, {"a": [1]},
     "ValueError: figure 'a' has the name of a parameter or column of the sweep"),
])
def test_bad_results_are_error_rows(strategy, grid, error):
    got = tarvo.sweep(strategy, grid, SMALL, executor="serial", progress=False)
    assert list(got["error"]) == [error, error]


def test_an_empty_grid_gives_an_empty_frame_with_the_fixed_columns():
    got = tarvo.sweep(describe, {"a": []}, SMALL, executor="serial", progress=False)
    assert len(got) == 0 and list(got.columns) == ["data", "a", "error", "traceback"]


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"grid": 5}, TypeError, "grid must be a dict of lists or a list of dicts"),
    ({"grid": {"a": "123"}}, TypeError, r"grid\['a'\] must be a list of values, got 'str'"),
    ({"grid": [{"a": 1}, 2]}, TypeError, "each parameter set must be a dict, got 'int'"),
    ({"grid": {"data": [1]}}, ValueError, "parameter 'data' has the name of a column of the sweep"),
    ({"grid": [{1: 2}]}, TypeError, "parameter names must be str"),
    ({"data": [SMALL["three"]]}, TypeError, r"data must be a dict \{name: \(Ohlcv, Sym\)\}"),
    ({"data": {"x": (tc.Sym(), tc.Ohlcv())}}, TypeError, r"data\['x'\] must be a pair \(Ohlcv, Sym\)"),
    ({"executor": "threads"}, ValueError, "executor must be None, 'serial' or a concurrent.futures.Executor"),
    ({"executor": object()}, TypeError, "executor must be a concurrent.futures.Executor"),
    ({"chunksize": 0}, ValueError, "chunksize must be a positive int"),
    ({"strategy": 3}, TypeError, "strategy must be callable"),
])
def test_bad_arguments_are_refused_before_any_run(kwargs, exc, msg):
    call = {"strategy": describe, "grid": {"a": [1]}, "data": SMALL, "executor": "serial", "progress": False}
    with pytest.raises(exc, match=msg):
        tarvo.sweep(**{**call, **kwargs})


def test_a_process_pool_needs_a_strategy_it_can_send_by_name():
    with cf.ProcessPoolExecutor(1) as pool:
        with pytest.raises(TypeError, match="strategy defined at module level"):
            tarvo.sweep(lambda bars, sym, a: {}, {"a": [1]}, SMALL, executor=pool, progress=False)


@pytest.mark.parametrize("tqdm_installed", [True, False])
def test_progress_goes_to_stderr_only_when_asked(capfd, monkeypatch, tqdm_installed):
    if tqdm_installed:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # the import fails as if it were missing
    tarvo.sweep(describe, {"a": [1, 2, 3]}, SMALL, executor="serial", progress=False)
    assert capfd.readouterr() == ("", "")
    tarvo.sweep(describe, {"a": [1, 2, 3]}, SMALL, executor="serial")
    out, err = capfd.readouterr()
    assert out == ""
    assert ("6/6" in err) if tqdm_installed else err.endswith("\rsweep: 6/6 runs (100%)\n")


def test_a_process_pool_reads_each_data_set_once_per_worker(tmp_path, monkeypatch):
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))
    with cf.ProcessPoolExecutor(2) as pool:
        got = tarvo.sweep(where_run, {"a": list(range(40))}, SMALL, executor=pool, progress=False, chunksize=1)
    # 80 tasks; within a worker process, every run of a data set got the one object it read.
    assert got["error"].isna().all()
    assert (got.groupby(["data", "pid"])["bars_object"].nunique() == 1).all()
    assert list(tmp_path.iterdir()) == []  # the files the workers read are gone


# --- the same sweep everywhere ------------------------------------------------------------------

GRID = {"fast": [3, 5, 8, 30], "slow": [12, 20]}  # fast 30 fails: error rows in every frame


@pytest.fixture(scope="module")
def symbols():
    return {f"sym{k}": (waves(400, period), sym)
            for k, (period, sym) in enumerate([(7, tc.Sym.BTC_USD()), (11, tc.Sym.ETH_USD()), (5, tc.Sym.SOL_USD())])}


@pytest.fixture(scope="module")
def serial_frame(symbols):
    frame = tarvo.sweep(sma_cross, GRID, symbols, executor="serial", progress=False)
    assert frame["error"].notna().sum() == 2 * len(symbols)
    assert (frame.loc[frame["error"].isna(), "trades"] > 0).all()
    return frame


@pytest.mark.parametrize("make", [lambda: cf.ThreadPoolExecutor(2), lambda: cf.ProcessPoolExecutor(2), lambda: None],
                         ids=["threads", "processes", "default"])
def test_every_executor_gives_the_serial_frame(symbols, serial_frame, make):
    executor = make()
    try:
        got = tarvo.sweep(sma_cross, GRID, symbols, executor=executor, progress=False, chunksize=3)
    finally:
        if executor is not None:
            executor.shutdown()
    pd.testing.assert_frame_equal(got, serial_frame)


def test_a_dask_cluster_gives_the_serial_frame(symbols, serial_frame):
    with dask_executor() as executor:
        got = tarvo.sweep(sma_cross, GRID, symbols, executor=executor, progress=False)
    pd.testing.assert_frame_equal(got, serial_frame)
