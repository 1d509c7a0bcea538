"""Backtest speed against backtesting.py, vectorbt and backtrader (run by hand).

    PYTHONPATH=build/dev:python python3 bench/backtest.py [--quick]

Two strategies on one seeded random walk of hourly bars:

1. flip: Long on bar 0, Short on bar 50, Long on bar 100, ... (nothing in between). Tarvo runs it
   with one `signal_list` call; vectorbt with `Portfolio.from_signals` (its compile time excluded
   by a warm-up call); backtesting.py with a Strategy whose `next` does the same.
2. loop: a 20-bar SMA crossover driven bar by bar from Python (`for i in bt: v = sma.next(...);
   bt.signal(...); bt.on_bar_close()`), against backtrader running the same rule in its `next`.

The slow peers run on fewer bars; every comparison is per bar, measured in the same run. Peers
that are not installed are skipped. Each figure is the best of a few repeats.
"""

import argparse
import collections
import contextlib
import io
import warnings

import numpy as np
import pandas as pd

import tarvo_core as tc
from timing import best_of

SMA_LENGTH = 20
FLIP_EVERY = 50


def random_walk(n, seed=42):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.002, n)))
    open_ = np.concatenate(([100.0], close[:-1]))
    spread = np.abs(rng.normal(0.0, 0.001, n)) * close
    high = np.maximum(open_, close) + spread
    low = np.minimum(open_, close) - spread
    volume = rng.uniform(1.0, 100.0, n)
    index = pd.date_range("2020-01-01", periods=n, freq="h", tz="UTC")
    return pd.DataFrame({"Open": open_, "High": high, "Low": low, "Close": close, "Volume": volume}, index=index)


def tarvo_store(df):
    # Times are not needed by the backtest; bars without them build faster.
    cols = [df[c].to_numpy().tolist() for c in ("Open", "High", "Low", "Close", "Volume")]
    return tc.Ohlcv.from_bars([tc.OhlcvBar(None, None, o, h, l, c, v) for o, h, l, c, v in zip(*cols)])


