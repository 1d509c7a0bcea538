"""How close to the machine: this build against an older one and against plain C++, run by hand.

    PYTHONPATH=build/dev:python python3 bench/machine.py [--before DIR] [--quick]
    PYTHONPATH=build/dev:python python3 bench/machine.py --arrays   # array runs against TA-Lib only

DIR is a source tree of the older commit with a build in DIR/build, for example:

    git worktree add /tmp/before 1c4c893
    cmake -S /tmp/before -B /tmp/before/build -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/before/build -j2

Every figure comes from probe subprocesses that import one build or the other, interleaved and
repeated (best of each), so both builds are measured in the same run on the same noisy machine.
The plain C++ loops (bench/plain_loops.cpp) are compiled and run here as well. Printed: per-bar
times and the ratios that bench/README.md records.
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import types

from timing import best_of, loop_times

HERE = os.path.dirname(os.path.abspath(__file__))
LENGTH = 14


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def store_of(n, tc, np):
    """n bars with open and close prices (the columns the runs below read)."""
    rng = np.random.default_rng(5)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.002, n)))
    return tc.Ohlcv.from_pandas(types.SimpleNamespace(open=np.roll(close, 1), close=close)), close


# --- probes: each runs in its own process and prints one JSON object --------------------------


def probe_lists(n):
    """Per-bar costs of whole runs: collect with lists, signal_list."""
    import numpy as np

    import tarvo_core as tc
    from tarvo import _lib

    out = {}
    random.seed(1)
    src = [100.0 + random.gauss(0.0, 1.0) for _ in range(n)]
    store, _ = store_of(n, tc, np)
    long_, short = tc.Signal.Long(), tc.Signal.Short()
    for name, cls in (("sma", _lib.Incr_fn_sma_73aeaf), ("ema", _lib.Incr_fn_ema_ebb8da)):
        out[f"collect_list_{name}"] = best_of(lambda: cls(tc.Ctx(store)).collect(src, LENGTH), 3) / n * 1e9

    def flip_run(bars):
        big = store if bars == n else store_of(bars, tc, np)[0]
        signals = [(long_ if (i // 50) % 2 == 0 else short) if i % 50 == 0 else None for i in range(bars)]
        run = lambda: tc.Backtest(tc.Ctx(big, tc.Sym.SOL_USD()), initial_capital=1e6).signal_list(signals)  # noqa: E731
        return best_of(run, 3) / bars * 1e9

    for bars in (n, 10 * n):
        out[f"signal_list_{bars}"] = flip_run(bars)
    return out


def probe_calls(n):
    """Per-call costs from Python: next against math.fabs, and the README's strategy loop."""
    import numpy as np

    import tarvo_core as tc
    from tarvo import _lib

    out = {}
    random.seed(1)
    xs = [100.0 + random.gauss(0.0, 1.0) for _ in range(200_000)]
    store, _ = store_of(10, tc, np)
    ctx = tc.Ctx(store)
    ctx.next()
    nxt = _lib.Incr_fn_sma_73aeaf(ctx).next
    fabs_time, next_time = loop_times([math.fabs, nxt], xs)
    out["next_over_fabs"] = next_time / fabs_time

    # The README's strategy loop: a 20-bar SMA crossover driven bar by bar from Python.
    loop_bars = min(n, 100_000)
    loop_store, loop_close = store_of(loop_bars, tc, np)
    closes = loop_close.tolist()
    long_, short = tc.Signal.Long(), tc.Signal.Short()

    def loop():
        ctx = tc.Ctx(loop_store, tc.Sym.SOL_USD())
        bt = tc.Backtest(ctx, initial_capital=1e6)
        step = _lib.Incr_fn_sma_73aeaf(ctx).next
        for i in bt:
            c = closes[i]
            v = step(c, 20)
            if v == v:
                bt.signal(long_ if c > v else short)
            bt.on_bar_close()

    out["loop"] = best_of(loop, 5) / loop_bars * 1e9
    return out


