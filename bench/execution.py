"""Costs and order kinds: what commission, slippage and brackets cost per bar (run by hand).

    PYTHONPATH=build/dev:python python3 bench/execution.py [--quick] [--rounds N]

One seeded random walk of hourly bars (bench/backtest.py's), one strategy: a 10/30-bar SMA
crossover, long only, 10 units bought on each upward crossing (about one every 50 bars) and the
position closed on the downward one. The crossings are found with NumPy beforehand; every side is
given the same entry and exit bars.

1. `signal_list` over 1,000,000 bars, plain (Size / Close_all, no costs) against the same run with
   commission, slippage and a stop-loss + take-profit bracket on every entry. The list of signals
   is built beforehand; its conversion is part of the time, as it is in a user's call. The same
   call with only the costs, with only the bracket, and with no signal at all (the floor: the bar
   cycle and the list's conversion) show where the difference goes.
   `--stop-loss-pct` / `--take-profit-pct` change the bracket (default 1 % / 2 %).
2. The run with costs against vectorbt's `Portfolio.from_signals` with fees, slippage, sl_stop,
   tp_stop and the bars' open/high/low (its numba compile time excluded by warm-up calls on a
   small input). vectorbt is given each signal one bar later, at that bar's open, which is where
   Tarvo fills an order given on the bar before; its stops are taken from the fill price, as
   Tarvo's pct brackets are. The plain pair is timed too, for reference.
3. The Python-driven loop, `for i in bt: bt.signal(s[i]); bt.on_bar_close()` (Hold on bars with
   no order), over 200,000 bars, without and with a commission.

Every figure is the best of a few interleaved rounds, so a burst of load elsewhere hits all sides
alike. Both sides' trade counts are printed: they should roughly agree (exact agreement of fills
with a peer is tested in tests/, not here).
"""

import argparse
import os
import platform

import numpy as np

import tarvo_core as tc
from backtest import available, random_walk, tarvo_store
from timing import interleaved

FAST, SLOW = 10, 30
SIZE = 10.0
CAPITAL = 1e6
COMMISSION = 0.001
SLIPPAGE = 0.0005
STOP_LOSS_PCT = 0.01
TAKE_PROFIT_PCT = 0.02
COSTS = dict(commission=COMMISSION, slippage=SLIPPAGE)
BRACKET_EXITS = ("stop loss", "take profit")


def sma(x, n):
    total = np.cumsum(x)
    out = np.full(len(x), np.nan)
    out[n - 1:] = (total[n - 1:] - np.concatenate(([0.0], total[:-n]))) / n
    return out


def crossings(close):
    """Entry and exit masks: the fast SMA crossing above the slow one, and back below."""
    above = sma(close, FAST) > sma(close, SLOW)
    before = np.concatenate(([False], above[:-1]))
    entries, exits = above & ~before, ~above & before
    entries[:SLOW] = exits[:SLOW] = False  # the slow SMA is not defined yet
    return entries, exits


def signals(entries, exits, entry, exit_, idle=None):
    out = [idle] * len(entries)
    for i in np.flatnonzero(entries):
        out[i] = entry
    for i in np.flatnonzero(exits):
        out[i] = exit_
    return out


# --- tarvo ------------------------------------------------------------------------------------


def tarvo_list(store, sigs, **settings):
    # A symbol without a tick: prices are not rounded, as vectorbt's are not.
    bt = tc.Backtest(tc.Ctx(store, tc.Sym()), CAPITAL, **settings)
    bt.signal_list(sigs)
    return bt


def tarvo_loop(store, sigs, **settings):
    bt = tc.Backtest(tc.Ctx(store, tc.Sym()), CAPITAL, **settings)
    for i in bt:
        bt.signal(sigs[i])
        bt.on_bar_close()
    return bt


def tarvo_counts(bt):
    trades = list(bt.closed_trades)
    return len(trades) + len(bt.open_trades), sum(t.exit.id in BRACKET_EXITS for t in trades)


# --- vectorbt ---------------------------------------------------------------------------------


def later(mask):
    """The mask one bar later: vectorbt fills on the signal's bar, Tarvo on the next one's open."""
    return np.concatenate(([False], mask[:-1]))


def vectorbt_run(bars, entries, exits, stops):
    import vectorbt as vbt

    kw = dict(size=SIZE, price=bars["open"], init_cash=CAPITAL)
    if stops:
        sl_stop, tp_stop = stops
        kw.update(fees=COMMISSION, slippage=SLIPPAGE, sl_stop=sl_stop, tp_stop=tp_stop,
                  stop_entry_price="fillprice", open=bars["open"], high=bars["high"], low=bars["low"])
    return vbt.Portfolio.from_signals(bars["close"], entries, exits, **kw)


def vectorbt_counts(pf, exits):
    records = pf.trades.records
    closed = records[records["status"] == 1]
    return len(records), int((~exits[closed["exit_idx"]]).sum())


# --- report -----------------------------------------------------------------------------------


