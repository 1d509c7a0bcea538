"""Timing shared by the benchmark scripts: the best of a few runs, each after a collection."""

import gc
import time


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