def probe_memory(n):
    """Resident bytes per bar of a store built from arrays, and the peak while building it."""
    import numpy as np

    import tarvo_core as tc

    rng = np.random.default_rng(2)
    cols = {c: rng.normal(100.0, 1.0, n) for c in ("open", "high", "low", "close", "volume")}
    times = np.arange(n, dtype="int64") * 60_000_000
    frame = types.SimpleNamespace(open_time=None, close_time=None, **cols)
    import pandas as pd

    frame.open_time = pd.Series(pd.to_datetime(times, unit="us", utc=True))
    frame.close_time = pd.Series(pd.to_datetime(times + 60_000_000, unit="us", utc=True))
    before = rss()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak resident size from here
    store = tc.Ohlcv.from_pandas(frame)
    after = rss()
    with open("/proc/self/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    assert len(store) == n
    return {"bytes_per_bar": (after - before) / n, "peak_per_bar": (peak - before) / n}


def probe_arrays(n):
    """This build only: array runs against TA-Lib, the typed frame export, a column read out."""
    import numpy as np
    import pandas as pd
    import talib

    import tarvo
    import tarvo_core as tc
    from tarvo import _arrays, _lib

    out = {}
    arr = np.random.default_rng(1).normal(100.0, 1.0, n)
    store, _ = store_of(n, tc, np)
    runs = [("sma", _lib.Incr_fn_sma_73aeaf, talib.SMA), ("ema", _lib.Incr_fn_ema_ebb8da, talib.EMA)]
    if hasattr(_lib, "Incr_fn_rsi_9cbda3"):
        runs.append(("rsi", _lib.Incr_fn_rsi_9cbda3, talib.RSI))
    for name, cls, ta in runs:
        ours, peer = math.inf, math.inf
        for _ in range(5):  # interleaved, so both see the same moments of a noisy machine
            ours = min(ours, best_of(lambda: np.asarray(_arrays.collect_array(cls(tc.Ctx(store)), arr, LENGTH)), 5))
            peer = min(peer, best_of(lambda: ta(arr, LENGTH), 5))
        out[f"array_{name}"] = ours / n * 1e9
        out[f"talib_{name}"] = peer / n * 1e9

    frame_store = tc.Ohlcv.from_pandas(frame_of(n, np, pd))
    typed = {c: np.asarray(_arrays.ohlcv_column(frame_store, c)) for c in ("open", "high", "low", "close", "volume")}
    for c in ("open_time", "close_time"):
        typed[c] = pd.Series(np.asarray(_arrays.ohlcv_column(frame_store, c)).view("datetime64[us]")).dt.tz_localize("UTC")
    out["to_frame"] = best_of(lambda: tarvo.to_frame(frame_store), 5) / n * 1e9
    out["dataframe_typed"] = best_of(lambda: pd.DataFrame(typed), 5) / n * 1e9
    out["column_ms"] = best_of(lambda: np.asarray(_arrays.ohlcv_column(frame_store, "close")), 7) * 1e3
    return out


def frame_of(n, np, pd):
    rng = np.random.default_rng(7)
    opens = pd.date_range("2020-01-01", periods=n, freq="min", tz="UTC")
    close = 100.0 + np.cumsum(rng.normal(0.0, 0.05, n))
    return pd.DataFrame({"open_time": opens, "close_time": opens + pd.Timedelta(minutes=1), "open": close,
                         "high": close + 0.1, "low": close - 0.1, "close": close, "volume": rng.random(n)})


PROBES = {"lists": probe_lists, "calls": probe_calls, "memory": probe_memory, "arrays": probe_arrays}


# --- driver --------------------------------------------------------------------------------------


def run_probe(name, n, path):
    env = dict(os.environ, PYTHONPATH=path, OPENBLAS_NUM_THREADS="1")
    cmd = [sys.executable, __file__, "--probe", name, "--bars", str(n)]
    result = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def merge_best(runs, keep=min):
    return {k: keep(r[k] for r in runs) for k in runs[0]}


def plain_loops(n):
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "plain_loops")
        subprocess.run(["g++", "-O2", "-ffp-contract=off", "-std=c++20", os.path.join(HERE, "plain_loops.cpp"), "-o", exe],
                       check=True)
        best = {}
        for _ in range(3):
            for line in subprocess.run([exe, str(n)], check=True, capture_output=True, text=True).stdout.splitlines():
                name, ns = line.split()
                best[name] = min(best.get(name, math.inf), float(ns))
        return best