def flip_signals(n):
    long_, short = tc.Signal.Long(), tc.Signal.Short()
    return [(long_ if (i // FLIP_EVERY) % 2 == 0 else short) if i % FLIP_EVERY == 0 else None for i in range(n)]


def flip_masks(n):
    i = np.arange(n)
    flip = i % FLIP_EVERY == 0
    return flip & ((i // FLIP_EVERY) % 2 == 0), flip & ((i // FLIP_EVERY) % 2 == 1)


# --- tarvo ------------------------------------------------------------------------------------


def sma_factory():
    """The library's SMA indicator when `_lib` has it, else a small pure-Python SMA."""
    try:
        from tarvo import _lib

        name = next(n for n in dir(_lib) if n.startswith("Incr_fn_sma_"))
        cls = getattr(_lib, name)

        def make_lib(ctx):
            step = cls(ctx).next  # positional (src, length)
            return lambda x: step(x, SMA_LENGTH)

        return make_lib, "tarvo._lib " + name
    except (ImportError, StopIteration):
        pass

    def make(_ctx):
        window, total = collections.deque(), [0.0]

        def step(x):
            window.append(x)
            total[0] += x
            if len(window) > SMA_LENGTH:
                total[0] -= window.popleft()
            return total[0] / SMA_LENGTH if len(window) == SMA_LENGTH else float("nan")

        return step

    return make, "pure-Python SMA (the library's indicators are not built yet)"


def tarvo_flip(store, signals):
    bt = tc.Backtest(tc.Ctx(store, tc.Sym.SOL_USD()), initial_capital=1e6)
    bt.signal_list(signals)
    return bt


def tarvo_loop(store, closes, make_sma):
    ctx = tc.Ctx(store, tc.Sym.SOL_USD())
    bt = tc.Backtest(ctx, initial_capital=1e6)
    sma = make_sma(ctx)
    long_, short = tc.Signal.Long(), tc.Signal.Short()
    for i in bt:
        c = closes[i]
        v = sma(c)
        if v == v:
            bt.signal(long_ if c > v else short)
        bt.on_bar_close()
    return bt


# --- peers ------------------------------------------------------------------------------------


def vectorbt_flip(close, long_mask, short_mask):
    import vectorbt as vbt

    return vbt.Portfolio.from_signals(close, long_mask, short_entries=short_mask, init_cash=1e6)


def backtesting_flip(df):
    from backtesting import Backtest, Strategy

    class Flip(Strategy):
        def init(self):
            pass

        def next(self):
            i = len(self.data) - 1
            if i % FLIP_EVERY == 0:
                if (i // FLIP_EVERY) % 2 == 0:
                    self.buy()
                else:
                    self.sell()

    with warnings.catch_warnings(), contextlib.redirect_stderr(io.StringIO()):  # no progress bar
        warnings.simplefilter("ignore")
        return Backtest(df, Flip, cash=1e6, exclusive_orders=True).run()


def backtrader_loop(df):
    import backtrader as bt

    class Cross(bt.Strategy):
        def __init__(self):
            self.sma = bt.indicators.SimpleMovingAverage(self.data.close, period=SMA_LENGTH)
            self.side = 0

        def next(self):
            side = 1 if self.data.close[0] > self.sma[0] else -1
            if side != self.side:
                self.side = side
                self.order_target_percent(target=0.99 * side)

    cerebro = bt.Cerebro(stdstats=False)
    feed = df.rename(columns=str.lower)
    feed.index = feed.index.tz_localize(None)
    cerebro.adddata(bt.feeds.PandasData(dataname=feed))
    cerebro.addstrategy(Cross)
    cerebro.broker.setcash(1e6)
    return cerebro.run()


def available(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bars", type=int, default=1_000_000, help="bars for signal_list and vectorbt")
    ap.add_argument("--backtesting-bars", type=int, default=100_000)
    ap.add_argument("--loop-bars", type=int, default=200_000, help="bars for the Python-driven loop")
    ap.add_argument("--backtrader-bars", type=int, default=20_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="a tenth of every size, one repeat")
    a = ap.parse_args()
    if a.quick:
        a.bars, a.backtesting_bars, a.loop_bars, a.backtrader_bars = (
            x // 10 for x in (a.bars, a.backtesting_bars, a.loop_bars, a.backtrader_bars))
        a.repeats = 1

    df = random_walk(max(a.bars, a.loop_bars))
    rows = []  # (strategy, who, bars, seconds)

    # 1. flip through signal_list
    flip_df = df.iloc[: a.bars]
    store = tarvo_store(flip_df)
    signals = flip_signals(a.bars)
    rows.append(("flip", "tarvo signal_list", a.bars, best_of(lambda: tarvo_flip(store, signals), a.repeats)))
    if available("vectorbt"):
        close = flip_df["Close"].to_numpy()
        long_mask, short_mask = flip_masks(a.bars)
        vectorbt_flip(close[:200], long_mask[:200], short_mask[:200])  # compile once, not timed
        rows.append(("flip", "vectorbt from_signals", a.bars,
                     best_of(lambda: vectorbt_flip(close, long_mask, short_mask), a.repeats)))
    if available("backtesting"):
        small = df.iloc[: a.backtesting_bars]
        rows.append(("flip", "backtesting.py", a.backtesting_bars, best_of(lambda: backtesting_flip(small), 1)))

    # 2. Python-driven loop with one indicator
    loop_df = df.iloc[: a.loop_bars]
    loop_store = tarvo_store(loop_df)
    closes = loop_df["Close"].to_numpy().tolist()
    make_sma, sma_name = sma_factory()
    rows.append(("loop", "tarvo Python loop", a.loop_bars,
                 best_of(lambda: tarvo_loop(loop_store, closes, make_sma), a.repeats)))
    if available("backtrader"):
        small = df.iloc[: a.backtrader_bars]
        rows.append(("loop", "backtrader", a.backtrader_bars, best_of(lambda: backtrader_loop(small), 1)))

    print(f"SMA in the tarvo loop: {sma_name}")
    base = {s: secs / bars for s, who, bars, secs in rows if who.startswith("tarvo")}
    print(f"{'strategy':8} {'run':24} {'bars':>9} {'seconds':>9} {'ns/bar':>9} {'vs tarvo':>9}")
    for s, who, bars, secs in rows:
        per_bar = secs / bars
        print(f"{s:8} {who:24} {bars:9d} {secs:9.3f} {per_bar * 1e9:9.1f} {per_bar / base[s]:8.1f}x")


if __name__ == "__main__":
    main()
