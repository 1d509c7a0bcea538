"""Sweeps and optimisation over universes: a data set of many legs, run whole by a portfolio
strategy on every executor."""

import concurrent.futures as cf
import datetime as dt
import math
import re

import pytest

import tarvo
import tarvo_core as tc

from conftest import dask_executor, hour_bars, utc

pd = pytest.importorskip("pandas")


def leg(n, start_hour, wave):
    closes = [100.0 + 10.0 * math.sin((i + wave) / 6.0) for i in range(n)]
    return tc.Ohlcv.from_bars(hour_bars(n, utc(2024, 1, 1) + dt.timedelta(hours=start_hour), closes)), tc.Sym()


# Three legs on calendars that differ: one starts later, one ends sooner.
UNIVERSE = {"a": leg(120, 0, 0), "b": leg(110, 10, 3), "c": leg(100, 0, 7)}


# Strategies live at module level: process pools and Dask workers import them by name.

def rotate(legs, every, hold):
    """Every `every` steps, equal weights in the `hold` legs whose close rose most since the last
    rebalance (legs without a bar yet are left out)."""
    pf = tc.Portfolio(legs, 10_000.0, commission=0.001)
    last = {}
    for step in pf:
        now = {name: pf.leg_stats(name)["price"] for name in pf.step_legs}
        if step % every == 0 and step > 0:
            moves = {name: now[name] / last[name] - 1.0 for name in now if name in last}
            best = sorted(moves, key=lambda name: -moves[name])[:hold]
            pf.rebalance({name: (1.0 / hold if name in best else 0.0) for name in moves})
            last = dict(now)
        elif step == 0:
            last = dict(now)
        pf.on_step_close()
    return tarvo.stats(pf)


def legs_seen(legs, k):
    return {"legs": len(legs), "bars": sum(len(bars) for bars, _ in legs.values()), "twice_k": 2 * k}


GRID = {"every": [5, 10, 20], "hold": [1, 2]}


@pytest.fixture(scope="module")
def serial_frame():
    return tarvo.sweep(rotate, GRID, {"u": UNIVERSE}, executor="serial", progress=False)


def test_a_universe_reaches_the_strategy_whole():
    frame = tarvo.sweep(legs_seen, {"k": [1, 2]}, {"u": UNIVERSE, "v": {"a": UNIVERSE["a"]}}, executor="serial",
                        progress=False)
    assert frame[["data", "legs", "bars", "twice_k"]].values.tolist() == [["u", 3, 330, 2], ["u", 3, 330, 4],
                                                                           ["v", 1, 120, 2], ["v", 1, 120, 4]]


def test_serial_rows_are_the_runs_themselves(serial_frame):
    assert serial_frame["error"].isna().all() and len(serial_frame) == 6
    row = serial_frame.iloc[3]  # every=10, hold=2
    alone = rotate(UNIVERSE, 10, 2)
    assert row["final_equity"] == alone["final_equity"] and row["trades"] == alone["trades"]
    assert (serial_frame["trades"] > 0).all()


def test_a_process_pool_gives_the_serial_frame(serial_frame):
    with cf.ProcessPoolExecutor(max_workers=2) as pool:
        got = tarvo.sweep(rotate, GRID, {"u": UNIVERSE}, executor=pool, progress=False)
    pd.testing.assert_frame_equal(got, serial_frame)


def test_a_dask_cluster_gives_the_serial_frame(serial_frame):
    with dask_executor() as executor:
        got = tarvo.sweep(rotate, GRID, {"u": UNIVERSE}, executor=executor, progress=False)
    pd.testing.assert_frame_equal(got, serial_frame)


def test_optimize_over_a_universe_picks_the_sweeps_best(serial_frame):
    result = tarvo.optimize(rotate, GRID, {"u": UNIVERSE}, maximize="return_pct", executor="serial", progress=False)
    best = serial_frame.sort_values("return_pct", ascending=False, kind="stable").iloc[0]
    assert result.best_params == {"every": best["every"], "hold": best["hold"]}


@pytest.mark.parametrize("data, message", [
    ({"u": {}}, "data['u'] must be a pair (Ohlcv, Sym) or a non-empty dict of them"),
    ({"u": {"a": UNIVERSE["a"], "b": "bars"}}, "data['u']['b'] must be a pair (Ohlcv, Sym)"),
])
def test_bad_universes_are_refused_before_anything_runs(data, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        tarvo.sweep(legs_seen, {"k": [1]}, data, executor="serial", progress=False)


def test_walk_forward_takes_no_universe():
    with pytest.raises(ValueError, match="not a universe"):
        tarvo.walk_forward(rotate, GRID, {"u": UNIVERSE}, train=40, test=20, executor="serial", progress=False)
