"""Shared pieces of the TA-Lib agreement tests: one clean random-walk store and the comparison
after warm-up."""
import numpy as np

from conftest import ohlc_bars, random_walk

N_BARS = 3000
RTOL = 1e-9
WARM_UP = 300  # bars before a comparison: every ema seed has decayed below 1e-15 by then


class Walk:
    """The store and its columns as arrays."""

    def __init__(self):
        cols = random_walk(N_BARS, seed=7)
        self.ohlcv = ohlc_bars(zip(*cols))
        self.open, self.high, self.low, self.close, self.volume = (np.array(c) for c in cols)
        self.hl2 = (self.high + self.low) * 0.5
        self.hlc3 = (self.high + self.low + self.close) / 3.0


def shift(a, k=1):
    """a read k bars back: na for the first k bars."""
    out = np.full(len(a), np.nan)
    out[k:] = a[:-k]
    return out


def agree(ours, theirs, warm_up, scale=0.0):
    """Both have values from `warm_up` on and agree there to RTOL relative; values far below the
    indicator's `scale` to RTOL of the scale instead."""
    ours, theirs = np.asarray(ours, dtype=float), np.asarray(theirs, dtype=float)
    assert not np.isnan(ours[warm_up:]).any() and not np.isnan(theirs[warm_up:]).any()
    np.testing.assert_allclose(ours[warm_up:], theirs[warm_up:], rtol=RTOL, atol=RTOL * scale)

