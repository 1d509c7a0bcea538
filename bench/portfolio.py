"""Portfolios: many legs in one account, against vectorbt and against a single Backtest (run by hand).

    PYTHONPATH=build/dev:python python3 bench/portfolio.py [--quick] [--rounds N]

1. rebalance: 500 legs x 2,520 daily bars (seeded random walks, bench/backtest.py's), every 21 steps
   a rebalance to equal weights (0.99 / 500 each, so the account keeps some cash between the close
   that sizes and the open that fills). Tarvo: `Portfolio` built from the stores (made beforehand),
   then the Python loop `for step in pf: if step % 21 == 0: pf.rebalance(w); pf.on_step_close()`
   (there is no bulk form of rebalancing). vectorbt: `Portfolio.from_orders` on the same
   (bars x legs) frames, `cash_sharing=True, group_by=True, call_seq="auto"` (sells before buys, as
   Tarvo does), fees on both sides, each order filled at the next bar's open:
   - "targetpercent": vectorbt sizes the weights itself (at its order price, the open; Tarvo sizes
     on the close before), the nearest form of the same work;
   - "amount": the orders Tarvo's run placed, as amounts (vectorbt only fills them);
   - "amount, call_seq default": the same in column order, without vectorbt's per-bar sort: on
     this work the cash never binds, so it makes the same fills (printed), cheaper.
   vectorbt's numba compile time is excluded by a warm-up call on a small input.
2. signals: 50 legs x 100,000 hourly bars, each leg flipping Long/Short every 50 bars (offset per
   leg), through one `Portfolio.signal_dict` call, against one `Backtest.signal_list` over one
   leg's 100,000 bars (and, for reference, 50 of them, one per leg, one after the other, each with
   the whole capital); figures per leg-bar and per bar. Lists of signals are built beforehand; their
   conversion is timed (it is part of a user's call).
3. memory: the resident memory a run adds, per leg-bar, each in a fresh process (/proc/self/statm
   after the inputs are built and after the run): the signal run of 2., the rebalance run of 1.,
   and a single Backtest's signal_list for reference.

Every time is the best of a few interleaved rounds (bench/timing.py), in one run.
"""

import argparse
import json
import os
import platform
import subprocess
import sys

import numpy as np
import pandas as pd

import tarvo
import tarvo_core as tc
from backtest import available, flip_signals, random_walk
from timing import interleaved

EVERY = 21
COMMISSION = 0.0005
CAPITAL = 1e7


def stores_and_frames(legs, bars, freq, seed=0):
    """Per leg a store with open times and its bars as a frame; every leg has every bar."""
    index = pd.date_range("2000-01-03", periods=bars, freq=freq, tz="UTC")
    stores, frames = {}, {}
    for j in range(legs):
        df = random_walk(bars, seed=seed + j)
        df.index = index
        frames[f"L{j:03d}"] = df
        stores[f"L{j:03d}"] = tarvo.from_frame(df, timeframe="1d" if freq == "D" else "1h")
    return stores, frames


def tarvo_rebalance(stores):
    pf = tc.Portfolio({name: (s, tc.Sym()) for name, s in stores.items()}, CAPITAL, commission=COMMISSION)
    weights = dict.fromkeys(stores, 0.99 / len(stores))
    placed = []
    for step in pf:
        if step % EVERY == 0:
            placed.append((step, pf.rebalance(weights)))
        pf.on_step_close()
    return pf, placed


def vbt_inputs(frames, placed):
    close = pd.DataFrame({n: f["Close"] for n, f in frames.items()})
    open_ = pd.DataFrame({n: f["Open"] for n, f in frames.items()})
    target = pd.DataFrame(np.nan, index=close.index, columns=close.columns)
    target.iloc[1::EVERY] = 0.99 / len(frames)  # the next open after each rebalancing step
    amount = pd.DataFrame(np.nan, index=close.index, columns=close.columns)
    col = {n: k for k, n in enumerate(close.columns)}
    values = amount.to_numpy(copy=True)
    for step, orders in placed:
        if step + 1 < len(values):
            for leg, q in orders.items():
                values[step + 1, col[leg]] = q
    amount = pd.DataFrame(values, index=close.index, columns=close.columns)
    return close, open_, target, amount


