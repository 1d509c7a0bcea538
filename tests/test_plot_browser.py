"""Charts in a real browser: headless Chromium (the system's package, driven by selenium and
chromium-driver) loads the saved files with the network blocked, with no console error, draws
every pane, and holds one entry marker per trade. TARVO_SCREENSHOT=path keeps the screenshot of
the example's chart (the README's picture, examples/backtest.png, comes from it)."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc
from browser import Browser, missing
from conftest import utc

pytest.importorskip("bokeh")
pytestmark = pytest.mark.skipif(missing() is not None, reason=missing() or "")

# Colours of the glyphs each pane must show once drawn (see tarvo._plot).
UP, DOWN, NEUTRAL, POSITION = (0x26, 0xA6, 0x9A), (0xEF, 0x53, 0x50), (0x5C, 0x6B, 0xC0), (0x54, 0x6E, 0x7A)
INDICATOR = (0x1F, 0x77, 0xB4), (0xFF, 0x7F, 0x0E)


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


def minute_backtest(n=6000, trades=300, seed=11):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 0.2, n))
    opens = pd.date_range(utc(2024, 1, 2), periods=n, freq="min")
    frame = pd.DataFrame({"Open": close - rng.normal(0, 0.05, n), "High": close + rng.random(n) * 0.3,
                          "Low": close - rng.random(n) * 0.3, "Close": close, "Volume": rng.random(n) * 100},
                         index=opens)
    frame["High"] = frame[["Open", "High", "Close"]].max(axis=1)
    frame["Low"] = frame[["Open", "Low", "Close"]].min(axis=1)
    bars = tarvo.from_frame(frame, timeframe="1m")
    bt = tc.Backtest(tc.Ctx(bars, tc.Sym()), initial_capital=10_000.0)
    step = n // trades
    bt.signal_dict({i: tc.Signal.Long() if (i // step) % 2 else tc.Signal.Short() for i in range(3, n - 2, step)})
    return bt, close


def pixels_near(image, box, colours, tolerance=14):
    """How many pixels of a box of the screenshot are close to one of the colours."""
    left, top = int(box["left"]), int(box["top"])
    crop = np.asarray(image.crop((left, top, left + int(box["width"]), top + int(box["height"]))), dtype=int)
    hit = np.zeros(crop.shape[:2], dtype=bool)
    for c in colours:
        hit |= (np.abs(crop - np.array(c)) <= tolerance).all(axis=2)
    return int(hit.sum())


def test_backtest_chart_draws_every_pane_offline(browser, tmp_path):
    bt, close = minute_backtest()
    sma = pd.Series(close).rolling(50).mean()
    fig = tarvo.plot(bt, indicators={"sma 50": sma, "momentum": (close - np.roll(close, 30), "pane")},
                     resolution=1500, title="Demo backtest")
    path = fig.save(tmp_path / "backtest.html")
    browser.load(path)
    assert browser.errors() == []
    trades = len(tarvo.trades_frame(bt))
    assert trades >= 200
    shown = browser.script("return Bokeh.documents[0].get_model_by_name('entries').data_source.data.x.length")
    assert shown == trades
    panes = browser.panes()
    assert [p["type"] for p in panes] == ["Figure"] * 5
    image = browser.screenshot()
    want = [(UP, DOWN), (UP, DOWN), (INDICATOR[1],), (NEUTRAL, DOWN), (POSITION,)]
    for box, colours in zip(panes, want):
        assert pixels_near(image, box, colours) > 30, box
    # The price pane shows both the candles and the markers of the trades (outlined dark triangles).
    assert pixels_near(image, panes[0], [(0x26, 0x32, 0x38)]) > 30


def test_example_chart(browser, tmp_path):
    root = pathlib.Path(__file__).resolve().parent.parent
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, str(root / "examples" / "backtest.py"), "--html", str(tmp_path / "bt.html")],
                         capture_output=True, env=env, cwd=tmp_path, timeout=300, check=True).stdout.decode()
    trades = int(re.search(r"last trades \(of (\d+),", out).group(1))
    browser.load(tmp_path / "bt.html")
    assert browser.errors() == []
    assert browser.script("return Bokeh.documents[0].get_model_by_name('entries').data_source.data.x.length") == trades
    panes = browser.panes()
    image = browser.screenshot()
    want = [(UP, DOWN), (UP, DOWN), (NEUTRAL, DOWN), (POSITION,)]
    assert len(panes) == len(want)
    for box, colours in zip(panes, want):
        assert pixels_near(image, box, colours) > 30, box
    keep = os.environ.get("TARVO_SCREENSHOT")
    if keep:
        bottom = int(panes[-1]["top"] + panes[-1]["height"])
        image.crop((0, 0, image.width, bottom)).quantize(colors=64).save(keep, optimize=True)


def test_sweep_heatmap_draws_offline(browser, tmp_path):
    rows = [{"data": d, "fast": f, "slow": s, "sharpe": (f - s / 10) / 10 + (d == "B"), "error": None}
            for d in "AB" for f in (5, 10, 20, 40) for s in (50, 100, 200)]
    fig = tarvo.plot_sweep(pd.DataFrame(rows), "fast", "slow", "sharpe")
    path = fig.save(tmp_path / "sweep.html")
    browser.load(path)
    assert browser.errors() == []
    cells = browser.script("return Bokeh.documents[0].get_model_by_name('cells').data_source.data.x.length")
    assert cells == 12
    (box,) = browser.panes()
    crop = np.asarray(browser.screenshot().crop((int(box["left"]), int(box["top"]),
                                                 int(box["left"] + box["width"]), int(box["top"] + box["height"]))))
    colours = {tuple(c) for c in crop.reshape(-1, 3) if max(c) - min(c) > 60}  # saturated: the cells and the bar
    assert len(colours) >= 12


def test_a_file_that_reaches_out_fails_here(browser, tmp_path):
    # The guard of the tests above: with the network blocked, a page that loads its script from
    # the network draws nothing and says so in the console.
    page = tmp_path / "online.html"
    page.write_text('<html><head><script src="https://cdn.example.org/bokeh.min.js"></script></head>'
                    '<body><script>Bokeh.documents</script></body></html>')
    with pytest.raises(TimeoutError):
        browser.load(page, timeout=2.0)
    assert browser.errors()


def test_portfolio_chart_draws_every_pane_offline(browser, tmp_path):
    # Twelve legs on one daily calendar, two listing late, a rebalance every 10 steps.
    rng = np.random.default_rng(5)
    days = pd.date_range(utc(2023, 1, 2), periods=400, freq="D")
    legs = {}
    for j in range(12):
        close = 50 * np.exp(np.cumsum(rng.normal(0.0003 * (j - 5), 0.02, len(days))))
        frame = pd.DataFrame({"Open": close, "High": close * 1.01, "Low": close * 0.99, "Close": close,
                              "Volume": 1.0}, index=days).iloc[(30 * (j % 6 == 0)):]
        legs[f"L{j}"] = (tarvo.from_frame(frame, timeframe="1d"), tc.Sym())
    pf = tc.Portfolio(legs, 100_000.0, commission=0.001)
    for step in pf:
        if step % 10 == 0:
            pf.rebalance({name: 1 / 12 for name in pf.step_legs})
        pf.on_step_close()
    path = tarvo.plot(pf, title="Demo portfolio").save(tmp_path / "portfolio.html")
    browser.load(path)
    assert browser.errors() == []
    names = browser.script("return Bokeh.documents[0].all_models ? [...Bokeh.documents[0].all_models]"
                           ".map(m => m.name).filter(n => n && n.startsWith('weights ')) : []")
    # Eight legs drawn one by one, the other four summed into one line.
    assert len(names) == 9 and "weights others" in names
    panes = browser.panes()
    image = browser.screenshot()
    assert len(panes) == 3
    want = [(NEUTRAL, DOWN), INDICATOR, INDICATOR]
    for box, colours in zip(panes, want):
        assert pixels_near(image, box, colours) > 30, box
