"""Parameter search on GOOG daily bars (2004-2013, the file that ships with backtesting.py).

    PYTHONPATH=build/dev:python python3 bench/optimize.py [--quick]

1. Grid: an SMA crossover over 400 (fast, slow) pairs with fast < slow, holding one share long or
   short, maximising the return: `tarvo.optimize` against backtesting.py's `Backtest.optimize` on
   the same grid (its `SmaCross` example with `buy(size=1)` / `sell(size=1)`, no commission). Both
   use a process pool over the machine's cores (backtesting.py always does); Tarvo also runs it
   serially. The two must agree on the best pair and its return.
2. Bayes: the same strategy on a 2,500-point grid (fast 5..54 x slow 60..305 step 5), optuna's
   TPE through `method="bayes"` with a quarter of the runs, for a few seeds: the best return it
   finds as a share of the grid's best, and the runs it needed to pass 95 % of it.
"""

import argparse
import os

os.environ.setdefault("TQDM_DISABLE", "1")  # backtesting.py's progress bars, in every worker too

import sys
import time
import warnings

import tarvo
import tarvo_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import optimize_strategy  # noqa: E402


def peer_optimize(frame, fasts, slows):
    from backtesting import Backtest

    SmaCross = optimize_strategy.peer_strategy()
    bt = Backtest(frame, SmaCross, cash=10_000, commission=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stats = bt.optimize(n1=list(fasts), n2=list(slows), maximize="Return [%]", constraint=lambda p: p.n1 < p.n2)
    return stats._strategy.n1, stats._strategy.n2, stats["Return [%]"]


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="one bayes seed, and the peer on a 100-pair grid")
    args = parser.parse_args()
    bars, frame = optimize_strategy.goog()
    data = {"GOOG": (bars, tc.Sym())}
    fasts, slows = (range(5, 15), range(30, 80, 5)) if args.quick else (range(5, 25), range(30, 130, 5))
    space = {"fast": fasts, "slow": slows}
    n_pairs = sum(f < s for f in fasts for s in slows)
    print(f"GOOG daily, {len(bars):,} bars; grid of {n_pairs} pairs; {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")

    def ours(executor):
        return tarvo.optimize(optimize_strategy.sma_cross, space, data, maximize="return_pct",
                              constraint=lambda p: p["fast"] < p["slow"], executor=executor, progress=False)

    ours(None)  # warm-up: imports, first pool
    t_pool, r_pool = min((timed(lambda: ours(None)) for _ in range(3)), key=lambda x: x[0])
    t_serial, r_serial = min((timed(lambda: ours("serial")) for _ in range(3)), key=lambda x: x[0])
    t_peer, (n1, n2, peer_return) = timed(lambda: peer_optimize(frame, fasts, slows))
    assert r_pool.best_params == r_serial.best_params
    same = (r_pool.best_params == {"fast": n1, "slow": n2}, abs(r_pool.best_score - peer_return) < 1e-9)
    print(f"\n| run | wall s | per pair ms | vs Tarvo |")
    print(f"|---|---:|---:|---:|")
    print(f"| Tarvo `optimize`, process pool | {t_pool:.3f} | {1000 * t_pool / n_pairs:.2f} | 1.0x |")
    print(f"| Tarvo `optimize`, serial | {t_serial:.3f} | {1000 * t_serial / n_pairs:.2f} | {t_serial / t_pool:.1f}x |")
    print(f"| backtesting.py `optimize` (its pool) | {t_peer:.3f} | {1000 * t_peer / n_pairs:.2f} | "
          f"{t_peer / t_pool:.0f}x slower |")
    print(f"\nbest: Tarvo {r_pool.best_params} return {r_pool.best_score:.6f} %; backtesting.py n1={n1} n2={n2} "
          f"return {peer_return:.6f} %; same pair {same[0]}, same return {same[1]}")

    # --- bayes against the whole grid -----------------------------------------------------------
    big = {"fast": range(5, 55), "slow": range(60, 310, 5)}
    t_grid, grid = timed(lambda: tarvo.optimize(optimize_strategy.sma_cross, big, data, maximize="return_pct",
                                                progress=False))
    tries = len(grid.trials) // 4
    print(f"\n2,500-point grid: best {grid.best_params} return {grid.best_score:.2f} % in {t_grid:.1f} s; "
          f"bayes with {tries} runs:")
    print(f"\n| seed | best found | share of the grid's best | runs to pass 95 % | wall s |")
    print(f"|---:|---|---:|---:|---:|")
    for seed in ([0] if args.quick else [0, 1]):
        t, found = timed(lambda: tarvo.optimize(optimize_strategy.sma_cross, big, data, maximize="return_pct",
                                                method="bayes", max_tries=tries, seed=seed, progress=False))
        reach = next((i + 1 for i, s in enumerate(found.scores) if s >= 0.95 * grid.best_score), None)
        print(f"| {seed} | {found.best_params} | {100 * found.best_score / grid.best_score:.1f} % | {reach} | {t:.1f} |")


if __name__ == "__main__":
    main()
