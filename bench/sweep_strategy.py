"""The strategies of bench/sweep.py, in a module of their own so that worker processes import them
by name (a function of the script itself would travel by value, with whatever its globals hold)."""

import numpy as np

import tarvo_core as tc
from tarvo import _arrays, _lib

# Close prices of each data set, read once per process: a strategy sees the same Ohlcv object on
# every run of a data set (sweep hands each worker its data once), so it keys them by identity.
_closes = {}


def closes(bars):
    entry = _closes.get(id(bars))
    if entry is None or entry[0] is not bars:
        entry = _closes[id(bars)] = (bars, np.asarray(_arrays.ohlcv_columns(bars)["close"]))
    return entry[1]


def sma_cross(bars, sym, fast, slow):
    """Long while the fast SMA is above the slow one, short while below: the averages come from
    `collect`, the crossings from NumPy, the run from one `signal_dict` call."""
    close = closes(bars)
    ctx = tc.Ctx(bars, sym)
    f = np.asarray(_arrays.collect_array(_lib.Incr_fn_sma_73aeaf(ctx.copy()), close, fast))
    s = np.asarray(_arrays.collect_array(_lib.Incr_fn_sma_73aeaf(ctx.copy()), close, slow))
    above = f > s
    crossings = np.flatnonzero(above[1:] != above[:-1]) + 1
    long_, short = tc.Signal.Long(), tc.Signal.Short()
    bt = tc.Backtest(ctx, initial_capital=1_000_000.0)
    bt.signal_dict({int(i): long_ if above[i] else short for i in crossings})
    return {"net_profit": bt.net_profit, "win_rate": bt.win_rate, "trades": len(bt.pnl_list),
            "sharpe": bt.sharpe_ratio(0.0)}


def nothing(bars, sym, fast, slow):
    """No work at all: a sweep of it costs what the executor costs."""
    return {}
