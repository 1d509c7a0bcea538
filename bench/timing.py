"""Timing shared by the benchmark scripts: the best of a few runs, each after a collection."""

import gc
import time


def best_of(fn, repeat=3, clock=time.perf_counter):
    """The best time of fn on `clock` (time.process_time counts only this process's CPU time, which
    other processes on a shared machine do not inflate)."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = clock()
        fn()
        best = min(best, clock() - t0)
    return best


def loop_times(fns, xs, rounds=5):
    """The best time of `for x in xs: fn(x)` for each of `fns`, measured in interleaved rounds."""

    def looping(fn):
        def run():
            for x in xs:
                fn(x)
        return run

    loops = [looping(fn) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for k, loop in enumerate(loops):
            best[k] = min(best[k], best_of(loop, 1))
    return best


def interleaved(fns, rounds=5):
    """Best time of each function over interleaved rounds: a burst of load elsewhere hits all alike."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], best_of(fn, 1))
    return best