def print_array_runs(arrays, plain, n):
    print(f"\n{'array run, ' + format(n, ',') + ' float64 (ns per bar)':<40}{'collect_array':>14}{'TA-Lib':>9}"
          f"{'plain C++':>11}{'/ TA-Lib':>10}{'/ C++':>8}")
    for name in ("sma", "ema", "rsi"):
        if f"array_{name}" in arrays:
            ours, ta, c = arrays[f"array_{name}"], arrays[f"talib_{name}"], plain[name]
            print(f"{name:<40}{ours:>14.2f}{ta:>9.2f}{c:>11.2f}{ours / ta:>10.2f}{ours / c:>8.2f}")
    if "ema_recursion_fused" in plain:
        two, fused = plain["ema_recursion"], plain["ema_recursion_fused"]
        print(f"\nema recursion alone, plain C++: multiply then add {two:.2f} ns, one fused multiply-add {fused:.2f} ns"
              f" ({two / fused:.2f}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", default="/tmp/today", help="older source tree with its build in DIR/build")
    ap.add_argument("--bars", type=int, default=1_000_000)
    ap.add_argument("--quick", action="store_true", help="a tenth of the bars")
    ap.add_argument("--arrays", action="store_true", help="only the array runs against TA-Lib and plain C++")
    ap.add_argument("--probe")
    a = ap.parse_args()
    if a.probe:
        print(json.dumps(PROBES[a.probe](a.bars)))
        return
    n = a.bars // 10 if a.quick else a.bars
    now_path = os.environ.get("PYTHONPATH", "")
    if a.arrays:
        print_array_runs(merge_best([run_probe("arrays", n, now_path) for _ in range(3)]), plain_loops(n), n)
        return
    before_path = f"{a.before}/build:{a.before}/python"
    now, before = {}, {}
    for probe, rounds in (("lists", 2), ("calls", 6)):  # interleaved rounds, best of each
        runs_now, runs_before = [], []
        for _ in range(rounds):
            runs_now.append(run_probe(probe, n, now_path))
            runs_before.append(run_probe(probe, n, before_path))
        now.update(merge_best(runs_now))
        before.update(merge_best(runs_before))
    mem_now = merge_best([run_probe("memory", n, now_path) for _ in range(2)])
    mem_before = merge_best([run_probe("memory", n, before_path) for _ in range(2)])
    arrays = merge_best([run_probe("arrays", n, now_path) for _ in range(2)])
    plain = plain_loops(n)

    print(f"{n:,} bars; ns per bar unless marked; 'before' is the build in {a.before}\n")
    print(f"{'measure':<44}{'now':>10}{'before':>10}{'now/before':>12}")
    rows = [("collect sma, list in, list out", "collect_list_sma"), ("collect ema, list in, list out", "collect_list_ema"),
            ("Python strategy loop, per bar", "loop"), (f"signal_list, {n:,} bars", f"signal_list_{n}"),
            (f"signal_list, {10 * n:,} bars", f"signal_list_{10 * n}"), ("sma.next / math.fabs (ratio)", "next_over_fabs")]
    for label, key in rows:
        print(f"{label:<44}{now[key]:>10.2f}{before[key]:>10.2f}{now[key] / before[key]:>12.2f}")
    for label, key in (("store bytes per bar, resident", "bytes_per_bar"), ("store bytes per bar, peak while building", "peak_per_bar")):
        print(f"{label:<44}{mem_now[key]:>10.1f}{mem_before[key]:>10.1f}{mem_now[key] / mem_before[key]:>12.2f}")
    print(f"\nsignal_list per bar at {10 * n:,} / at {n:,}: {now[f'signal_list_{10 * n}'] / now[f'signal_list_{n}']:.2f}"
          f" (before: {before[f'signal_list_{10 * n}'] / before[f'signal_list_{n}']:.2f})")
    print_array_runs(arrays, plain, n)
    print(f"\ntarvo.to_frame {arrays['to_frame']:.1f} ns/bar, pd.DataFrame of typed arrays {arrays['dataframe_typed']:.1f}"
          f" ns/bar: {arrays['to_frame'] / arrays['dataframe_typed']:.2f}x")
    print(f"one price column read out as an array: {arrays['column_ms']:.2f} ms")


if __name__ == "__main__":
    main()