def vbt_run(close, open_, size, size_type, call_seq="auto"):
    import vectorbt as vbt

    return vbt.Portfolio.from_orders(close, size, size_type=size_type, price=open_, fees=COMMISSION, init_cash=CAPITAL,
                                     cash_sharing=True, group_by=True, call_seq=call_seq, freq="1D")


def leg_signals(legs, bars):
    """Leg j flips like bench/backtest.py's flip, shifted by j bars."""
    base = flip_signals(bars + legs)
    return {f"L{j:03d}": base[legs - j: legs - j + bars] for j in range(legs)}


def tarvo_signals(stores, signals):
    pf = tc.Portfolio({name: (s, tc.Sym()) for name, s in stores.items()}, CAPITAL)
    pf.signal_dict(signals)
    return pf


def backtest_signals(store, signals):
    bt = tc.Backtest(tc.Ctx(store, tc.Sym()), CAPITAL)
    bt.signal_list(signals)
    return bt


# --- memory, each in a fresh process -------------------------------------------------------------


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind, legs, bars):
    if kind == "rebalance":
        stores, _ = stores_and_frames(legs, bars, "D")
        before = resident()
        pf, _ = tarvo_rebalance(stores)
    else:
        stores, _ = stores_and_frames(legs, bars, "h", seed=100)
        signals = leg_signals(legs, bars)
        before = resident()
        if kind == "signals":
            pf = tarvo_signals(stores, signals)
        else:
            pf = backtest_signals(next(iter(stores.values())), next(iter(signals.values())))
    grown = resident() - before
    print(json.dumps({"kind": kind, "legs": legs if kind != "backtest" else 1, "bars": bars, "bytes": grown}))
    del pf


