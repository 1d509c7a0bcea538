"""Charts: the C++ cuts against plain-Python models, the positions a chart draws, and the figures
tarvo.plot and tarvo.plot_sweep build (panes, points sent, detail window, offline file, errors).
What a browser makes of the files is tested in test_plot_browser.py."""
import datetime as dt
import math
import re
import sys

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo._ext as _ext
import tarvo_core as tc
from conftest import utc

pytest.importorskip("bokeh")
from tarvo import _plot  # noqa: E402

NAN = float("nan")


def store(opens, highs, lows, closes, volumes=None, start=utc(2024, 1, 1)):
    bars = []
    for i, (o, h, l, c) in enumerate(zip(opens, highs, lows, closes)):
        t = start + dt.timedelta(minutes=i)
        bars.append(tc.OhlcvBar(t, t + dt.timedelta(minutes=1), o, h, l, c, 1.0 if volumes is None else volumes[i]))
    return tc.Ohlcv.from_bars(bars)


def walk(n, seed=3):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 0.5, n))
    return close - 0.2, close + rng.random(n), close - rng.random(n), close


def model_bounds(lo, hi, buckets):
    n, k = hi - lo, min(buckets, hi - lo)
    return [(lo + n * b // k, lo + n * (b + 1) // k) for b in range(k)]


def model_candles(o, h, l, c, v, lo, hi, buckets):
    """Plain Python: first present open, NaN-skipping max and min, last present close, summed volume."""
    out = []
    for a, b in model_bounds(lo, hi, buckets):
        present = lambda col: [x for x in col[a:b] if not math.isnan(x)]  # noqa: E731
        out.append((a, present(o)[0] if present(o) else NAN, max(present(h), default=NAN),
                    min(present(l), default=NAN), present(c)[-1] if present(c) else NAN,
                    sum(present(v)) if present(v) else NAN))
    return out


def model_extremes(values, lo, hi, buckets):
    out = []
    for a, b in model_bounds(lo, hi, buckets):
        idx = [i for i in range(a, b) if not math.isnan(values[i])]
        if not idx:
            out.append(a)
            continue
        lo_i = min(idx, key=lambda i: (values[i], i))
        hi_i = min(idx, key=lambda i: (-values[i], i))
        out.extend(sorted({lo_i, hi_i}))
    return out


def same(a, b):
    return all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b)) and len(a) == len(b)


# --- the C++ cuts -----------------------------------------------------------------------------

@pytest.mark.parametrize("n, lo, hi, buckets", [
    (1000, 0, 1000, 7), (1000, 0, 1000, 1), (1000, 13, 977, 50), (50, 0, 50, 50), (50, 5, 45, 500),
    (3, 0, 3, 2), (1001, 0, 1001, 1000)])
