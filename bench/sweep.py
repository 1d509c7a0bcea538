"""Parameter sweeps on one machine: serial against a process pool, a Dask cluster and threads.

    PYTHONPATH=build/dev:python python3 bench/sweep.py [--quick]

2,000 parameter sets (fast 2..41 x slow 50..295) over 4 seeded random walks of 100,000 one-minute
bars (--quick: 200 sets over 4 x 20,000 bars). The strategy (bench/sweep_strategy.py) computes two
SMAs with `collect`, finds the crossings with NumPy and runs them through `signal_dict`: most of its
time is spent in native runs that release the interpreter lock, so threads can scale too.

Every executor runs the same `tarvo.sweep` call with 2 workers; the frames must be identical. The
executors take turns for a few rounds (--rounds, default 2) and each keeps its best time, as the
machine may be shared. The scheduling overhead per task is measured with a strategy that does
nothing, over the same chunks: (wall time x workers / tasks) against the serial compute per task.
"""

import argparse
import concurrent.futures as cf
import os
import sys
import time

import numpy as np
import pandas as pd

import tarvo
import tarvo_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sweep_strategy  # noqa: E402

WORKERS = 2


def random_walk(n, seed):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.001, n)))
    open_ = np.concatenate(([100.0], close[:-1]))
    spread = np.abs(rng.normal(0.0, 0.0005, n)) * close
    t = pd.date_range("2024-01-01", periods=n, freq="min", tz="UTC")
    return tc.Ohlcv.from_pandas(pd.DataFrame({
        "open_time": t, "close_time": t + pd.Timedelta(minutes=1), "open": open_,
        "high": np.maximum(open_, close) + spread, "low": np.minimum(open_, close) - spread,
        "close": close, "volume": rng.uniform(1.0, 100.0, n)}))


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    bars, fasts, slows = (20_000, range(2, 12), range(50, 150, 5)) if args.quick else \
        (100_000, range(2, 42), range(50, 300, 5))
    grid = {"fast": list(fasts), "slow": list(slows)}
    n_sets = len(grid["fast"]) * len(grid["slow"])
    data = {f"S{k}": (random_walk(bars, seed=k), tc.Sym.BTC_USD()) for k in range(4)}
    runs = n_sets * len(data)
    # sweep's default chunking, made explicit: about eight tasks per worker, each within one symbol.
    chunksize = -(-n_sets * len(data) // (WORKERS * 8))
    tasks = len(data) * -(-n_sets // chunksize)
    print(f"{n_sets} parameter sets x {len(data)} symbols of {bars:,} bars = {runs:,} runs; "
          f"{tasks} tasks of {chunksize} runs; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    def sweep(strategy, executor):
        return tarvo.sweep(strategy, grid, data, executor=executor, progress=False, chunksize=chunksize)

    import dask
    from distributed import Client, LocalCluster

    # Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which turns every large allocation
    # into a fresh mmap and its page faults: each run allocates several 800 KB vectors and takes
    # about 1.7x as long. The cluster here starts its workers without it (see bench/README.md).
    dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None})
    os.environ["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(__file__)),
                                                os.environ.get("PYTHONPATH", "")])
    best = {}  # executor name: (best wall, best idle wall)
    reference = None

    def measure(name, executor):
        nonlocal reference
        wall, frame = timed(lambda: sweep(sweep_strategy.sma_cross, executor))
        if reference is None:
            reference = frame
        pd.testing.assert_frame_equal(frame, reference)
        idle = timed(lambda: sweep(sweep_strategy.nothing, executor))[0] if executor != "serial" else None
        old = best.get(name, (float("inf"), float("inf")))
        best[name] = (min(old[0], wall), None if idle is None else min(old[1], idle))

    with cf.ProcessPoolExecutor(WORKERS) as processes, cf.ThreadPoolExecutor(WORKERS) as threads, \
            LocalCluster(processes=True, n_workers=WORKERS, threads_per_worker=1, host="127.0.0.1",
                         dashboard_address=None, silence_logs=40) as cluster, Client(cluster) as client:
        dask = client.get_executor()
        sweep(sweep_strategy.nothing, dask)  # workers import the modules once, untimed
        executors = [("serial", "serial"), (f"process pool of {WORKERS}", processes),
                     (f"Dask LocalCluster, {WORKERS} workers", dask), (f"thread pool of {WORKERS}", threads)]
        # Rounds side by side, best of each: the machine is shared, so the rounds see different loads.
        for _ in range(args.rounds):
            for name, executor in executors:
                measure(name, executor)
    serial = best["serial"][0]
    rows = [(name, *best[name]) for name, _ in executors]

    compute_per_task = serial / tasks
    print(f"\n| executor | wall s | speed-up | overhead per task |")
    print(f"|---|---:|---:|---:|")
    for name, wall, idle in rows:
        overhead = "" if idle is None else f"{1000 * idle * WORKERS / tasks:.1f} ms ({100 * idle * WORKERS / tasks / compute_per_task:.2f} %)"
        print(f"| {name} | {wall:.1f} | {serial / wall:.2f}x | {overhead} |")
    print(f"\ncompute per task (serial): {compute_per_task:.2f} s; per run {1000 * serial / runs:.2f} ms; "
          f"best of {args.rounds} rounds; load average now {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
