"""Notebook display of native objects: the HTML form of a Backtest (its `_repr_html_`)."""

from __future__ import annotations

import html
import math
from typing import Any

import tarvo_core as tc


def _cell(value: Any) -> str:
    if isinstance(value, float):
        # Money with cents and thousands separators; ratios and percentages with six digits.
        return "NaN" if math.isnan(value) else f"{value:,.2f}" if abs(value) >= 1000 else f"{value:.6g}"
    return str(value)


def backtest_html(bt: tc.Backtest) -> str | None:
    """The backtest's text form over the table of `tarvo.stats`; None without pandas, so that a
    notebook shows the text form instead."""
    try:
        import pandas  # type: ignore[import-untyped,unused-ignore]  # noqa: F401
    except ImportError:
        return None
    from tarvo._results import stats

    rows = "".join(f"<tr><th style='text-align:left'>{html.escape(str(name))}</th>"
                   f"<td style='text-align:right'>{html.escape(_cell(value))}</td></tr>"
                   for name, value in stats(bt).items())
    return f"<div><code>{html.escape(repr(bt))}</code><table>{rows}</table></div>"
