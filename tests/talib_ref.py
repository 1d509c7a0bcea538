"""Shared pieces of the TA-Lib agreement tests: one clean random-walk store and a comparison to
1e-9 of each series' scale after warm-up."""
import numpy as np

from conftest import ohlcv_of, random_walk

N_BARS = 3000
WARM_UP = 300  # bars skipped before comparing: every ema seed has decayed below 1e-15 by then


class Walk:
    def __init__(self):
        cols = random_walk(N_BARS, seed=7)
        self.ohlcv = ohlcv_of(list(zip(*cols)))
        self.open, self.high, self.low, self.close, self.volume = (np.array(c) for c in cols)
        self.hl2 = (self.high + self.low) * 0.5
        self.hlc3 = (self.high + self.low + self.close) / 3.0


def shift(a, k=1):
    out = np.full(len(a), np.nan)
    out[k:] = a[:-k]
    return out


def assert_agrees(ours, ref, start=WARM_UP):
    """Equal to 1e-9 relative to the reference's largest magnitude, with na in the same places."""
    ours = np.asarray(ours, dtype=float)[start:]
    ref = np.asarray(ref, dtype=float)[start:]
    assert np.array_equal(np.isnan(ours), np.isnan(ref))
    scale = np.nanmax(np.abs(ref))
    assert scale > 0
    np.testing.assert_allclose(ours, ref, rtol=1e-9, atol=1e-9 * scale, equal_nan=True)
