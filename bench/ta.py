"""tarvo.ta benchmarks, run by hand: PYTHONPATH=build/dev:python python3 bench/ta.py [n]

Over a float64 array of n values (default 1,000,000), in interleaved rounds, best of each:
  * ta.sma / ta.ema / ta.rsi against talib.SMA / EMA / RSI on the same array (length 14);
  * the same functions on a pandas Series against the array (a Series costs what its array does);
  * a streaming `next` of the readable class (ta.Sma) against the generated class
    (Incr_fn_sma_73aeaf), in the same call form (positional, or by keyword), ns per call in a
    Python loop.
"""
import sys
import time

import numpy as np
import pandas as pd
import talib

import tarvo_core as tc
from tarvo import _lib, ta
from timing import interleaved

ROUNDS = 5
LENGTH = 14


def next_loop(step, xs):
    def run():
        for x in xs:
            step(x)
    return run


def main(n):
    x = 1000.0 + np.random.default_rng(1).normal(0.0, 1.0, n).cumsum()
    # The Series holds the very array (no copy), so both runs read the same memory.
    s = pd.Series(x, index=pd.date_range("2020-01-01", periods=n, freq="min", tz="UTC"), copy=False)
    print(f"functions over {n:,} float64 values, length {LENGTH} (ms, best of {ROUNDS} interleaved rounds)")
    print(f"  {'':<5}{'ta(array)':>10}{'talib':>9}{'ratio':>7}{'ta(Series)':>12}{'Series/array':>14}")
    for name, ours, theirs in [("sma", ta.sma, talib.SMA), ("ema", ta.ema, talib.EMA), ("rsi", ta.rsi, talib.RSI)]:
        a, t, ser = interleaved([lambda: ours(x, length=LENGTH), lambda: theirs(x, LENGTH),
                                 lambda: ours(s, length=LENGTH)])
        print(f"  {name:<5}{a * 1e3:10.2f}{t * 1e3:9.2f}{a / t:7.2f}{ser * 1e3:12.2f}{ser / a:14.2f}")

    m = 200_000
    xs = x[:m].tolist()
    store = tc.Ohlcv.from_bars([tc.OhlcvBar()] * 1)  # next steps on bar 0 again and again
    readable = ta.Sma(tc.Ctx(store))
    generated = _lib.Incr_fn_sma_73aeaf(tc.Ctx(store))
    rp, gp, rk, gk = interleaved([
        next_loop(lambda v: readable.next(v, LENGTH), xs),
        next_loop(lambda v: generated.next(v, LENGTH), xs),
        next_loop(lambda v: readable.next(src=v, length=LENGTH), xs),
        next_loop(lambda v: generated.next(_31298_src=v, _31299_length=LENGTH), xs),
    ])
    print(f"\nnext in a Python loop over {m:,} values (ns per call; the same call form side by side)")
    print(f"  {'':<44}{'readable':>9}{'generated':>10}{'ratio':>7}")
    for form, r, g in [("positional: next(x, 14)", rp, gp), ("keywords: next(src=x, length=14)", rk, gk)]:
        print(f"  {form:<44}{r / m * 1e9:9.0f}{g / m * 1e9:10.0f}{r / g:7.2f}")

if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
