"""Signals from boolean entry and exit columns."""

from __future__ import annotations

from typing import Any

import tarvo_core as tc

from tarvo import _ext


def signals(entries: Any, exits: Any = None, short_entries: Any = None,
            short_exits: Any = None) -> list[tc.Signal | None]:
    """Boolean entry and exit columns as the list of ``Signal`` or ``None`` that
    ``Backtest.signal_list`` takes, one item per bar, built in native code.

    Each column is a NumPy array, a pandas Series or a sequence, one value per bar; bool, integer
    and float values count as set when nonzero, and NaN, None and pandas' NA as not set. Every
    given column must have the same length; any of them may be None (at least one given).

    The columns imply a side, flat at the start, that each bar updates:

    - an entry and an exit of the same side on one bar cancel each other, and so do a long and a
      short entry on one bar: the bar keeps the side it had and gives None;
    - a long entry gives ``Signal.Long()`` (opening a long, or reversing a short), a short entry
      ``Signal.Short()``; an entry of the side already held gives None;
    - otherwise an exit of the side held gives ``Signal.Equity_pct(0.0)``, a flat target; an exit
      of a side not held gives None.

    Exits are ``Equity_pct(0.0)``, a flat target: the side the columns imply is a target share of
    equity, and a repeated target (a second ``Long`` while long) places nothing, while a ``Long``
    after the position was flattened re-enters. ``Backtest.run_signals`` takes the same columns and
    runs this list in one call.
    """
    return _ext.signals(entries, exits, short_entries, short_exits)
