"""A portfolio's bulk run from a pandas DataFrame: one column of signals per leg, one row per step."""

from __future__ import annotations

from typing import Any, Sequence

import tarvo_core as tc

import tarvo._ext as _ext


def _given(value: Any) -> bool:
    return value is not None and not (isinstance(value, float) and value != value)


def signal_frame(pf: tc.Portfolio, frame: Any) -> None:
    """Runs every remaining step of `pf` with the signals of a pandas DataFrame, in one native loop.

    Rows are the portfolio's steps from its next one on, in order; a DatetimeIndex, if the frame has
    one, must hold exactly those steps' open times (``pf.times``). Columns name legs (not every leg
    needs one). A cell holds a `Signal` for that leg at that step, or None / NaN for none. A signal
    at a step where its leg has no bar is refused, since no order can be given to a leg that does
    not move there; so is an unknown leg or a frame longer than the steps left. Nothing runs when
    the frame is refused. Then the steps run as `Portfolio.signal_dict` runs them.
    """
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"signals: expected a pandas DataFrame, not {type(frame).__name__}")
    start = 0 if pf.step is None else pf.step + 1
    times = pf.times[start:]
    if len(frame) > len(times):
        raise ValueError(f"signals: {len(frame)} rows for {len(times)} remaining steps")
    if isinstance(frame.index, pd.DatetimeIndex):
        index = frame.index if frame.index.tz is not None else frame.index.tz_localize("UTC")
        if not index.equals(pd.DatetimeIndex(times[:len(frame)]).tz_convert(index.tz)):
            raise ValueError("signals: the frame's index must hold the open times of the portfolio's next "
                             f"{len(frame)} steps, in order")
    legs = list(pf.legs)
    steps = dict(zip(legs, (np.asarray(s) for s in _ext.portfolio_leg_steps(pf))))
    lists: dict[str, Sequence[tc.Signal | None]] = {}
    for leg in frame.columns:
        if leg not in steps:
            raise ValueError(f"signals: {leg!r} is no leg of the portfolio (legs: {', '.join(legs)})")
        own = steps[leg]
        own = own[own < start + len(frame)]
        items: list[tc.Signal | None] = [None] * len(own)
        for row, value in enumerate(frame[leg].tolist()):
            if not _given(value):
                continue
            at = int(np.searchsorted(own, start + row))
            if at == len(own) or own[at] != start + row:
                raise ValueError(f"signals: {leg!r} has no bar at step {start + row} ({times[row]}), so it "
                                 "can take no signal there")
            items[at] = value
        lists[str(leg)] = items
    pf.signal_dict(lists)
