"""Stores from conventional bar frames: Open/High/Low/Close/Volume columns and a time index."""

from __future__ import annotations

from typing import Any

import tarvo_core as tc

_PRICES = ("open", "high", "low", "close")
_COLUMNS = (*_PRICES, "volume")
_TIME_COLUMNS = ("open_time", "time", "date")


def column_names(df: Any) -> dict[str, Any]:
    """Lower-case name -> the frame's own column name (the first of names equal but for case)."""
    return {str(c).lower(): c for c in reversed(list(df.columns))}


def price_columns(df: Any, required: Any) -> dict[str, Any]:
    """The open/high/low/close/volume columns a frame has, by lower-case name, as float64 arrays;
    ValueError naming the first `required` one it lacks."""
    import numpy as np

    columns = column_names(df)
    for name in required:
        if name not in columns:
            raise ValueError(f"the frame has no {name!r} column (columns: {', '.join(map(str, df.columns))})")
    return {name: np.asarray(df[columns[name]], dtype=np.float64) for name in _COLUMNS if name in columns}


def as_timeframe(timeframe: Any) -> tc.Timeframe:
    """A Timeframe from a Timeframe or its text form ("1h", "1D")."""
    if isinstance(timeframe, str):
        parsed = tc.Timeframe.from_str(timeframe)
        if parsed.unknown:
            raise ValueError(f"unknown timeframe {timeframe!r}")
        return parsed
    if not isinstance(timeframe, tc.Timeframe):
        raise TypeError(f"timeframe must be a Timeframe or a str such as '1h', not {type(timeframe).__name__}")
    return timeframe


def _step(pd: Any, timeframe: tc.Timeframe) -> Any:
    """The length of one bar, calendar-aware for months and years."""
    if timeframe.months is not None:
        return pd.DateOffset(months=timeframe.months)
    if timeframe.years is not None:
        return pd.DateOffset(years=timeframe.years)
    if timeframe.unknown or timeframe.ticks is not None or timeframe.ranges is not None:
        raise ValueError(f"timeframe {timeframe} has no duration to give the last bar its close time")
    return pd.Timedelta(timeframe.duration)


def _open_times(pd: Any, df: Any, columns: dict[str, Any], naive_utc: bool) -> Any:
    if isinstance(df.index, pd.DatetimeIndex):
        times, where = df.index, "the index"
    else:
        name = next((n for n in _TIME_COLUMNS if n in columns), None)
        if name is None:
            raise ValueError("no bar times: give the frame a DatetimeIndex or an open_time, time or date column")
        column, where = df[columns[name]], f"column {columns[name]!r}"
        if pd.api.types.is_numeric_dtype(column):
            raise ValueError(f"the times of {where} are numbers; convert them first, e.g. "
                             "pd.to_datetime(column, unit='s', utc=True) for epoch seconds")
        times = pd.DatetimeIndex(pd.to_datetime(column))
    if times.tz is None:
        if not naive_utc:
            raise ValueError(f"the times of {where} have no time zone; localise them "
                             "(tz_localize('UTC')) or pass naive_utc=True to read them as UTC")
        times = times.tz_localize("UTC")
    else:
        times = times.tz_convert("UTC")
    if times.hasnans:
        raise ValueError(f"the times of {where} contain missing values")
    if not times.is_monotonic_increasing or not times.is_unique:
        raise ValueError(f"the times of {where} must be strictly increasing (sort the frame first)")
    return times


def from_frame(df: Any, timeframe: Any = None, naive_utc: bool = False) -> tc.Ohlcv:
    """A store from a conventional frame of bars.

    Columns open, high, low, close and (optionally) volume are matched case-insensitively; a
    missing volume column gives NaN volumes. Bar times come from a DatetimeIndex, else from an
    open_time, time or date column. Times in another zone are converted to UTC; naive times are
    refused unless ``naive_utc=True`` reads them as UTC. Each bar closes when the next one opens;
    the last bar closes at its open plus ``timeframe`` (a Timeframe or text such as "1D") when
    given, else its close time is absent. The store's timeframe is ``timeframe``, or Unknown.
    """
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"from_frame expects a pandas DataFrame, not {type(df).__name__}")
    tf = None if timeframe is None else as_timeframe(timeframe)
    prices = price_columns(df, _PRICES)
    step = None if tf is None else _step(pd, tf)
    opens = _open_times(pd, df, column_names(df), naive_utc)
    # A bar closes when the next one opens; the last one after one step, when the step is known.
    last = [] if not len(opens) else [pd.NaT] if step is None else [opens[-1] + step]
    closes = opens[1:].append(pd.DatetimeIndex(last, tz="UTC"))
    frame = {"open_time": pd.Series(opens), "close_time": pd.Series(closes), **prices}
    store = tc.Ohlcv.from_pandas(pd.DataFrame(frame, copy=False))
    if tf is not None:
        store.timeframe = tf
    return store
