"""Indicator benchmarks, run by hand: python bench/indicators.py

Prints, for 1,000,000 bars:
  * `collect` of sma, ema, wma and hma (length 14) against TA-Lib and pandas/numpy doing the same
    work, each with the same conversions (a Python list in, a Python list out);
  * `collect` of highest, stdev, rsi, atr, cci, williams %r (length 14) and the ultimate
    oscillator (7, 14, 28) against TA-Lib's MAX, STDDEV, RSI, ATR, CCI, WILLR and ULTOSC, with the
    same conversions (TA-Lib's high, low and close come from the store's column lists);
  * the cost of one `next` call in a Python loop, against a `math.fabs` call in the same loop;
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
from timing import best_of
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


def walk_store(src):
    """Bars around the source series: close src[i], open the previous close, a random range."""
    rng = random.Random(2)
    bars, prev = [], src[0]
    for c in src:
        o = prev
        bars.append(tc.OhlcvBar(None, None, o, max(o, c) + rng.random(), min(o, c) - rng.random(), c, 10.0))
        prev = c
    return tc.Ohlcv.from_bars(bars)


def tarvo_collect(cls, ohlcv, *args):
    return lambda: cls(tc.Ctx(ohlcv)).collect(*args)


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


def print_collect(title, rows):
    print(title)
    print(f"{'indicator':<12}{'tarvo':>9}{'ta-lib':>9}{'peer':>9}  {'peer is':<22}{'tarvo/ta-lib':>13}{'tarvo/peer':>11}")
    for name, tarvo, ta, peer_name, peer in rows:
        # Interleaved rounds, best of each: a burst of load elsewhere hits both sides alike.
        t = a = math.inf
        for _ in range(REPEAT):
            t = min(t, best_of(tarvo, 1))
            a = min(a, best_of(ta, 1))
        if peer is None:
            print(f"{name:<12}{t * 1e3:>9.1f}{a * 1e3:>9.1f}{'':>9}  {'':<22}{t / a:>13.2f}")
            continue
        p = best_of(peer, REPEAT)
        print(f"{name:<12}{t * 1e3:>9.1f}{a * 1e3:>9.1f}{p * 1e3:>9.1f}  {peer_name:<22}{t / a:>13.2f}{t / p:>11.2f}")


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
    rows = [(name, tarvo_collect(cls, ohlcv, src, LENGTH), ta, peer_name, peer) for name, cls, ta, peer_name, peer in rows]
    print_collect(f"collect over {N:,} bars, length {LENGTH}, list in and list out (best of {REPEAT}, ms)", rows)


def bench_collect_oscillators(walk, src):
    arr = np.array
    high, low, close = walk.high, walk.low, walk.close
    rows = [
        ("highest", tarvo_collect(_lib.Incr_fn_highest_767240, walk, src, LENGTH),
         lambda: talib.MAX(arr(src), LENGTH).tolist()),
        ("stdev", tarvo_collect(_lib.Incr_fn_stdev_8dc29c, walk, src, LENGTH),
         lambda: talib.STDDEV(arr(src), LENGTH, 1.0).tolist()),
        ("rsi", tarvo_collect(_lib.Incr_fn_rsi_9cbda3, walk, src, LENGTH),
         lambda: talib.RSI(arr(src), LENGTH).tolist()),
        ("atr", tarvo_collect(_lib.Incr_fn_atr_59d517, walk, LENGTH),
         lambda: talib.ATR(arr(high), arr(low), arr(close), LENGTH).tolist()),
        ("cci", tarvo_collect(_lib.Incr_fn_cci_630142, walk, src, LENGTH),
         lambda: talib.CCI(arr(src), arr(src), arr(src), LENGTH).tolist()),
        ("williams %r", tarvo_collect(_lib.Incr_fn_williams_pct_r_2bf449, walk, src, LENGTH),
         lambda: talib.WILLR(arr(high), arr(low), arr(src), LENGTH).tolist()),
        ("ultimate", tarvo_collect(_lib.Incr_fn_ultimate_oscillator_20c673, walk, 7, 14, 28),
         lambda: talib.ULTOSC(arr(high), arr(low), arr(close), 7, 14, 28).tolist()),
    ]
    rows = [(name, tarvo, ta, None, None) for name, tarvo, ta in rows]
    print_collect(f"\ncollect over {N:,} bars of a random walk, list in and list out (best of {REPEAT}, ms)", rows)


def loop_cost(fn, xs, rounds=5):
    """Best time of a Python loop calling fn(x) for every x (fn None: the empty loop)."""
    def run():
        for x in xs:
            fn(x)

    def empty():
        for x in xs:
            pass

    return min(best_of(empty if fn is None else run, 1) for _ in range(rounds))


def bench_next(ohlcv):
    loops = 200_000
    xs = [100.0 + (i % 10) for i in range(loops)]
    ctx = tc.Ctx(ohlcv)
    ctx.next()
    nxt = _lib.Incr_fn_sma_73aeaf(ctx).next
    fabs = math.fabs

    def empty():
        for x in xs:
            pass

    def call_fabs():
        for x in xs:
            fabs(x)

    def call_next():
        for x in xs:
            nxt(x)

    e, f, n = math.inf, math.inf, math.inf
    for _ in range(5):  # interleaved, best of each
        e = min(e, best_of(empty, 1))
        f = min(f, best_of(call_fabs, 1))
        n = min(n, best_of(call_next, 1))
    per = lambda t: t / loops * 1e9  # noqa: E731
    print(f"\none call per iteration of a Python loop over {loops:,} floats (ns per iteration)")
    print(f"  empty loop {per(e):6.1f}   math.fabs(x) {per(f):6.1f}   sma.next(x) {per(n):6.1f}")
    print(f"  sma.next / math.fabs in the same loop: {n / f:.2f}x"
          f"   (calls alone, loop subtracted: {(n - e) / (f - e):.2f}x)")

    # The oscillators on the same bar again and again: the history grows as in a real run.
    def on(cls, call):
        c = tc.Ctx(ohlcv)
        c.next()
        return call(cls(c).next)

    rows = [
        ("highest", on(_lib.Incr_fn_highest_767240, lambda f: f)),
        ("stdev", on(_lib.Incr_fn_stdev_8dc29c, lambda f: lambda x: f(x, LENGTH))),
        ("rsi", on(_lib.Incr_fn_rsi_9cbda3, lambda f: f)),
        ("atr", on(_lib.Incr_fn_atr_59d517, lambda f: lambda x: f())),
        ("cci", on(_lib.Incr_fn_cci_630142, lambda f: f)),
        ("williams %r", on(_lib.Incr_fn_williams_pct_r_2bf449, lambda f: f)),
        ("ultimate", on(_lib.Incr_fn_ultimate_oscillator_20c673, lambda f: lambda x: f())),
    ]
    base = loop_cost(fabs, xs)
    print("  (stdev passes its length; atr and ultimate take no source and are wrapped in a lambda,")
    print(f"   whose own cost is in their figure) math.fabs {per(base):.1f}")
    for name, fn in rows:
        t = loop_cost(fn, xs)
        print(f"  {name + '.next':<18}{per(t):7.1f}   {t / base:5.2f}x math.fabs")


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
    walk = walk_store(src)
    bench_collect_oscillators(walk, src)
    del walk
    bench_next(ohlcv)
    # In a fresh process: the allocator of this one has been shaped by the runs above.
    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, "--memory"], check=True)


if __name__ == "__main__":
    main()
