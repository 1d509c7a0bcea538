"""Every tarvo.ta function over whole arrays, run by hand:

    PYTHONPATH=build/dev:python python3 bench/all_indicators.py [n] [--only name,name]

Over n float64 bars (default 1,000,000: a random walk with highs, lows, opens and volumes around
it), each of the 62 functions at its default lengths and with every length 200 (stdev, which has
no default, takes 20), ns per bar, best CPU time of interleaved rounds. Functions that TA-Lib also
computes are timed beside their TA-Lib counterpart on the same arrays, with the same lengths, in
the same round; the others beside the plain C++ loop of the same arithmetic in bench/plain/ (when
it has one), compiled here into a shared library. The ratio is ours / the peer's. For the window
extremes and the indicators built on them the last column is the time at length 200 over the
time at the default length.
"""
import argparse
import ctypes
import math
import os
import pathlib
import subprocess
import tempfile
import time
import types

import numpy as np
import talib

import tarvo_core as tc
from tarvo import ta
from timing import best_of


ROUNDS = 3
LONG = 200

# The TA-Lib call of the same computation (or the same work: CCI reads the typical price, STOCHRSI
# smooths differently), given the bars d and the resolved length arguments a.
PEERS = {
    "sma": lambda d, a: talib.SMA(d.close, a["length"]),
    "ema": lambda d, a: talib.EMA(d.close, a["length"]),
    "wma": lambda d, a: talib.WMA(d.close, a["length"]),
    "lwma": lambda d, a: talib.WMA(d.close, a["length"]),
    "dema": lambda d, a: talib.DEMA(d.close, a["length"]),
    "tema": lambda d, a: talib.TEMA(d.close, a["length"]),
    "highest": lambda d, a: talib.MAX(d.close, a["length"]),
    "lowest": lambda d, a: talib.MIN(d.close, a["length"]),
    "highestbars": lambda d, a: talib.MAXINDEX(d.close, a["length"]),
    "lowestbars": lambda d, a: talib.MININDEX(d.close, a["length"]),
    "stdev": lambda d, a: talib.STDDEV(d.close, a["length"], 1.0),
    "change": lambda d, a: talib.MOM(d.close, 1),
    "roc": lambda d, a: talib.ROC(d.close, a["length"]),
    "momentum": lambda d, a: talib.MOM(d.close, a["length"]),
    "tr": lambda d, a: talib.TRANGE(d.high, d.low, d.close),
    "atr": lambda d, a: talib.ATR(d.high, d.low, d.close, a["length"]),
    "rsi": lambda d, a: talib.RSI(d.close, a["length"]),
    "cci": lambda d, a: talib.CCI(d.high, d.low, d.close, a["length"]),
    "williams_pct_r": lambda d, a: talib.WILLR(d.high, d.low, d.close, a["length"]),
    "aroon": lambda d, a: talib.AROON(d.high, d.low, a["length"]),
    "bollinger_bands": lambda d, a: talib.BBANDS(d.close, a["length"], a["mult"], a["mult"]),
    "ultimate_oscillator": lambda d, a: talib.ULTOSC(d.high, d.low, d.close, a["fast_length"], a["medium_length"],
                                                     a["slow_length"]),
    "balance_of_power": lambda d, a: talib.BOP(d.open, d.high, d.low, d.close),
    "accdist": lambda d, a: talib.AD(d.high, d.low, d.close, d.volume),
    "money_flow_index": lambda d, a: talib.MFI(d.high, d.low, d.close, d.volume, a["length"]),
    "macd": lambda d, a: talib.MACD(d.close, a["short_length"], a["long_length"], 9),
    # Exponential averages, as ours (TA-Lib's default is the simple one).
    "price_oscillator": lambda d, a: talib.PPO(d.close, a["short_length"], a["long_length"], matype=1),
    "absolute_price_oscillator": lambda d, a: talib.APO(d.close, a["fast_length"], a["slow_length"], matype=1),
    "trix": lambda d, a: talib.TRIX(d.close, a["length"]),
    "stochastic_rsi": lambda d, a: talib.STOCHRSI(d.close, a["rsi_length"], a["stoch_length"], a["d"]),
}

# Window extremes and what is built on them: their cost must not grow with the length.
EXTREMES = {"highest", "lowest", "highestbars", "lowestbars", "williams_pct_r", "aroon", "donchian_channel",
            "chande_kroll_stop", "stochastic_rsi", "choppiness_index"}


PLAIN = pathlib.Path(__file__).resolve().parent / "plain"


class PlainIn(ctypes.Structure):
    """plain::In of bench/plain/plain.hpp."""
    _fields_ = [("n", ctypes.c_size_t)] + [(k, ctypes.POINTER(ctypes.c_double))
                                           for k in ("open", "high", "low", "close", "volume")] + [
        ("sources", ctypes.POINTER(ctypes.POINTER(ctypes.c_double))), ("params", ctypes.POINTER(ctypes.c_double))]


def plain_library():
    """bench/plain/*.cpp as one shared library, rebuilt when a file is newer than it; the project's
    own flags (-O2, no FMA contraction)."""
    files = sorted(PLAIN.glob("*.cpp"))
    lib = pathlib.Path(tempfile.gettempdir()) / f"tarvo-plain-loops-{os.getpid()}.so"
    newest = max(f.stat().st_mtime for f in [*files, PLAIN / "plain.hpp"])
    if not lib.exists() or lib.stat().st_mtime < newest:
        subprocess.run(["g++", "-O2", "-ffp-contract=off", "-std=c++20", "-shared", "-fPIC", "-o", str(lib),
                        *map(str, files)], check=True)
    return ctypes.CDLL(str(lib))


