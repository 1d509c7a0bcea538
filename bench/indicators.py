"""Indicator benchmarks, run by hand: python bench/indicators.py

Prints one table for all 62 indicators of `tarvo._lib`, over a store of 1,000,000 random-walk
bars and a source series of 1,000,000 floats:
  * `collect`: ns per bar, a Python list in and a list out, making the Ctx and the object included;
  * TA-Lib's function for the same indicator, where it has one, with the same conversions (numpy
    arrays made from the same lists, the output turned into a list, of tuples for several lines),
    and the ratio Tarvo / TA-Lib; the two run in interleaved rounds, best of each;
  * `next`: ns per call in a Python loop (`for x in xs: f(x)`, or `f()` without a source);
  * memory: bytes an object holds per step after a `collect` over all the bars, measured in a
    fresh process by what releasing it gives back.
Before it, sma, ema, wma and hma against pandas/numpy doing the same work, and the cost of the
empty loop and of `math.fabs(x)` in the loop that `next` is timed in.
"""
import gc
import inspect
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
    """Bars around the source series: close src[i], open the previous close, a random range and
    volume."""
    rng = random.Random(2)
    bars, prev = [], src[0]
    for c in src:
        o = prev
        bars.append(tc.OhlcvBar(None, None, o, max(o, c) + rng.random(), min(o, c) - rng.random(), c,
                                10.0 + 90.0 * rng.random()))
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


def interleaved(fns, rounds=REPEAT):
    """Best time of each function over interleaved rounds: a burst of load elsewhere hits all alike."""
    best = [math.inf] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], best_of(fn, 1))
    return best


def bench_peers(ohlcv, src):
    rows = [
        ("sma", _lib.Incr_fn_sma_73aeaf, "pandas rolling.mean", lambda: pd.Series(src).rolling(LENGTH).mean().tolist()),
        ("ema", _lib.Incr_fn_ema_ebb8da, "pandas ewm.mean",
         lambda: pd.Series(src).ewm(span=LENGTH, adjust=False).mean().tolist()),
        ("wma", _lib.Incr_fn_wma_fb28a2, "numpy convolve", lambda: numpy_wma(np.array(src), LENGTH).tolist()),
        ("hma", _lib.Incr_fn_hma_937c41, "numpy convolve", lambda: numpy_hma(np.array(src), LENGTH).tolist()),
    ]
    print(f"collect over {N:,} bars, length {LENGTH}, against pandas/numpy (ms, best of {REPEAT})")
    for name, cls, peer_name, peer in rows:
        t, p = interleaved([tarvo_collect(cls, ohlcv, src, LENGTH), peer])
        print(f"  {name:<5}{t * 1e3:8.1f}   {peer_name:<20}{p * 1e3:8.1f}   tarvo/peer {t / p:5.2f}")


# Arguments beyond the sources that the defaults do not cover.
SPECIAL_ARGS = {
    "_31333_length": LENGTH,  # stdev has no default length
    "_31339_factor": 3.0,  # supertrend has no defaults
    "_31340_atr_period": 10,
}


class Columns:
    """The inputs every indicator takes from: the source series and the walk's columns as lists."""

    def __init__(self, walk, src):
        self.src = src
        self.open, self.high, self.low, self.close, self.volume = (
            walk.open, walk.high, walk.low, walk.close, walk.volume)
        self.condition = [c > o for o, c in zip(self.open, self.close)]

    def for_source(self, param):
        if param.endswith("_condition"):
            return self.condition
        return self.open if param.endswith("_source2") else self.src


def pairs(*lines):
    return list(zip(*(line.tolist() for line in lines)))


