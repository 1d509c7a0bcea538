"""Many symbols at once, run by hand: PYTHONPATH=build/dev:python python3 bench/many_symbols.py [bars] [symbols]

Over a (bars, symbols) float64 block (default 20,000 x 500), in interleaved rounds, best of each:
  * ta.rsi / sma / ema (length 14) and ta.atr (bars as a (field, symbol) frame) with threads=1
    and threads=2, against TA-Lib called column by column in a Python loop;
  * the same block as a polars DataFrame (each column read where it lies) against the NumPy figure;
  * from_frame of a polars frame of 10 M bars against from_frame of the equivalent pandas frame.
"""
import sys

import numpy as np
import pandas as pd
import polars as pl
import talib

import tarvo
from tarvo import ta
from timing import interleaved

ROUNDS = 5
LENGTH = 14


def main(n, m):
    rng = np.random.default_rng(1)
    close = np.asfortranarray(1000.0 + rng.normal(0.0, 1.0, (n, m)).cumsum(axis=0))
    high, low = close + rng.random((n, m)), close - rng.random((n, m))
    symbols = [f"S{j:03d}" for j in range(m)]
    bars = pd.concat({f: pd.DataFrame(v, columns=symbols) for f, v in
                      (("high", high), ("low", low), ("close", close))}, axis=1)
    frame = pl.DataFrame({s: close[:, j] for j, s in enumerate(symbols)})
    cols = [np.ascontiguousarray(close[:, j]) for j in range(m)]
    hcols, lcols = [np.ascontiguousarray(high[:, j]) for j in range(m)], [np.ascontiguousarray(low[:, j]) for j in range(m)]
    print(f"{m} symbols x {n:,} bars, length {LENGTH} (ms, best of {ROUNDS} interleaved rounds)")
    print(f"  {'':<5}{'1 thread':>10}{'2 threads':>11}{'speed-up':>10}{'talib loop':>12}{'vs talib':>10}"
          f"{'polars, 2':>11}{'polars/numpy':>14}")
    runs = [("rsi", ta.rsi, lambda: [talib.RSI(c, LENGTH) for c in cols]),
            ("sma", ta.sma, lambda: [talib.SMA(c, LENGTH) for c in cols]),
            ("ema", ta.ema, lambda: [talib.EMA(c, LENGTH) for c in cols])]
    for name, fn, theirs in runs:
        one, two, t, p = interleaved([lambda: fn(close, LENGTH, threads=1), lambda: fn(close, LENGTH, threads=2),
                                      theirs, lambda: fn(frame, LENGTH, threads=2)])
        print(f"  {name:<5}{one * 1e3:10.1f}{two * 1e3:11.1f}{one / two:10.2f}{t * 1e3:12.1f}{t / two:10.2f}"
              f"{p * 1e3:11.1f}{p / two:14.2f}")
    one, two, t = interleaved([lambda: ta.atr(bars, LENGTH, threads=1), lambda: ta.atr(bars, LENGTH, threads=2),
                               lambda: [talib.ATR(h, l, c, LENGTH) for h, l, c in zip(hcols, lcols, cols)]])
    print(f"  {'atr':<5}{one * 1e3:10.1f}{two * 1e3:11.1f}{one / two:10.2f}{t * 1e3:12.1f}{t / two:10.2f}")

    k = 10_000_000
    x = 1000.0 + rng.normal(0.0, 1.0, k).cumsum()
    times = pd.date_range("2000-01-01", periods=k, freq="min", tz="UTC")
    pdf = pd.DataFrame({"open": x, "high": x + 1, "low": x - 1, "close": x, "volume": x * 0 + 1}, index=times)
    pdf.index.name = "time"
    plf = pl.from_pandas(pdf.reset_index())
    p, q = interleaved([lambda: tarvo.from_frame(pdf), lambda: tarvo.from_frame(plf)], rounds=3)
    print(f"from_frame of {k:,} bars: pandas {p * 1e3:.0f} ms, polars {q * 1e3:.0f} ms, polars/pandas {q / p:.2f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 20_000, int(sys.argv[2]) if len(sys.argv) > 2 else 500)