def table(rows):
    print(f"{'run':46} {'bars':>9} {'seconds':>9} {'ns/bar':>9}")
    for name, bars, secs in rows:
        print(f"{name:46} {bars:9d} {secs:9.3f} {secs / bars * 1e9:9.1f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bars", type=int, default=1_000_000, help="bars for signal_list and vectorbt")
    ap.add_argument("--loop-bars", type=int, default=200_000, help="bars for the Python-driven loop")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--stop-loss-pct", type=float, default=STOP_LOSS_PCT)
    ap.add_argument("--take-profit-pct", type=float, default=TAKE_PROFIT_PCT)
    ap.add_argument("--quick", action="store_true", help="a tenth of every size, two rounds")
    a = ap.parse_args()
    if a.quick:
        a.bars, a.loop_bars, a.rounds = a.bars // 10, a.loop_bars // 10, 2

    load_start = os.getloadavg()
    df = random_walk(max(a.bars, a.loop_bars))
    close = df["Close"].to_numpy()
    entries, exits = crossings(close)
    plain = dict(entry=tc.Signal.Size(SIZE), exit_=tc.Signal.Close_all())
    bracket = dict(entry=tc.Signal.Size(SIZE, stop_loss_pct=a.stop_loss_pct, take_profit_pct=a.take_profit_pct),
                   exit_=tc.Signal.Close_all())

    # 1 and 2: signal_list, with vectorbt in the same rounds.
    n = a.bars
    store = tarvo_store(df.iloc[:n])
    plain_list = signals(entries[:n], exits[:n], **plain)
    bracket_list = signals(entries[:n], exits[:n], **bracket)
    names = ["Tarvo signal_list, plain", "Tarvo signal_list, costs + bracket"]
    runs = [lambda: tarvo_list(store, plain_list), lambda: tarvo_list(store, bracket_list, **COSTS)]
    vbt_ok = available("vectorbt")
    if vbt_ok:
        import numba
        import vectorbt as vbt

        bars = {k: df[k.capitalize()].to_numpy()[:n] for k in ("open", "high", "low", "close")}
        v_entries, v_exits = later(entries[:n]), later(exits[:n])
        small = {k: v[:2000] for k, v in bars.items()}
        stops = (a.stop_loss_pct, a.take_profit_pct)
        for costs in (None, stops):  # compile both variants once, not timed
            vectorbt_run(small, v_entries[:2000], v_exits[:2000], costs)
        names += ["vectorbt from_signals, plain", "vectorbt from_signals, costs + bracket"]
        runs += [lambda: vectorbt_run(bars, v_entries, v_exits, None),
                 lambda: vectorbt_run(bars, v_entries, v_exits, stops)]
    else:
        print("vectorbt is not installed: its rows are skipped")
    # Where the extra time goes: each half of the settings alone, and the floor (the same call with
    # no signal at all: the bar cycle and the list's conversion).
    nothing = [None] * n
    names += ["Tarvo signal_list, costs only", "Tarvo signal_list, bracket only",
              "Tarvo signal_list, no signal (floor)"]
    list_times = interleaved(runs + [lambda: tarvo_list(store, plain_list, **COSTS),
                                     lambda: tarvo_list(store, bracket_list),
                                     lambda: tarvo_list(store, nothing)], a.rounds)

    # 3: the Python-driven loop.
    m = a.loop_bars
    loop_store = tarvo_store(df.iloc[:m])
    loop_sigs = signals(entries[:m], exits[:m], idle=tc.Signal.Hold(), **plain)
    loop_names = ["Tarvo Python loop, plain", f"Tarvo Python loop, commission {COMMISSION}"]
    loop_times = interleaved([lambda: tarvo_loop(loop_store, loop_sigs),
                              lambda: tarvo_loop(loop_store, loop_sigs, commission=COMMISSION)], a.rounds)
    load_end = os.getloadavg()

    versions = f"CPython {platform.python_version()}, numpy {np.__version__}"
    if vbt_ok:
        versions += f", vectorbt {vbt.__version__} / numba {numba.__version__}"
    print(f"{os.cpu_count()} cores, load average {load_start[0]:.1f} at the start, {load_end[0]:.1f} at the end; "
          f"{versions}; tarvo_core from {tc.__file__}")
    print(f"best of {a.rounds} interleaved rounds; {int(entries[:n].sum()):,} entries in {n:,} bars "
          f"(one every {n / entries[:n].sum():.0f} bars); bracket: stop-loss {a.stop_loss_pct:g}, "
          f"take-profit {a.take_profit_pct:g} of the entry fill price")
    table([(name, n, t) for name, t in zip(names, list_times)]
          + [(name, m, t) for name, t in zip(loop_names, loop_times)])

    print(f"signal_list, costs + bracket / plain: {list_times[1] / list_times[0]:.2f}x (target <= 1.3x)")
    if vbt_ok:
        print(f"vectorbt / Tarvo per bar, costs + bracket: {list_times[3] / list_times[1]:.1f}x (target >= 10x); "
              f"plain: {list_times[2] / list_times[0]:.1f}x")
    print(f"Python loop, commission / plain: {loop_times[1] / loop_times[0]:.2f}x")

    # The sides must run the same strategy before their times mean anything.
    checks = [("Tarvo plain", tarvo_counts(runs[0]())), ("Tarvo costs + bracket", tarvo_counts(runs[1]()))]
    if vbt_ok:
        checks += [("vectorbt plain", vectorbt_counts(runs[2](), v_exits)),
                   ("vectorbt costs + bracket", vectorbt_counts(runs[3](), v_exits))]
    for name, (count, by_bracket) in checks:
        print(f"{name:26} {count:7,} trades, {by_bracket:6,} closed by a stop-loss or take-profit")


if __name__ == "__main__":
    main()
