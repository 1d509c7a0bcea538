"""A parameter sweep: a fast/slow SMA crossover over a grid, on several symbols at once.

    python examples/sweep.py             # a process pool over this machine's cores
    python examples/sweep.py serial      # one run after another, in this process
    python examples/sweep.py tcp://10.0.0.5:8786   # a running Dask scheduler

Four reproducible random walks of 20,000 one-hour bars stand in for four symbols. Each run builds
both averages with `collect`, turns their crossings into signals and backtests them; the sweep
returns one row per (symbol, fast, slow) with the figures of `tarvo.stats`, and the best rows are
printed.
"""

import sys

import tarvo
import tarvo_core as tc
from backtest import random_walk  # examples/backtest.py, beside this script
from tarvo import _lib

GRID = {"fast": [5, 10, 20, 30, 50], "slow": [20, 50, 100, 200]}  # fast >= slow fails: error rows


def symbol(seed):
    """20,000 one-hour bars of the backtest example's reproducible random walk."""
    return tarvo.from_frame(random_walk(20_000, seed), timeframe="1h")


# The strategy is a module-level function, so worker processes can import it by name. It must
# not change `bars`: every run of a symbol on a worker shares them.
def sma_crossover(bars, sym, fast, slow):
    if fast >= slow:
        raise ValueError(f"fast ({fast}) must be shorter than slow ({slow})")
    ctx = tc.Ctx(bars, sym)
    closes = bars.close
    f = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, fast)
    s = _lib.Incr_fn_sma_73aeaf(ctx.copy()).collect(closes, slow)
    signals = {}
    for i in range(slow, len(f)):
        if f[i - 1] <= s[i - 1] and f[i] > s[i]:
            signals[i] = tc.Signal.Long()
        elif f[i - 1] >= s[i - 1] and f[i] < s[i]:
            signals[i] = tc.Signal.Short()
    bt = tc.Backtest(ctx, initial_capital=100_000.0)
    bt.signal_dict(signals)
    return tarvo.stats(bt)  # a Series of figures; a dict of your own works as well


def main(argv):
    data = {name: (symbol(seed), tc.Sym.ETH_USD())
            for seed, name in enumerate(["ALPHA", "BRAVO", "CHARLIE", "DELTA"])}
    where = argv[1] if len(argv) > 1 else None
    if where is None or where == "serial":
        results = tarvo.sweep(sma_crossover, GRID, data, executor=where)
    else:
        from distributed import Client

        with Client(where) as client:
            results = tarvo.sweep(sma_crossover, GRID, data, executor=client.get_executor())

    failed = results[results["error"].notna()]
    print(f"\n{len(results)} runs, {len(failed)} refused, e.g.: {failed['error'].iloc[0]}" if len(failed) else "")
    # Error rows hold NaN figures, so counts come back as floats: make them ints again.
    best = results[results["error"].isna()].astype({"trades": int}).sort_values("sharpe_annual", ascending=False)
    columns = ["data", "fast", "slow", "return_pct", "trades", "win_rate_pct", "max_drawdown_pct", "sharpe_annual"]
    print("\nbest parameter sets by annualised Sharpe ratio:")
    print(best[columns].head(8).to_string(index=False, float_format=lambda x: f"{x:,.2f}"))
    print("\nbest per symbol:")
    print(best.groupby("data").head(1)[columns].to_string(index=False, float_format=lambda x: f"{x:,.2f}"))

if __name__ == "__main__":
    main(sys.argv)
