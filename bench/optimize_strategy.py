"""The strategy of bench/optimize.py, in a module of its own so that worker processes import it by
name: an SMA crossover that holds one share long or short, the rule of backtesting.py's own
SmaCross example (``crossover``: strictly below on the previous bar, strictly above on this one)."""

import numpy as np

import tarvo_core as tc
from tarvo import _arrays, _lib

_closes = {}


def closes(bars):
    """The close column of a data set, read once per process (a sweep hands a worker the same
    Ohlcv object for every run of a data set)."""
    entry = _closes.get(id(bars))
    if entry is None or entry[0] is not bars:
        entry = _closes[id(bars)] = (bars, np.asarray(_arrays.ohlcv_columns(bars)["close"]))
    return entry[1]


def goog():
    """GOOG daily bars from backtesting.py's own file, as a store (timeframe one day) and as the
    peer's frame."""
    import pandas as pd
    from backtesting.test import GOOG

    t = pd.DatetimeIndex(GOOG.index).tz_localize("UTC")
    bars = tc.Ohlcv.from_pandas(pd.DataFrame({
        "open_time": t, "close_time": t + pd.Timedelta(days=1), "open": GOOG.Open, "high": GOOG.High,
        "low": GOOG.Low, "close": GOOG.Close, "volume": GOOG.Volume.astype(float)}).reset_index(drop=True))
    bars.timeframe = tc.Timeframe.Days(1)
    return bars, GOOG


def sma_cross(bars, sym, fast, slow):
    close = closes(bars)
    ctx = tc.Ctx(bars, sym)
    f = np.asarray(_arrays.collect_array(_lib.Incr_fn_sma_73aeaf(ctx.copy()), close, fast))
    s = np.asarray(_arrays.collect_array(_lib.Incr_fn_sma_73aeaf(ctx.copy()), close, slow))
    up = np.flatnonzero((f[:-1] < s[:-1]) & (f[1:] > s[1:])) + 1
    down = np.flatnonzero((s[:-1] < f[:-1]) & (s[1:] > f[1:])) + 1
    signals = {}
    position = 0
    for i in np.sort(np.concatenate((up, down))):
        target = 1 if f[i] > s[i] else -1
        signals[int(i)] = tc.Signal.Size(float(target - position))
        position = target
    bt = tc.Backtest(ctx, initial_capital=10_000.0)
    bt.signal_dict(signals)
    return bt


def peer_strategy():
    """backtesting.py's SmaCross example holding one share (a class at module level: its pool
    sends it by name)."""
    global SmaCross
    if "SmaCross" in globals():
        return SmaCross
    from backtesting import Strategy
    from backtesting.lib import crossover
    from backtesting.test import SMA

    class SmaCross(Strategy):
        n1 = 10
        n2 = 20

        def init(self):
            self.sma1 = self.I(SMA, self.data.Close, self.n1)
            self.sma2 = self.I(SMA, self.data.Close, self.n2)

        def next(self):
            if crossover(self.sma1, self.sma2):
                self.position.close()
                self.buy(size=1)
            elif crossover(self.sma2, self.sma1):
                self.position.close()
                self.sell(size=1)

    SmaCross.__qualname__ = "SmaCross"
    return SmaCross