def test_candles_keep_open_extremes_and_close(n, lo, hi, buckets):
    o, h, l, c = (list(x) for x in walk(n))
    v = [float(i % 5) for i in range(n)]
    h[n // 2] = 10_000.0  # a spike that no bucket may lose
    for i in range(0, n, 17):  # holes
        o[i] = h[i] = l[i] = c[i] = v[i] = NAN
    got = _ext.plot_candles(store(o, h, l, c, v), lo, hi, buckets)
    want = model_candles(o, h, l, c, v, lo, hi, buckets)
    for k, key in enumerate(["first", "open", "high", "low", "close", "volume"]):
        assert same(list(np.asarray(got[key], dtype=float)), [float(w[k]) for w in want]), key
    assert max(np.asarray(got["high"])[~np.isnan(got["high"])]) == 10_000.0 or not lo <= n // 2 < hi
    start = np.asarray(got["start"])
    base = int(utc(2024, 1, 1).timestamp() * 1e6)
    assert list(start) == [base + 60_000_000 * a for a, _ in model_bounds(lo, hi, buckets)]
    assert list(np.asarray(got["end"])) == [base + 60_000_000 * b for _, b in model_bounds(lo, hi, buckets)]


@pytest.mark.parametrize("n, lo, hi, buckets", [(997, 0, 997, 10), (997, 100, 900, 333), (20, 0, 20, 40), (5, 2, 3, 1)])
def test_extremes_keep_lowest_and_highest_in_order(n, lo, hi, buckets):
    values = list(walk(n, seed=5)[3])
    values[n // 3] = -1e9
    for i in range(0, n, 11):
        values[i] = NAN
    values[lo:lo + 30] = [NAN] * len(values[lo:lo + 30])  # a whole bucket of NaN keeps its first position
    arr = np.array(values)
    assert list(np.asarray(_ext.plot_extremes(arr, lo, hi, buckets))) == model_extremes(values, lo, hi, buckets)
    assert list(np.asarray(_ext.plot_extremes(arr[::-1].copy()[::-1], lo, hi, buckets))) == \
        model_extremes(values, lo, hi, buckets)  # strided reads give the same
    assert list(np.asarray(_ext.plot_extremes(values, lo, hi, buckets))) == model_extremes(values, lo, hi, buckets)


@pytest.mark.parametrize("call", [
    lambda s, v: _ext.plot_candles(s, 5, 4, 1), lambda s, v: _ext.plot_candles(s, 0, 11, 1),
    lambda s, v: _ext.plot_candles(s, 0, 10, 0), lambda s, v: _ext.plot_extremes(v, 3, 2, 1),
    lambda s, v: _ext.plot_extremes(v, 0, 11, 2), lambda s, v: _ext.plot_extremes(v, 0, 10, 0)])
def test_cuts_refuse_runs_outside_the_data(call):
    s = store(*walk(10))
    with pytest.raises(ValueError):
        call(s, np.arange(10.0))


def test_cuts_of_empty_runs_and_bad_values():
    s = store(*walk(10))
    assert len(_ext.plot_candles(s, 4, 4, 0)["first"]) == 0
    assert len(np.asarray(_ext.plot_extremes([], 0, 0, 3))) == 0
    with pytest.raises(TypeError, match="values"):
        _ext.plot_extremes("abc", 0, 1, 1)
    with pytest.raises(TypeError):
        _ext.plot_extremes(np.zeros((2, 2)), 0, 2, 1)


# --- backtests --------------------------------------------------------------------------------

def run_bt(n=400, every=20, seed=3, spike=None):
    o, h, l, c = walk(n, seed)
    if spike is not None:
        h[spike] = 1e6
    s = store(o, h, l, c)
    bt = tc.Backtest(tc.Ctx(s, tc.Sym()), initial_capital=10_000.0)
    sig = {i: (tc.Signal.Long() if (i // every) % 2 else tc.Signal.Short()) for i in range(5, n - 30, every)}
    sig[n - 20] = tc.Signal.Close_all()
    bt.signal_dict(sig)
    return bt, s


def test_positions_follow_the_trades():
    bt, s = run_bt(300, 25)
    series = _ext.backtest_series(bt)
    trades = tarvo.trades_frame(bt)
    first = series["first_bar"]
    times = [pd.Timestamp(t) for t in s.open_time]
    want = [0.0] * len(series["equity"])
    for t in trades.itertuples():  # held from the entry's bar to the bar before the exit's
        a = times.index(t.entry_time) - first
        b = len(want) if pd.isna(t.exit_time) else times.index(t.exit_time) - first
        for i in range(max(a, 0), b):
            want[i] += t.size
    assert list(np.asarray(series["position"])) == pytest.approx(want, abs=0)
    assert list(np.asarray(series["equity"])) == bt.equity_list
    flat = [p for p in np.asarray(series["position"]) if p == 0.0]
    assert flat and all(math.copysign(1, p) == 1 for p in flat)


def test_backtest_chart_panes_markers_and_data():
    bt, s = run_bt()
    close = np.asarray(s.close)
    fig = tarvo.plot(bt, indicators={"sma": pd.Series(close).rolling(10).mean(), "spread": (close - close[0], "pane")})
    assert list(fig.panes) == ["price", "volume", "indicator spread", "equity", "position"]
    entries = fig.layout.select_one({"name": "entries"}).data_source.data
    trades = tarvo.trades_frame(bt)
    assert len(entries["x"]) == len(trades) > 10
    assert list(entries["y"]) == list(trades["entry_price"])
    assert list(entries["pnl"]) == list(trades["pnl"])
    want_ms = [t.timestamp() * 1000 for t in trades["entry_time"]]
    assert list(entries["x"]) == want_ms
    # Few bars: every bar is its own candle, and lines keep every value.
    candles = fig.layout.select_one({"name": "candles"}).data_source.data
    assert list(candles["high"]) == list(s.high) and list(candles["open"]) == list(s.open)
    eq = fig.layout.select_one({"name": "equity"}).data_source.data
    assert list(eq["equity"]) == bt.equity_list
    peak = list(np.maximum.accumulate(bt.equity_list))
    assert list(eq["peak"]) == peak
    sma = fig.layout.select_one({"name": "indicator sma"}).data_source.data["y"]
    assert same(list(sma), list(pd.Series(close).rolling(10).mean()))
    assert fig.layout.select_one({"name": "detail"}) is None


def test_bars_without_volume_get_no_volume_pane():
    o, h, l, c = walk(120)
    s = store(o, h, l, c, [NAN] * 120)
    bt = tc.Backtest(tc.Ctx(s, tc.Sym()))
    bt.signal_dict({3: tc.Signal.Long(), 60: tc.Signal.Short()})
    fig = tarvo.plot(bt)
    assert list(fig.panes) == ["price", "equity", "position"]
    assert list(fig.layout.select_one({"name": "position"}).data_source.data["y"]) == \
        list(np.asarray(_ext.backtest_series(bt)["position"]))


def test_long_runs_are_cut_with_a_detail_window():
    n, res = 60_000, 300
    spike = 12_345
    bt, s = run_bt(n, 500, spike=spike)
    high = np.asarray(s.high)
    fig = tarvo.plot(bt, resolution=res, detail=(40_000, 40_100), indicators={"x": (np.arange(n, dtype=float), "pane")})
    for pane, count in fig.points.items():
        if pane != "trades":
            assert count <= 3 * res + 100, pane  # buckets, plus the window, plus the line's two points per bucket
    candles = fig.layout.select_one({"name": "candles"}).data_source.data
    assert max(candles["high"]) == 1e6  # the spike survives
    first = _ext.backtest_series(bt)["first_bar"]
    # Inside the window every bar is a candle of its own, equal to the bar.
    t0 = s[40_000].open_time.timestamp() * 1000
    inside = [i for i, t in enumerate(candles["t"]) if t0 <= t < t0 + 100 * 60_000]
    assert len(inside) == 100
    assert [candles["high"][i] for i in inside] == list(high[40_000:40_100])
    # Outside it, buckets of one width cover the run: their bar counts add up.
    assert sum(candles["bars"]) == n - int(first)
    assert fig.layout.select_one({"name": "detail"}) is not None
    assert "every bar from" in fig.panes["price"].title.text
    # A datetime window names the same bars.
    fig2 = tarvo.plot(bt, resolution=res, detail=(s[40_000].open_time, s[40_100].open_time))
    assert fig2.panes["price"].title.text == fig.panes["price"].title.text


@pytest.mark.parametrize("n, res, detail, window", [
    (100, 200, None, (0, 100)), (1000, 100, None, (900, 1000)), (1000, 100, (0, 50), (0, 50)),
    (1000, 100, (200, 800), (450, 550)), (1000, 100, (-5, 10_000), (450, 550)), (1000, 100, (990, 2000), (990, 1000))])
def test_cut_plan(n, res, detail, window):
    cut = _plot.Cut(0, n, res, detail)
    assert cut.detail == window
    bounds = [(a, b) for a, b, _ in cut.runs]
    assert bounds[0][0] == 0 and bounds[-1][1] == n and all(x[1] == y[0] for x, y in zip(bounds, bounds[1:]))
    assert sum(k for _, _, k in cut.runs) <= 2 * res
    assert (window[0], window[1], window[1] - window[0]) in cut.runs


def test_saved_file_is_offline_and_shows_in_notebooks(tmp_path, monkeypatch):
    bt, _ = run_bt(200)
    fig = tarvo.plot(bt, title="demo <run>")
    path = fig.save(tmp_path / "chart.html")
    text = path.read_text()
    assert "Bokeh" in text and "demo &lt;run&gt;" in text
    assert not re.search(r"""<(script|link)[^>]+(src|href)\s*=\s*["']?(https?:)?//""", text)
    opened = []
    monkeypatch.setattr(_plot.webbrowser, "open", opened.append)
    shown = fig.show()
    assert opened == [shown.resolve().as_uri()] and "demo &lt;run&gt;" in shown.read_text()
    shown.unlink()
    frame = fig._repr_html_()
    assert frame.startswith("<iframe srcdoc=") and "<script" not in frame
    assert repr(fig).startswith("<tarvo.plot Figure 'demo <run>'")


@pytest.mark.parametrize("kwargs, exc, match", [
    (dict(indicators={"a": [1.0, 2.0]}), ValueError, "one value per bar"),
    (dict(indicators={"a": ([1.0], "left")}), ValueError, "'price'"),
    (dict(indicators=[1, 2]), TypeError, "dict"),
    (dict(resolution=1), ValueError, "resolution"),
    (dict(resolution=True), ValueError, "resolution"),
    (dict(detail=("a", 3)), TypeError, "detail"),
    (dict(detail=(dt.datetime(2024, 1, 1), 3)), TypeError, "aware"),
    (dict(detail=(50, 20), resolution=10), ValueError, "start before"),
    (dict(detail=(500, 520), resolution=10), ValueError, "no bar of the run"),
])
def test_plot_refuses_bad_options(kwargs, exc, match):
    bt, _ = run_bt(100)
    with pytest.raises(exc, match=match):
        tarvo.plot(bt, **kwargs)


def test_plot_refuses_other_objects_and_unrun_backtests():
    with pytest.raises(TypeError, match="plot draws a Backtest or Portfolio, not list"):
        tarvo.plot([1, 2])
    bt = tc.Backtest(tc.Ctx(store(*walk(10)), tc.Sym()))
    with pytest.raises(ValueError, match="no bar"):
        tarvo.plot(bt)


def test_missing_bokeh_names_the_extra(monkeypatch):
    bt, _ = run_bt(50)
    monkeypatch.setitem(sys.modules, "bokeh", None)
    with pytest.raises(ImportError, match=r"pip install 'tarvo\[plot\]'"):
        tarvo.plot(bt)


# --- sweeps -----------------------------------------------------------------------------------

def sweep_frame():
    rows = []
    for data in ("A", "B"):
        for fast in (5, 10, 20):
            for slow in (50, 100):
                rows.append({"data": data, "fast": fast, "slow": slow, "net_profit": fast * slow + (data == "B"),
                             "error": None})
    rows.append({"data": "A", "fast": 40, "slow": 50, "net_profit": 1e9, "error": "ValueError: boom"})
    return pd.DataFrame(rows)


def test_sweep_heatmap_cells_average_the_data_sets():
    frame = sweep_frame()
    fig = tarvo.plot_sweep(frame, "fast", "slow", "net_profit")
    cells = fig.layout.select_one({"name": "cells"}).data_source.data
    got = {(x, y): v for x, y, v in zip(cells["x"], cells["y"], cells["value"])}
    want = {(str(f), str(s)): f * s + 0.5 for f in (5, 10, 20) for s in (50, 100)}
    assert {k: v for k, v in got.items() if not math.isnan(v)} == want
    assert math.isnan(got[("40", "50")])  # only an error row there: grey
    assert fig.points["heatmap"] == len(cells["x"]) == 8
    assert list(fig.layout.x_range.factors) == ["5", "10", "20", "40"]


@pytest.mark.parametrize("args, exc", [(("fast", "slow", "nope"), KeyError),
                                       (("fast", "fast", "net_profit"), ValueError)])
def test_sweep_heatmap_refuses_bad_columns(args, exc):
    with pytest.raises(exc):
        tarvo.plot_sweep(sweep_frame(), *args)
    with pytest.raises(TypeError):
        tarvo.plot_sweep({"fast": [1]}, "fast", "slow", "x")


def portfolio(n=3000, legs=12):
    """A portfolio of `legs` random walks over n minutes, rebalanced to equal weights every 50 steps."""
    pf = tc.Portfolio({f"L{j:02d}": (store(*walk(n, seed=j)), tc.Sym()) for j in range(legs)}, 100_000.0)
    for step in pf:
        if step % 50 == 0:
            pf.rebalance({name: 1 / legs for name in pf.step_legs})
        pf.on_step_close()
    return pf


def test_portfolio_chart_equity_contributions_and_weights():
    pf = portfolio()
    series = _ext.portfolio_series(pf)
    profits, values = np.asarray(series["profits"]), np.asarray(series["values"])
    # Each leg's contribution adds up to the account's profit; the weights are value over equity.
    assert np.allclose(pf.initial_capital + profits.sum(axis=1), pf.equity_list, rtol=0, atol=1e-6)
    fig = tarvo.plot(pf, resolution=500)
    assert list(fig.panes) == ["equity", "contribution", "weights"]
    # Eight legs one by one and one line for the other four, each cut to the resolution: a line
    # keeps at most two points a bucket outside the detail window and the window's 500 steps.
    names = [r.name for r in fig.panes["weights"].renderers]
    assert len(names) == 9 and names[-1] == "weights others"
    assert fig.points["equity"] <= 3 * 500 and fig.points["weights"] <= 9 * 3 * 500 < 3000 * 9
    others = fig.panes["weights"].renderers[-1].data_source.data["y"]
    assert np.nanmax(others) <= 1.0 + 1e-9
    with pytest.raises(ValueError, match="takes no indicators"):
        tarvo.plot(pf, indicators={"x": [1.0] * 3000})
    with pytest.raises(ValueError, match="no step yet"):
        tarvo.plot(tc.Portfolio({"a": (store(*walk(10)), tc.Sym())}))