# TA-Lib's function for the same indicator, given the Columns (lists, converted inside the timing).
A = np.array
TALIB = {
    "sma": lambda c: talib.SMA(A(c.src), 14).tolist(),
    "ema": lambda c: talib.EMA(A(c.src), 14).tolist(),
    "wma": lambda c: talib.WMA(A(c.src), 14).tolist(),
    "lwma": lambda c: talib.WMA(A(c.src), 14).tolist(),
    "hma": lambda c: talib_hma(A(c.src), 14).tolist(),
    "dema": lambda c: talib.DEMA(A(c.src), 9).tolist(),
    "tema": lambda c: talib.TEMA(A(c.src), 9).tolist(),
    "highest": lambda c: talib.MAX(A(c.src), 14).tolist(),
    "lowest": lambda c: talib.MIN(A(c.src), 14).tolist(),
    "stdev": lambda c: talib.STDDEV(A(c.src), 14, 1.0).tolist(),
    "change": lambda c: talib.MOM(A(c.src), 1).tolist(),
    "roc": lambda c: talib.ROC(A(c.src), 14).tolist(),
    "momentum": lambda c: talib.MOM(A(c.src), 10).tolist(),
    "tr": lambda c: talib.TRANGE(A(c.high), A(c.low), A(c.close)).tolist(),
    "atr": lambda c: talib.ATR(A(c.high), A(c.low), A(c.close), 14).tolist(),
    "rsi": lambda c: talib.RSI(A(c.src), 14).tolist(),
    "cci": lambda c: talib.CCI(A(c.src), A(c.src), A(c.src), 14).tolist(),
    "williams_pct_r": lambda c: talib.WILLR(A(c.high), A(c.low), A(c.src), 14).tolist(),
    "ultimate_oscillator": lambda c: talib.ULTOSC(A(c.high), A(c.low), A(c.close), 7, 14, 28).tolist(),
    "balance_of_power": lambda c: talib.BOP(A(c.open), A(c.high), A(c.low), A(c.close)).tolist(),
    "stochastic_rsi": lambda c: pairs(*talib.STOCHRSI(A(c.src), 14, 14, 3, 0)),
    "accdist": lambda c: talib.AD(A(c.high), A(c.low), A(c.close), A(c.volume)).tolist(),
    "money_flow_index": lambda c: talib.MFI(A(c.high), A(c.low), A(c.close), A(c.volume), 14).tolist(),
    "bollinger_bands": lambda c: (lambda u, m, l: pairs(u, l))(*talib.BBANDS(A(c.src), 20, 2.0, 2.0, 0)),
    "aroon": lambda c: (lambda down, up: pairs(up, down))(*talib.AROON(A(c.high), A(c.low), 14)),
    "trix": lambda c: talib.TRIX(np.log(A(c.src)), 18).tolist(),
    "macd": lambda c: talib.MACD(A(c.src), 12, 26, 9)[0].tolist(),
    "price_oscillator": lambda c: talib.PPO(A(c.src), 12, 26, 1).tolist(),
    "absolute_price_oscillator": lambda c: talib.APO(A(c.src), 12, 26, 1).tolist(),
}


def short_name(cls_name):
    return cls_name[len("Incr_fn_"):-7]


def class_names():
    return [name for name in _lib.__all__ if name.startswith("Incr_fn_")]


def bound_args(cls, columns, per_bar):
    """Positional arguments of `collect` (per_bar False) or of one `next` call (per_bar True,
    sources left out: the loop passes them)."""
    args = []
    for param in list(inspect.signature(cls.next).parameters)[1:]:
        if param.endswith(("_src", "_source1", "_source2", "_condition")):
            if not per_bar:
                args.append(columns.for_source(param))
        elif param in SPECIAL_ARGS:
            args.append(SPECIAL_ARGS[param])
        else:
            args.append(None)
    while args and args[-1] is None:
        args.pop()
    return args


def takes_source(cls):
    return any(p.endswith(("_src", "_source1", "_condition")) for p in inspect.signature(cls.next).parameters)


