"""Market data: from_pandas, to_pandas and resample of 1,000,000 one-minute bars, against pandas.

Run by hand:  PYTHONPATH=build/dev:python python3 bench/data.py [rows]
Each line prints the best of a few runs for both sides and their ratio (ours / peer), measured
side by side in one run because the machines are shared and noisy.
"""
import sys

import numpy as np
import pandas as pd

import tarvo_core as tc
from timing import best_of

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}
COLUMNS = ["open_time", "close_time", "open", "high", "low", "close", "volume"]


def line(name, ours, peer, peer_name):
    print(f"{name:<34} {ours * 1e3:9.1f} ms   {peer_name:<44} {peer * 1e3:9.1f} ms   ratio {ours / peer:5.2f}")


def frame(rows):
    rng = np.random.default_rng(7)
    opens = pd.date_range("2020-01-01", periods=rows, freq="min", tz="UTC")
    close = 100.0 + np.cumsum(rng.normal(0.0, 0.05, rows))
    spread = rng.random(rows) * 0.1
    return pd.DataFrame({
        "open_time": opens, "close_time": opens + pd.Timedelta(minutes=1),
        "open": close - spread / 2, "high": close + spread, "low": close - spread, "close": close,
        "volume": rng.random(rows) * 10.0,
    })


def main():
    df = frame(ROWS)
    store = tc.Ohlcv.from_pandas(df)
    print(f"{ROWS:,} one-minute bars, pandas {pd.__version__}, numpy {np.__version__}")

    # from_pandas: the reference is pandas' own extraction of the seven columns plus building a
    # store of the same size (a copy of one), i.e. the work no implementation can avoid.
    ours = best_of(lambda: tc.Ohlcv.from_pandas(df), 5)
    typed = best_of(lambda: [df[c].to_numpy(dtype="datetime64[us]" if c.endswith("time") else None) for c in COLUMNS], 5)
    build = best_of(lambda: store.head(ROWS), 5)
    line("Ohlcv.from_pandas", ours, typed + build, "typed to_numpy() of 7 columns + store build")

    # to_pandas builds lists of datetimes and floats and lets pandas infer the columns.
    ours = best_of(lambda: store.to_pandas(), 1)
    cols = {c: df[c].to_numpy() for c in COLUMNS[2:]}
    cols.update({c: df[c].array for c in COLUMNS[:2]})
    peer = best_of(lambda: pd.DataFrame(cols), 3)
    line("Ohlcv.to_pandas", ours, peer, "pd.DataFrame(dict of typed arrays)")
    lists = {c: getattr(store, c) for c in COLUMNS}
    peer = best_of(lambda: pd.DataFrame(lists), 1)
    line("Ohlcv.to_pandas", ours, peer, "pd.DataFrame(the same dict of lists)")

    indexed = df.set_index("open_time")
    hourly = tc.Timeframe.Hours(1)
    peer = best_of(lambda: indexed.resample("1h").agg(AGG), 5)
    ours = best_of(lambda: store.resample(hourly, True), 5)
    line("resample 1h, calendar (align_utc)", ours, peer, "df.resample('1h').agg(...)")
    ours = best_of(lambda: store.resample(hourly, False), 5)
    line("resample 1h, fixed window", ours, peer, "df.resample('1h').agg(...)")
    ours = best_of(lambda: store.resample(tc.Timeframe.Ticks(60), False), 5)
    line("resample 60 ticks", ours, peer, "df.resample('1h').agg(...)")

    # The two sides must agree before their times mean anything.
    got = store.resample(hourly, True)
    want = indexed.resample("1h").agg(AGG).dropna()
    assert len(got) == len(want) and np.allclose(got.volume, want.volume) and got.close == want.close.tolist()


if __name__ == "__main__":
    main()
