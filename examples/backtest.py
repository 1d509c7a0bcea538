"""A moving-average crossover backtest on four-hour bars, with its figures, report and Pine Script export.

With the plot extra installed (pip install '.[plot]') it also writes the interactive chart of the
backtest to backtest.html (or the file --html names) and prints its path.

    python examples/backtest.py                     # 20,000 one-hour bars of a reproducible random walk
    python examples/backtest.py bars.csv            # your own one-hour bars
    python examples/backtest.py bars.csv --tick 0.01   # ... with fills rounded to a price step

The CSV needs open, high, low and close columns (any case; volume is optional) and the bar times in
a column named open_time, time or date, or else in its first column: date-time text (read as UTC
when it has no zone) or epoch seconds or milliseconds. The instrument is generic: prices are kept as they are (EURUSD keeps its fifth decimal)
unless --tick gives a price step. The one-hour bars are resampled to four-hour bars first.
"""

import argparse
import sys

import numpy as np
import pandas as pd

import tarvo
import tarvo_core as tc
from tarvo import ta

FAST, SLOW = 20, 50


def random_walk(n=20_000, seed=7):
    rng = np.random.default_rng(seed)
    close = 2_000.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    open_ = np.concatenate([[2_000.0], close[:-1]])
    high = np.maximum(open_, close) * (1 + np.abs(rng.normal(0.0, 0.003, n)))
    low = np.minimum(open_, close) * (1 - np.abs(rng.normal(0.0, 0.003, n)))
    index = pd.date_range("2023-01-01", periods=n, freq="h", tz="UTC")
    return pd.DataFrame({"Open": open_, "High": high, "Low": low, "Close": close,
                         "Volume": rng.uniform(1, 100, n)}, index=index).round(2)


def load_csv(path):
    df = pd.read_csv(path)
    names = {str(c).lower(): c for c in df.columns}
    column = next((names[n] for n in ("open_time", "time", "date") if n in names), df.columns[0])
    times = df.pop(column)
    if pd.api.types.is_numeric_dtype(times):  # epoch seconds, or milliseconds
        times = pd.to_datetime(times, unit="ms" if times.abs().max() > 1e11 else "s", utc=True)
    return df.set_index(pd.DatetimeIndex(pd.to_datetime(times)))


def crossover_signals(fast, slow):
    """Long when the fast average crosses above the slow one, Short when it crosses below."""
    above = fast > slow
    crossed = np.zeros(len(fast), dtype=bool)
    crossed[1:] = above[1:] != above[:-1]
    known = ~(np.isnan(fast) | np.isnan(slow))
    known[1:] &= known[:-1]
    return [(tc.Signal.Long() if up else tc.Signal.Short()) if c and k else None
            for c, k, up in zip(crossed, known, above)]


def plain(x):
    """A number as it is, without padding decimals: 1.08345, 43251.5, -12.75."""
    return f"{x:.10g}"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("csv", nargs="?", help="one-hour bars (default: a random walk)")
    parser.add_argument("--tick", type=float, help="price step that fills are rounded to (default: none)")
    parser.add_argument("--html", default="backtest.html", help="where the chart goes (default: backtest.html)")
    args = parser.parse_args(argv[1:])

    frame = load_csv(args.csv) if args.csv else random_walk()
    hourly = tarvo.from_frame(frame, timeframe="1h", naive_utc=True)
    print(f"{len(hourly)} bars of {hourly.timeframe} from {hourly[0].open_time} to {hourly[-1].open_time}")
    ohlcv = hourly.resample(tc.Timeframe.Hours(4), True)
    print(f"resampled to {len(ohlcv)} bars of {ohlcv.timeframe}")

    sym = tc.Sym()  # generic: rounds nothing
    if args.tick:
        sym.min_tick = args.tick
    close = np.asarray(ohlcv.close)
    fast, slow = ta.sma(close, length=FAST), ta.sma(close, length=SLOW)

    bt = tc.Backtest(tc.Ctx(ohlcv, sym), initial_capital=100_000.0)
    bt.signal_list(crossover_signals(fast, slow))

    print(f"\nsma({FAST}) / sma({SLOW}) crossover, always in the market, full equity per position")
    trades = tarvo.trades_frame(bt)
    print(f"\nlast trades (of {len(trades)}, {len(bt.closed_trades)} closed):")
    print(f"{'direction':>9}  {'entry time':<25} {'entry':>12}  {'exit time':<25} {'exit':>12} {'size':>14} {'pnl':>14}")
    for t in trades.tail(10).itertuples():
        still_open = pd.isna(t.exit_time)
        exit_time, exit_price = ("open", "-") if still_open else (str(t.exit_time), plain(t.exit_price))
        print(f"{t.direction:>9}  {str(t.entry_time):<25} {plain(t.entry_price):>12}  {exit_time:<25} "
              f"{exit_price:>12} {plain(t.size):>14} {plain(t.pnl):>14}")

    print("\nfigures:")
    print(tarvo.stats(bt).to_string())

    # display writes to the process's standard output directly: flush what print has buffered first.
    print()
    sys.stdout.flush()
    bt.display()

    lines = bt.to_pine().split("\n")
    print("\nPine Script export, first lines:\n")
    print("\n".join(lines[:12]))
    print(lines[12][:100] + " ...")

    try:
        chart = tarvo.plot(bt, indicators={f"sma {FAST}": fast, f"sma {SLOW}": slow}, title="SMA crossover")
    except ImportError:  # the plot extra is not installed
        return
    print(f"\nchart: {chart.save(args.html).resolve()}")


if __name__ == "__main__":
    main(sys.argv)