def memory(kind, legs, bars):
    out = subprocess.run([sys.executable, __file__, "--memory-child", kind, str(legs), str(bars)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout
    return json.loads(out.strip().splitlines()[-1])


# --- the run ------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--legs", type=int, default=500)
    ap.add_argument("--days", type=int, default=2520)
    ap.add_argument("--signal-legs", type=int, default=50)
    ap.add_argument("--signal-bars", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="a tenth of the legs and bars, two rounds")
    ap.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.memory_child:
        kind, legs, bars = a.memory_child
        return memory_child(kind, int(legs), int(bars))
    if a.quick:
        a.legs, a.signal_legs, a.signal_bars, a.rounds = a.legs // 10, a.signal_legs // 10, a.signal_bars // 10, 2
    load_start = os.getloadavg()

    # 1. rebalance
    stores, frames = stores_and_frames(a.legs, a.days, "D")
    pf, placed = tarvo_rebalance(stores)
    assert len(pf) == a.days
    orders = sum(len(o) for _, o in placed)
    close, open_, target, amount = vbt_inputs(frames, placed)
    runs = [("Tarvo Portfolio, Python loop + rebalance", lambda: tarvo_rebalance(stores))]
    have_vbt = available("vectorbt")
    if have_vbt:
        small = (close.iloc[:50, :3], open_.iloc[:50, :3])
        vbt_run(*small, target.iloc[:50, :3], "targetpercent")  # compile once, not timed
        vbt_run(*small, amount.iloc[:50, :3], "amount")
        runs += [("vectorbt from_orders, targetpercent", lambda: vbt_run(close, open_, target, "targetpercent")),
                 ("vectorbt from_orders, amount (Tarvo's orders)", lambda: vbt_run(close, open_, amount, "amount")),
                 ("vectorbt from_orders, amount, call_seq default",
                  lambda: vbt_run(close, open_, amount, "amount", "default"))]
        vpf = vbt_run(close, open_, amount, "amount")
        check = (f"same orders: {vpf.orders.count():,} fills in vectorbt, {orders:,} orders placed by Tarvo; "
                 f"final value {vpf.final_value():,.2f} against Tarvo's {pf.equity:,.2f}")
        tpf = vbt_run(close, open_, target, "targetpercent")
        check += f"; targetpercent: {tpf.orders.count():,} fills, final value {tpf.final_value():,.2f}"
        dpf = vbt_run(close, open_, amount, "amount", "default")
        check += f"; call_seq default: {dpf.orders.count():,} fills, final value {dpf.final_value():,.2f}"
    else:
        check = "vectorbt is not installed: its rows are skipped"
    del pf

    # 2. signals
    sig_stores, _ = stores_and_frames(a.signal_legs, a.signal_bars, "h", seed=100)
    signals = leg_signals(a.signal_legs, a.signal_bars)
    first = next(iter(sig_stores))
    runs += [("Tarvo Portfolio.signal_dict", lambda: tarvo_signals(sig_stores, signals)),
             ("Tarvo Backtest.signal_list (one leg)", lambda: backtest_signals(sig_stores[first], signals[first])),
             ("Tarvo Backtest.signal_list, one per leg", lambda: [backtest_signals(sig_stores[n], signals[n])
                                                                  for n in sig_stores])]

    times = interleaved([fn for _, fn in runs], rounds=a.rounds)
    load_end = os.getloadavg()

    # 3. memory
    mem = [memory("signals", a.signal_legs, a.signal_bars), memory("backtest", 1, a.signal_bars),
           memory("rebalance", a.legs, a.days)]

    versions = f"CPython {platform.python_version()}, numpy {np.__version__}, pandas {pd.__version__}"
    if have_vbt:
        import numba
        import vectorbt

        versions += f", vectorbt {vectorbt.__version__} / numba {numba.__version__}"
    print(f"{os.cpu_count()} cores, load average {load_start[0]:.1f} at the start, {load_end[0]:.1f} at the end; "
          f"{versions}; best of {a.rounds} interleaved rounds")
    leg_bars = a.legs * a.days
    print(f"\n1. rebalance: {a.legs} legs x {a.days} daily bars, every {EVERY} steps, {orders:,} orders")
    print(check)
    print(f"{'run':48} {'seconds':>9} {'ns/leg-bar':>11} {'vs Tarvo':>9}")
    k = 4 if have_vbt else 1
    for (name, _), secs in list(zip(runs, times))[:k]:
        print(f"{name:48} {secs:9.3f} {secs / leg_bars * 1e9:11.1f} {secs / times[0]:8.2f}x")
    if have_vbt:
        print(f"vectorbt's fastest / Tarvo: {min(times[1:k]) / times[0]:.2f} (target >= 5)")
    pf_secs, bt_secs = times[k], times[k + 1]
    pf_per, bt_per = pf_secs / (a.signal_legs * a.signal_bars), bt_secs / a.signal_bars
    print(f"\n2. signals: {a.signal_legs} legs x {a.signal_bars:,} bars")
    print(f"{'run':48} {'seconds':>9} {'ns/leg-bar':>11}")
    print(f"{runs[k][0]:48} {pf_secs:9.3f} {pf_per * 1e9:11.1f}")
    print(f"{runs[k + 1][0]:48} {bt_secs:9.3f} {bt_per * 1e9:11.1f}")
    each = times[k + 2] / (a.signal_legs * a.signal_bars)
    print(f"{runs[k + 2][0]:48} {times[k + 2]:9.3f} {each * 1e9:11.1f}")
    print(f"per leg-bar, Portfolio / Backtest: {pf_per / bt_per:.2f}x (target <= 1.5x)")
    print("\n3. resident memory added by the run")
    for m in mem:
        n = m["legs"] * m["bars"]
        print(f"{m['kind']:10} {m['legs']:4d} legs x {m['bars']:7,d} bars: {m['bytes'] / 2**20:8.1f} MiB, "
              f"{m['bytes'] / n:6.1f} B per leg-bar")


if __name__ == "__main__":
    main()
