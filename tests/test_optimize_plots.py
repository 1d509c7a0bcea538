"""Charts of an optimisation and of a walk-forward test (the plot extra)."""

import math

import pytest

import tarvo
import tarvo_core as tc

from test_optimize import ONE, bowl
from test_walk_forward import day_bars, hold

pd = pytest.importorskip("pandas")
bokeh = pytest.importorskip("bokeh")


def cells(fig, name):
    (renderer,) = fig.select(name=name)
    return renderer.data_source.data


def test_the_heatmap_shows_the_best_score_per_pair_of_two_parameters():
    space = {"x": [12, 13], "y": [5, 6], "z": [0, 1]}
    result = tarvo.optimize(bowl3, space, ONE, executor="serial", progress=False)
    fig = result.heatmap("x", "y")
    got = {(x, y): s for x, y, s in zip(*(cells(fig, "cells")[k] for k in ("x", "y", "score")))}
    # -(x-13)^2 - (y-6)^2 - z, the best over z being z = 0
    assert got == {("12", "5"): -2, ("13", "5"): -1, ("12", "6"): -1, ("13", "6"): 0}
    best = cells(fig, "best")
    assert (list(best["x"]), list(best["y"])) == (["13"], ["6"])


def test_a_pair_without_a_run_is_a_grey_cell():
    result = tarvo.optimize(bowl, {"x": [12, 13], "y": [5, 6]}, ONE, constraint=lambda p: p != {"x": 12, "y": 5},
                            executor="serial", progress=False)
    data = cells(result.heatmap("y", "x"), "cells")
    assert [math.isnan(s) for s in data["score"]] == [True, False, False, False]


@pytest.mark.parametrize("x, y, msg", [("x", "w", "no parameter 'w': the parameters are x, y"),
                                       ("x", "x", "x and y must be two different parameters")])
def test_the_heatmap_names_two_parameters_of_the_search(x, y, msg):
    result = tarvo.optimize(bowl, {"x": [12], "y": [5]}, ONE, executor="serial", progress=False)
    with pytest.raises(ValueError, match=msg):
        result.heatmap(x, y)


def test_the_walk_forward_chart_draws_the_equity_and_the_fold_boundaries():
    data = {"steps": (day_bars([100.0 + 10 * (i // 5) for i in range(30)]), tc.Sym())}
    result = tarvo.walk_forward(hold, {"side": [1.0]}, data, train=10, test=5, executor="serial", progress=False)
    fig = result.plot()
    assert len(cells(fig, "equity")["y"]) == 20
    spans = fig.select(name="fold")
    want = [t.tz_localize(None) for t in result.folds["test_start"]]
    assert sorted(pd.Timestamp(s.location, unit="ms") if isinstance(s.location, (int, float)) else
                  pd.Timestamp(s.location) for s in spans) == want


def bowl3(bars, sym, x, y, z):
    return {"sharpe_annual": -((x - 13) ** 2) - (y - 6) ** 2 - z}
