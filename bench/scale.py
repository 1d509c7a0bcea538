"""Memory of a store grown by pushes, and signal_list's cost per bar at 1 M and 10 M bars (run by
hand; each part runs in a fresh process so that one cannot warm the other's memory).

    python3 bench/scale.py

1. push: a store grown to 2,000,000 bars by `push_many` in chunks of 20,000, against one built in
   one go from a frame; resident bytes per bar (from /proc/self/statm) of each.
2. signal_list: a run over n bars with no signal (every item None), best of 5, at n = 1 M and
   10 M; the ratio of the per-bar times shows what the larger run pays for its memory.
"""

import subprocess
import sys
import textwrap

PUSH = """
import numpy as np, pandas as pd, tarvo_core as tc
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
n, chunk = 2_000_000, 20_000
t = pd.date_range("2020-01-01", periods=chunk, freq="min", tz="UTC")
x = np.linspace(1.0, 2.0, chunk)
frame = pd.DataFrame({"open_time": t, "close_time": t, "open": x, "high": x, "low": x, "close": x, "volume": x})
piece = tc.Ohlcv.from_pandas(frame)
bars = [piece[i] for i in range(chunk)]
MODE
print(f"{(rss() - before) / n:.1f}")
"""

GROWN = """
before = rss()
store = tc.Ohlcv()
for _ in range(n // chunk):
    store.push_many(bars)
"""

BUILT = """
big = pd.concat([frame] * (n // chunk), ignore_index=True)
before = rss()
store = tc.Ohlcv.from_pandas(big)
"""

SIGNALS = """
import time, numpy as np, tarvo_core as tc
n = size = __N__
x = np.linspace(1.0, 2.0, n)
import pandas as pd
t = pd.date_range("2020-01-01", periods=n, freq="min", tz="UTC")
store = tc.Ohlcv.from_pandas(pd.DataFrame({"open_time": t, "close_time": t, "open": x, "high": x, "low": x,
                                           "close": x, "volume": x}))
signals = [None] * size
best = float("inf")
for _ in range(5):
    bt = tc.Backtest(tc.Ctx(store, tc.Sym()))
    t0 = time.perf_counter()
    bt.signal_list(signals)
    best = min(best, time.perf_counter() - t0)
    del bt
print(f"{best / n * 1e9:.2f}")
"""


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main():
    grown = run(PUSH.replace("MODE", GROWN))
    built = run(PUSH.replace("MODE", BUILT))
    print(f"resident bytes per bar, 2 M bars: grown by push_many {grown:.1f}, built from a frame {built:.1f}")
    small = run(SIGNALS.replace("__N__", "1_000_000"))
    large = run(SIGNALS.replace("__N__", "10_000_000"))
    print(f"signal_list ns per bar: 1 M bars {small:.2f}, 10 M bars {large:.2f}, ratio {large / small:.2f}")


if __name__ == "__main__":
    main()
