"""A momentum rotation over a universe of 50 symbols, in one account.

    python examples/portfolio.py

Fifty reproducible random walks of daily bars stand in for fifty stocks; ten of them list later
than the others, so the legs' calendars differ. Every 21 trading days the portfolio ranks the
symbols that have two quarters of history by their return over the last 63 days and holds the
best ten at equal weights, the rest at none; `rebalance` turns the weights into the orders that
reach them, sized on the shared equity, and they fill at the next open with a commission of
5 basis points. The figures of the whole account and the last rebalance are printed.
"""

import numpy as np
import pandas as pd

import tarvo
import tarvo_core as tc

SYMBOLS, DAYS, LOOKBACK, EVERY, HOLD = 50, 756, 63, 21, 10


def universe(seed=7):
    """{name: daily bars} of SYMBOLS random walks; every fifth lists 20 to 120 days late."""
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2022-01-03", periods=DAYS, tz="UTC")
    frames = {}
    for j in range(SYMBOLS):
        drift = rng.normal(0.0002, 0.0006)
        close = 50.0 * np.exp(np.cumsum(rng.normal(drift, 0.015, DAYS)))
        open_ = np.r_[close[0], close[:-1]] * np.exp(rng.normal(0.0, 0.003, DAYS))
        spread = np.abs(rng.normal(0.0, 0.006, DAYS)) * close
        frame = pd.DataFrame({"Open": open_, "High": np.maximum(open_, close) + spread,
                              "Low": np.minimum(open_, close) - spread, "Close": close, "Volume": 1e6}, index=days)
        listed = int(rng.integers(20, 120)) if j % 5 == 0 else 0
        frames[f"S{j:02d}"] = frame.iloc[listed:]
    return frames


def run():
    frames = universe()
    closes = pd.DataFrame({name: f["Close"] for name, f in frames.items()})  # NaN before a listing
    pf = tc.Portfolio({name: (tarvo.from_frame(f, timeframe="1d"), tc.Sym()) for name, f in frames.items()},
                      1_000_000.0, commission=0.0005)
    last = {}
    for step in pf:
        if step >= LOOKBACK and step % EVERY == 0:
            momentum = (closes.iloc[step] / closes.iloc[step - LOOKBACK] - 1.0).dropna()
            best = set(momentum.nlargest(HOLD).index)
            last = {name: (1.0 / HOLD if name in best else 0.0) for name in frames}
            pf.rebalance(last)
        pf.on_step_close()
    return pf, last


if __name__ == "__main__":
    pf, last = run()
    print(tarvo.stats(pf).to_string())
    print("last rebalance:", ", ".join(f"{name} {w:.0%}" for name, w in sorted(last.items()) if w))
