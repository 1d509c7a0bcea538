"""A moving-average crossover backtest on four-hour bars, with its report and Pine Script export.

    python examples/backtest.py            # 20,000 one-hour bars of a reproducible random walk
    python examples/backtest.py bars.csv   # your own one-hour bars: open_time, open, high, low, close, volume

open_time may be ISO-8601 text (naive means UTC) or epoch seconds/milliseconds. The one-hour bars
are resampled to four-hour bars before the backtest runs.
"""

import csv
import datetime as dt
import math
import random
import sys

import tarvo_core as tc
from tarvo import _lib

UTC = dt.timezone.utc
FAST, SLOW = 20, 50


def parse_time(text):
    text = text.strip()
    try:
        value = float(text)
    except ValueError:
        t = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
        return t.replace(tzinfo=UTC) if t.tzinfo is None else t.astimezone(UTC)
    seconds = value / 1000.0 if value > 1e11 else value
    return dt.datetime.fromtimestamp(seconds, UTC)


def with_close_times(rows):
    """Bars whose close time is the next bar's open (the last one gets the usual spacing)."""
    opens = [r[0] for r in rows]
    gaps = sorted(b - a for a, b in zip(opens, opens[1:])) or [dt.timedelta(hours=1)]
    step = gaps[len(gaps) // 2]
    bars = []
    for i, (t, o, h, l, c, v) in enumerate(rows):
        close_time = opens[i + 1] if i + 1 < len(opens) else t + step
        bars.append(tc.OhlcvBar(t, close_time, o, h, l, c, v))
    return bars, step


def load_csv(path):
    with open(path, newline="") as f:
        rows = [(parse_time(r["open_time"]), float(r["open"]), float(r["high"]), float(r["low"]),
                 float(r["close"]), float(r["volume"])) for r in csv.DictReader(f)]
    return with_close_times(rows)


def random_walk(n=20_000, seed=7):
    rng = random.Random(seed)
    t = dt.datetime(2023, 1, 1, tzinfo=UTC)
    price, rows = 2_000.0, []
    for _ in range(n):
        o = price
        c = max(1.0, o * math.exp(rng.gauss(0.0, 0.01)))
        h = max(o, c) * (1 + abs(rng.gauss(0.0, 0.003)))
        l = min(o, c) * (1 - abs(rng.gauss(0.0, 0.003)))
        rows.append((t, round(o, 2), round(h, 2), round(l, 2), round(c, 2), round(rng.uniform(1, 100), 4)))
        t += dt.timedelta(hours=1)
        price = c
    return with_close_times(rows)


def crossover_signals(fast, slow):
    """Long when the fast average crosses above the slow one, Short when it crosses below."""
    signals = [None] * len(fast)
    for i in range(1, len(fast)):
        if any(math.isnan(x) for x in (fast[i - 1], slow[i - 1], fast[i], slow[i])):
            continue
        if fast[i - 1] <= slow[i - 1] and fast[i] > slow[i]:
            signals[i] = tc.Signal.Long()
        elif fast[i - 1] >= slow[i - 1] and fast[i] < slow[i]:
            signals[i] = tc.Signal.Short()
    return signals


def main(argv):
    bars, step = load_csv(argv[1]) if len(argv) > 1 else random_walk()
    ohlcv = tc.Ohlcv.from_bars(bars)
    ohlcv.timeframe = tc.Timeframe.from_duration(step)
    print(f"{len(ohlcv)} bars of {ohlcv.timeframe} from {ohlcv[0].open_time} to {ohlcv[-1].open_time}")
    ohlcv = ohlcv.resample(tc.Timeframe.Hours(4), True)
    print(f"resampled to {len(ohlcv)} bars of {ohlcv.timeframe}")

    ctx = tc.Ctx(ohlcv, tc.Sym.ETH_USD())  # prices step by 0.1, positions by 0.1 contracts
    # Each average walks its own copy of the cursor, so both see every bar.
    closes = ohlcv.close
    fast = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, FAST)
    slow = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, SLOW)

    bt = tc.Backtest(ctx, initial_capital=100_000.0)
    bt.signal_list(crossover_signals(fast, slow))

    trades = bt.closed_trades
    print(f"\nsma({FAST}) / sma({SLOW}) crossover, always in the market, full equity per position")
    print(f"\nlast closed trades (of {len(trades)}):")
    print(f"{'dir':>5} {'size':>12} {'entry bar':>9} {'entry':>10} {'exit bar':>9} {'exit':>10} {'pnl':>10}")
    for t in trades[-10:]:
        print(f"{repr(t.direction).split('.')[-1]:>5} {t.size:>12.6f} {t.entry.fill_bar_index:>9} "
              f"{t.entry.price:>10.2f} {t.exit.fill_bar_index:>9} {t.exit.price:>10.2f} {t.pnl:>10.2f}")

    # display writes to the process's standard output directly: flush what print has buffered first.
    print()
    sys.stdout.flush()
    bt.display()

    lines = bt.to_pine().split("\n")
    print("\nPine Script export, first lines:\n")
    print("\n".join(lines[:12]))
    print(lines[12][:100] + " ...")


if __name__ == "__main__":
    main(sys.argv)