def next_loop(cls, walk, xs):
    """A Python loop of `next` calls on the walk's first bar; the history grows as in a run."""
    ctx = tc.Ctx(walk)
    ctx.next()
    nxt = cls(ctx).next
    extra = bound_args(cls, None, per_bar=True)
    params = list(inspect.signature(cls.next).parameters)[1:]
    two = any(p.endswith("_source2") for p in params)
    if any(p.endswith("_condition") for p in params):
        xs = [x > 100.0 for x in xs]

    def with_source():
        for x in xs:
            nxt(x)

    def with_two_sources():
        for x in xs:
            nxt(x, x)

    def with_extra():
        for x in xs:
            nxt(x, *extra)

    def without_source():
        for _ in xs:
            nxt()

    def without_source_extra():
        for _ in xs:
            nxt(*extra)

    if takes_source(cls):
        return with_two_sources if two else (with_extra if extra else with_source)
    return without_source_extra if extra else without_source


def bench_table(walk, src, memory):
    columns = Columns(walk, src)
    loops = 100_000
    xs = [100.0 + (i % 10) for i in range(loops)]
    fabs = math.fabs

    def empty():
        for x in xs:
            pass

    def call_fabs():
        for x in xs:
            fabs(x)

    e, f = interleaved([empty, call_fabs], 5)
    print(f"\nnext: one call per iteration of a Python loop over {loops:,} values; the same loop costs "
          f"{e / loops * 1e9:.1f} ns empty and {f / loops * 1e9:.1f} ns with math.fabs(x)")
    print(f"\n{'indicator':<28}{'collect ns/bar':>15}{'TA-Lib ns/bar':>15}{'Tarvo/TA-Lib':>14}"
          f"{'next ns/call':>14}{'bytes/step':>12}")
    for cls_name in class_names():
        cls = getattr(_lib, cls_name)
        name = short_name(cls_name)
        tarvo = tarvo_collect(cls, walk, *bound_args(cls, columns, per_bar=False))
        ta = TALIB.get(name)
        if ta is None:
            (t,) = interleaved([tarvo])
            ta_text = ratio_text = ""
        else:
            t, a = interleaved([tarvo, lambda: ta(columns)])
            ta_text, ratio_text = f"{a / N * 1e9:.0f}", f"{t / a:.2f}"
        n = min(best_of(next_loop(cls, walk, xs), 1) for _ in range(3))
        print(f"{name:<28}{t / N * 1e9:>15.0f}{ta_text:>15}{ratio_text:>14}{n / loops * 1e9:>14.0f}"
              f"{memory.get(cls_name, float('nan')):>12.1f}")


def bench_memory():
    """Bytes per step each indicator holds after a collect over N bars, one line per class."""
    ohlcv = make_store(N)
    random.seed(1)
    src = [100.0 + random.gauss(0.0, 1.0) for _ in range(N)]
    columns = Columns(ohlcv, src)
    for cls_name in class_names():
        cls = getattr(_lib, cls_name)
        ind = cls(tc.Ctx(ohlcv))
        ind.collect(*bound_args(cls, columns, per_bar=False))
        gc.collect()
        with_ind = rss_bytes()
        del ind
        gc.collect()
        print(cls_name, (with_ind - rss_bytes()) / N)


def measure_memory():
    # A fixed mmap threshold makes every large buffer come from (and go back to) the system
    # directly, so what releasing an object gives back is what it held.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run([sys.executable, __file__, "--memory"], check=True, env=env, capture_output=True, text=True)
    return {name: float(v) for name, v in (line.split() for line in out.stdout.splitlines())}


def main():
    if "--memory" in sys.argv:
        bench_memory()
        return
    # In a fresh process first: the allocator of this one is shaped by the runs below.
    memory = measure_memory()
    random.seed(1)
    src = [100.0 + random.gauss(0.0, 1.0) for _ in range(N)]
    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__}, ta-lib {talib.__version__}\n")
    bench_peers(make_store(N), src)
    bench_table(walk_store(src), src, memory)


if __name__ == "__main__":
    main()
