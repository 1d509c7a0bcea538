"""Charts: building and saving `tarvo.plot` of a backtest of one-minute bars with 1,000 trades, the
file's size and the time to first paint in headless Chromium, against backtesting.py's `plot` on
100,000 bars in the same run.

Run by hand:  python3 bench/plot.py [--quick]      (--quick: 100,000 bars only)
Needs bokeh (the plot extra), backtesting (bench/requirements.txt), selenium, chromium and
chromium-driver (the browser part is left out without them). Paint: from the page's start to
bokeh's document being idle (every pane drawn), best of 3, network blocked; the same for a page of
one bokeh figure of one line shows the floor of the browser and bokeh on this machine.
"""
import contextlib
import io
import os
import pathlib
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd

import tarvo
import tarvo_core as tc
from timing import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import browser as chromium  # noqa: E402

TRADES = 1_000


def frame(rows, seed=5):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.0005, rows)))
    open_ = np.concatenate([[100.0], close[:-1]])
    spread = rng.random(rows) * 0.05
    return pd.DataFrame({"Open": open_, "High": np.maximum(open_, close) + spread,
                         "Low": np.minimum(open_, close) - spread, "Close": close,
                         "Volume": rng.random(rows) * 10.0},
                        index=pd.date_range("2000-01-03", periods=rows, freq="min", tz="UTC"))


def flips(rows):
    """TRADES flips between long and short, evenly spread (each flip closes one trade)."""
    step = rows // (TRADES + 1)
    return {i * step: tc.Signal.Long() if i % 2 else tc.Signal.Short() for i in range(1, TRADES + 2)}


def ours(df, folder, browser):
    bars = tarvo.from_frame(df, timeframe="1m")
    bt = tc.Backtest(tc.Ctx(bars, tc.Sym()), initial_capital=100_000.0)
    bt.signal_dict(flips(len(df)))
    path = pathlib.Path(folder) / f"tarvo-{len(df)}.html"
    build = best_of(lambda: tarvo.plot(bt).save(path), 3)
    paint = best_of_paint(browser, path)
    return len(bt.closed_trades), build, path.stat().st_size, paint


def best_of_paint(browser, path):
    if browser is None:
        return float("nan")
    return min(browser.load(path) for _ in range(3)) / 1000.0


def peer(df, folder):
    from backtesting import Backtest, Strategy

    step = len(df) // (TRADES + 1)

    class Flip(Strategy):
        def init(self):
            pass

        def next(self):
            i = len(self.data) - 1
            if i and i % step == 0:
                (self.buy if (i // step) % 2 else self.sell)()

    data = df.rename(columns=str.title)
    data.index = data.index.tz_localize(None)
    bt = Backtest(data, Flip, cash=1e9, exclusive_orders=True, finalize_trades=True)
    with contextlib.redirect_stderr(io.StringIO()):  # its progress bar
        stats = bt.run()
    path = pathlib.Path(folder) / f"backtesting-{len(df)}.html"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        build = best_of(lambda: bt.plot(results=stats, filename=str(path), open_browser=False), 3)
    return len(stats._trades), build, path.stat().st_size


def main():
    sizes = [100_000] if "--quick" in sys.argv else [100_000, 10_000_000]
    why = chromium.missing()
    browser = None if why else chromium.Browser()
    if why:
        print(f"no paint times: {why}")
    import bokeh
    print(f"bokeh {bokeh.__version__}, numpy {np.__version__}, pandas {pd.__version__}")
    print(f"{'chart':<34} {'bars':>11} {'trades':>7} {'build+save s':>13} {'file MB':>8} {'first paint s':>14}")
    try:
        with tempfile.TemporaryDirectory() as folder:
            if browser is not None:
                from bokeh.embed import file_html
                from bokeh.plotting import figure
                from bokeh.resources import INLINE

                empty = pathlib.Path(folder) / "empty.html"
                blank = figure(output_backend="webgl")
                blank.line([0, 1], [0, 1])
                empty.write_text(file_html(blank, resources=INLINE, title="empty"))
                print(f"{'one bokeh figure of one line':<34} {'':>11} {'':>7} {'':>13} "
                      f"{empty.stat().st_size / 1e6:>8.2f} {best_of_paint(browser, empty):>14.3f}")
            for rows in sizes:
                df = frame(rows)
                trades, build, size, paint = ours(df, folder, browser)
                print(f"{'tarvo.plot(bt).save':<34} {rows:>11,} {trades:>7} {build:>13.3f} {size / 1e6:>8.2f} "
                      f"{paint:>14.3f}")
                if rows == 100_000:
                    try:
                        trades, build, size = peer(df, folder)
                    except ImportError:
                        print("backtesting.py is not installed: no comparison")
                        continue
                    print(f"{'backtesting.py Backtest.plot':<34} {rows:>11,} {trades:>7} {build:>13.3f} "
                          f"{size / 1e6:>8.2f} {'(needs network)':>14}")
                del df
    finally:
        if browser is not None:
            browser.close()


if __name__ == "__main__":
    os.environ.setdefault("BOKEH_LOG_LEVEL", "error")
    main()
