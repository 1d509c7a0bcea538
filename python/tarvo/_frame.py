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
    """A store from a conventional frame of bars: a pandas DataFrame, or a polars DataFrame,
    pyarrow Table or any other table with ``__arrow_c_stream__`` (read without a copy of its
    float64 columns, nulls as NaN, timestamps of any unit; a zoned column is UTC already).

    Columns open, high, low, close and (optionally) volume are matched case-insensitively; a
    missing volume column gives NaN volumes. Bar times come from a DatetimeIndex, else from an
    open_time, time or date column. Times in another zone are converted to UTC; naive times are
    refused unless ``naive_utc=True`` reads them as UTC. Each bar closes when the next one opens;
    the last bar closes at its open plus ``timeframe`` (a Timeframe or text such as "1D") when
    given, else its close time is absent. The store's timeframe is ``timeframe``, or Unknown.
    """
    from tarvo import _interop

    if _interop.is_arrow_frame(df):
        return _from_arrow(df, timeframe, naive_utc)
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"from_frame expects a pandas DataFrame or an Arrow table (polars, pyarrow), "
                        f"not {type(df).__name__}")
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


class _UtcTimes:
    """Ticks of a datetime64 unit that are UTC instants, in the shape `Ohlcv.from_pandas` reads
    a zoned column in (a dtype with `tz` and `unit`, and `to_numpy`), so that no pandas is needed."""

    def __init__(self, ticks: Any, unit: str) -> None:
        import datetime
        import types

        self._ticks, self.dtype = ticks, types.SimpleNamespace(tz=datetime.timezone.utc, unit=unit)

    def to_numpy(self, dtype: Any = None) -> Any:
        return self._ticks.view(f"datetime64[{self.dtype.unit}]")

    def __len__(self) -> int:
        return len(self._ticks)


def _add_months(t: Any, months: int) -> Any:
    """t (datetime64[us]) plus whole months, the day clamped to the month's end (as pandas does)."""
    import calendar
    import datetime

    import numpy as np

    d = t.astype("datetime64[us]").item()
    m = d.month - 1 + months
    year, month = d.year + m // 12, m % 12 + 1
    d = d.replace(year=year, month=month, day=min(d.day, calendar.monthrange(year, month)[1]))
    return np.datetime64(d.replace(tzinfo=None) if isinstance(d, datetime.datetime) else d, "us")


def _from_arrow(df: Any, timeframe: Any, naive_utc: bool) -> tc.Ohlcv:
    import types

    import numpy as np

    from tarvo import _interop

    tf = None if timeframe is None else as_timeframe(timeframe)
    cols = _interop.columns(df, "df")
    lower = {name.lower(): name for name in reversed(list(cols))}
    prices = {}
    for name in _COLUMNS:
        if name not in lower:
            if name == "volume":
                continue
            raise ValueError(f"the frame has no {name!r} column (columns: {', '.join(cols)})")
        values, kind, unit, _ = cols[lower[name]]
        if kind != "float":
            raise TypeError(f"column {lower[name]!r} holds {'times' if kind == 'time' else unit}, not numbers")
        prices[name] = np.asarray(values)
    time_name = next((n for n in _TIME_COLUMNS if n in lower), None)
    if time_name is None:
        raise ValueError("no bar times: give the frame an open_time, time or date column")
    values, kind, unit, tz = cols[lower[time_name]]
    where = f"column {lower[time_name]!r}"
    if kind != "time":
        raise ValueError(f"the times of {where} are not timestamps; convert them first, e.g. "
                         "pl.from_epoch(column, time_unit='s') for epoch seconds")
    if not tz and not naive_utc:
        raise ValueError(f"the times of {where} have no time zone; give them one (UTC) or pass naive_utc=True "
                         "to read them as UTC")
    ticks = np.asarray(values)
    if unit == "D":  # dates: days since the epoch
        ticks, unit = ticks.astype(np.int64) * 86_400, "s"
    if (ticks == np.iinfo(np.int64).min).any():
        raise ValueError(f"the times of {where} contain missing values")
    if len(ticks) > 1 and not (np.diff(ticks) > 0).all():
        raise ValueError(f"the times of {where} must be strictly increasing (sort the frame first)")
    # A bar closes when the next one opens; the last one after one step, when the step is known.
    closes = np.empty_like(ticks)
    closes[:-1] = ticks[1:]
    if len(ticks):
        if tf is None:
            closes[-1] = np.iinfo(np.int64).min
        else:
            last = ticks[-1:].view(f"datetime64[{unit}]")[0]
            if tf.months is not None:
                end = _add_months(last, tf.months)
            elif tf.years is not None:
                end = _add_months(last, 12 * tf.years)
            else:
                if tf.unknown or tf.ticks is not None or tf.ranges is not None:
                    raise ValueError(f"timeframe {tf} has no duration to give the last bar its close time")
                end = last + np.timedelta64(tf.duration)
            closes[-1] = end.astype(f"datetime64[{unit}]").astype(np.int64)
    columns = {"open_time": _UtcTimes(ticks, unit), "close_time": _UtcTimes(closes, unit), **prices}
    store = tc.Ohlcv.from_pandas(types.SimpleNamespace(**columns))
    if tf is not None:
        store.timeframe = tf
    return store
