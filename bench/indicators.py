"""Indicator benchmarks, run by hand: python bench/indicators.py

Prints, for 1,000,000 bars:
  * `collect` of sma, ema, wma and hma (length 14) against TA-Lib and pandas/numpy doing the same
    work, each with the same conversions (a Python list in, a Python list out);
  * the cost of one `next` call with one positional source in a Python loop, against a
    `math.fabs` call in the same loop;
  * the resident memory an sma holds after 1,000,000 steps.
Ratios are measured side by side in one run; the machine's noise affects both sides alike.
"""
import gc
import math
import os
import random
import subprocess
import sys

import numpy as np
import pandas as pd
import talib

import tarvo_core as tc
from timing import best_of, loop_times
from tarvo import _lib

N = 1_000_000
LENGTH = 14
REPEAT = 3


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_store(n):
    bar = tc.OhlcvBar(None, None, 100.0, 101.0, 99.0, 100.5, 10.0)
    return tc.Ohlcv.from_bars([bar] * n)


def tarvo_collect(cls, ohlcv, src):
    return lambda: cls(tc.Ctx(ohlcv)).collect(src, LENGTH)


def numpy_wma(a, n):
    # np.convolve flips the kernel: the newest value of each window meets the first weight, n.
    w = np.arange(n, 0, -1, dtype=float)
    out = np.full(len(a), np.nan)
    out[n - 1:] = np.convolve(a, w, mode="valid") / w.sum()
    return out


def numpy_hma(a, n):
    raw = 2 * numpy_wma(a, n // 2) - numpy_wma(a, n)
    return numpy_wma(np.nan_to_num(raw), int(math.sqrt(n)))


def talib_hma(a, n):
    return talib.WMA(2 * talib.WMA(a, n // 2) - talib.WMA(a, n), int(math.sqrt(n)))


def bench_collect(ohlcv, src):
    rows = [
        ("sma", _lib.Incr_fn_sma_73aeaf, lambda: talib.SMA(np.array(src), LENGTH).tolist(),
         "pandas rolling.mean", lambda: pd.Series(src).rolling(LENGTH).mean().tolist()),
        ("ema", _lib.Incr_fn_ema_ebb8da, lambda: talib.EMA(np.array(src), LENGTH).tolist(),
         "pandas ewm.mean", lambda: pd.Series(src).ewm(span=LENGTH, adjust=False).mean().tolist()),
        ("wma", _lib.Incr_fn_wma_fb28a2, lambda: talib.WMA(np.array(src), LENGTH).tolist(),
         "numpy convolve", lambda: numpy_wma(np.array(src), LENGTH).tolist()),
        ("hma", _lib.Incr_fn_hma_937c41, lambda: talib_hma(np.array(src), LENGTH).tolist(),
         "numpy convolve", lambda: numpy_hma(np.array(src), LENGTH).tolist()),
    ]
    print(f"collect over {N:,} bars, length {LENGTH}, list in and list out (best of {REPEAT}, ms)")
    print(f"{'indicator':<10}{'tarvo':>9}{'ta-lib':>9}{'peer':>9}  {'peer is':<22}{'tarvo/ta-lib':>13}{'tarvo/peer':>11}")
    for name, cls, ta, peer_name, peer in rows:
        t = best_of(tarvo_collect(cls, ohlcv, src), REPEAT)
        a = best_of(ta, REPEAT)
        p = best_of(peer, REPEAT)
        print(f"{name:<10}{t * 1e3:>9.1f}{a * 1e3:>9.1f}{p * 1e3:>9.1f}  {peer_name:<22}{t / a:>13.2f}{t / p:>11.2f}")


def bench_next(ohlcv):
    loops = 200_000
    xs = [100.0 + (i % 10) for i in range(loops)]
    ctx = tc.Ctx(ohlcv)
    ctx.next()
    nxt = _lib.Incr_fn_sma_73aeaf(ctx).next

    def empty():
        for x in xs:
            pass

    e = min(best_of(empty, 1) for _ in range(5))
    f, n = loop_times([math.fabs, nxt], xs)  # interleaved, best of each
    per = lambda t: t / loops * 1e9  # noqa: E731
    print(f"\none call per iteration of a Python loop over {loops:,} floats (ns per iteration)")
    print(f"  empty loop {per(e):6.1f}   math.fabs(x) {per(f):6.1f}   sma.next(x) {per(n):6.1f}")
    print(f"  sma.next / math.fabs in the same loop: {n / f:.2f}x"
          f"   (calls alone, loop subtracted: {(n - e) / (f - e):.2f}x)")


def bench_memory():
    ohlcv = make_store(N)
    ctx = tc.Ctx(ohlcv)
    sma = _lib.Incr_fn_sma_73aeaf(ctx)
    step, nxt = ctx.next, sma.next
    for _ in range(N):
        step()
        nxt(1.0)
    del step, nxt
    gc.collect()
    with_sma = rss_bytes()
    # Large buffers come from (and go back to) the system directly, so what releasing the object
    # gives back is what it held; growth measured from before would count reused free memory.
    del sma
    gc.collect()
    held = with_sma - rss_bytes()
    print(f"\nresident memory of an sma after {N:,} steps: {held / 2**20:.1f} MiB, {held / N:.1f} bytes per step")


def main():
    if "--memory" in sys.argv:
        bench_memory()
        return
    random.seed(1)
    src = [100.0 + random.gauss(0.0, 1.0) for _ in range(N)]
    ohlcv = make_store(N)
    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}, ta-lib {talib.__version__}\n")
    bench_collect(ohlcv, src)
    bench_next(ohlcv)
    # In a fresh process: the allocator of this one has been shaped by the runs above.
    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, "--memory"], check=True)


if __name__ == "__main__":
    main()