def _pointer(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def plain_call(fn, d, data, sources, params, outputs):
    """A call of plain loop `fn` on the same inputs as ours; it allocates its outputs, as a run does."""
    srcs = [np.ascontiguousarray(s, dtype=np.float64) for s in sources]
    values = [float(params.get(name, math.nan)) for name, kind, _ in d["args"] if kind not in ("source", "condition")]
    keep = (srcs, np.array(values or [0.0]))
    source_ptrs = (ctypes.POINTER(ctypes.c_double) * max(1, len(srcs)))(*map(_pointer, srcs))
    arg = PlainIn(len(data.close), *(_pointer(getattr(data, k)) for k in ("open", "high", "low", "close", "volume")),
                  source_ptrs, _pointer(keep[1]))

    def run():
        outs = [np.empty(len(data.close)) for _ in range(outputs)]
        fn(ctypes.byref(arg), (ctypes.POINTER(ctypes.c_double) * outputs)(*map(_pointer, outs)))
        return keep, outs

    return run


def same_results(ours, plain_outs):
    ours = ours if isinstance(ours, tuple) else (ours,)
    return all(np.allclose(np.asarray(a, dtype=np.float64), b, rtol=1e-9, atol=1e-12, equal_nan=True)
               for a, b in zip(ours, plain_outs))


def bars(n):
    rng = np.random.default_rng(26)
    close = 1000.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    open_ = np.roll(close, 1) + rng.normal(0.0, 0.2, n)
    high = np.maximum(open_, close) + rng.uniform(0.0, 1.0, n)
    low = np.minimum(open_, close) - rng.uniform(0.0, 1.0, n)
    volume = rng.uniform(100.0, 1000.0, n)
    return types.SimpleNamespace(open=open_, high=high, low=low, close=close, volume=volume)


def functions():
    out = {}
    for name in ta.__all__:
        cls = getattr(ta, name)
        if isinstance(cls, type) and hasattr(cls, "_def"):
            out[cls._def["function"]] = cls._def
    return out


def call_of(d, data, store, length):
    """Our call and the resolved parameters, every length at `length` (None: its default)."""
    fn = getattr(ta, d["function"])
    sources, params = [], {}
    for name, kind, default in d["args"]:
        if kind == "source":
            sources.append(data.open if name == "source2" else data.close)
        elif kind == "condition":
            sources.append(data.close > data.open)
        elif kind == "length":
            params[name] = length or default or 20
        elif name == "factor":
            params[name] = 3.0
        elif default is not None:
            params[name] = default
    kwargs = dict(params, bars=store) if d["reads"] else params
    return (lambda: fn(*sources, **kwargs)), params, sources


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("n", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    n = args.n
    data = bars(n)
    store = tc.Ohlcv.from_pandas(data)
    defs = functions()
    names = sorted(defs) if not args.only else args.only.split(",")
    plain = plain_library()
    print(f"tarvo.ta over {n:,} float64 bars, ns per bar, best of {ROUNDS} interleaved rounds; the peer is "
          f"TA-Lib or a plain C++ loop")
    print(f"{'function':<28}{'peer':>7}{'ours':>8}{'peer':>8}{'ratio':>7}{'ours@200':>10}{'peer@200':>10}{'ratio':>7}"
          f"{'200/def':>9}  floor: plain loop of our arithmetic, ns and ours / it")
    for name in names:
        d = defs[name]
        runs, kind = [], "-"
        floor_kind = ""
        for length in (None, LONG):
            ours, params, sources = call_of(d, data, store, length)
            peer = PEERS.get(name)
            theirs = (lambda p=params, f=peer: f(data, p)) if peer else None
            loop = None
            if hasattr(plain, f"plain_{name}"):
                result = ours()
                outputs = len(result) if isinstance(result, tuple) else 1
                loop = plain_call(getattr(plain, f"plain_{name}"), d, data, sources, params, outputs)
                # A loop that does other arithmetic than ours says nothing by its time.
                loop_kind = "plain" if same_results(result, loop()[1]) else "plain≠"
            if peer:
                kind = "TA-Lib"
                floor_kind = loop_kind if loop else ""  # the loop is then the floor of our arithmetic
            elif loop:
                theirs, kind, loop = loop, loop_kind, None
            runs.append((ours, theirs, loop))
        best = [[math.inf, math.inf, math.inf] for _ in runs]
        for _ in range(ROUNDS):
            for k, run in enumerate(runs):
                for j, fn in enumerate(run):
                    if fn:
                        best[k][j] = min(best[k][j], best_of(fn, 1, time.process_time))
        ns = [[t / n * 1e9 for t in row] for row in best]

        def fmt(x, width):
            return f"{x:{width}.2f}" if math.isfinite(x) else " " * (width - 1) + "-"

        def ratio(ours, theirs):
            return ours / theirs if math.isfinite(theirs) else math.inf

        row = f"{name:<28}{kind:>7}{fmt(ns[0][0], 8)}{fmt(ns[0][1], 8)}{fmt(ratio(ns[0][0], ns[0][1]), 7)}"
        row += f"{fmt(ns[1][0], 10)}{fmt(ns[1][1], 10)}{fmt(ratio(ns[1][0], ns[1][1]), 7)}"
        row += fmt(ns[1][0] / ns[0][0], 9) if name in EXTREMES else " " * 9
        if floor_kind:  # ours against the plain loop of our own arithmetic, at both lengths
            row += f"  {floor_kind} {fmt(ns[0][2], 6)} {fmt(ratio(ns[0][0], ns[0][2]), 5)}"
            row += f" @200 {fmt(ns[1][2], 6)} {fmt(ratio(ns[1][0], ns[1][2]), 5)}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
