"""Stores from conventional bar frames: Open/High/Low/Close/Volume columns and a time index."""

from __future__ import annotations

from typing import Any

import datetime
import re

import tarvo_core as tc

_PRICES = ("open", "high", "low", "close")
_COLUMNS = (*_PRICES, "volume")
_TIME_COLUMNS = ("open_time", "time", "date")


def column_names(df: Any) -> dict[str, Any]:
    """Lower-case name -> the frame's own column name (the first of names equal but for case)."""
    return {str(c).lower(): c for c in reversed(list(df.columns))}


def single_ticker(df: Any) -> Any:
    """A frame with (field, ticker) or (ticker, field) columns, as market-data downloaders give
    them, as the flat frame of its one ticker; other frames as they are."""
    columns = df.columns
    if columns.nlevels == 1:
        return df
    levels = [{str(v).lower() for v in columns.get_level_values(k)} for k in range(columns.nlevels)]
    fields = [k for k, names in enumerate(levels) if names & set(_PRICES)]
    if columns.nlevels != 2 or len(fields) != 1:
        raise ValueError(f"columns of {columns.nlevels} levels: expected one level of fields (Open, High, Low, "
                         "Close, Volume) and one of tickers")
    other = 1 - fields[0]
    tickers = list(dict.fromkeys(columns.get_level_values(other)))
    if len(tickers) > 1:
        level = columns.names[other] if columns.names[other] is not None else other
        shown = ", ".join(map(str, tickers[:5])) + (", ..." if len(tickers) > 5 else "")
        raise ValueError(f"the frame holds {len(tickers)} tickers ({shown}); pick one, e.g. "
                         f"from_frame(df.xs({tickers[0]!r}, axis=1, level={level!r}))")
    return df.droplevel(other, axis=1)


def price_columns(df: Any, required: Any) -> dict[str, Any]:
    """The open/high/low/close/volume columns a frame has, by lower-case name, as float64 arrays;
    ValueError naming the first `required` one it lacks."""
    import numpy as np

    df = single_ticker(df)
    columns = column_names(df)
    for name in required:
        if name not in columns:
            raise ValueError(f"the frame has no {name!r} column (columns: {', '.join(map(str, df.columns))})")
    return {name: np.asarray(df[columns[name]], dtype=np.float64) for name in _COLUMNS if name in columns}


# The units of the forms pandas users write, by unit text (a count may precede it: "15min", "5T").
_UNITS = {
    **dict.fromkeys(("s", "S", "sec", "second", "seconds"), tc.Timeframe.Seconds),
    **dict.fromkeys(("min", "Min", "T", "minute", "minutes"), tc.Timeframe.Minutes),
    **dict.fromkeys(("h", "H", "hour", "hours"), tc.Timeframe.Hours),
    **dict.fromkeys(("d", "D", "day", "days"), tc.Timeframe.Days),
    **dict.fromkeys(("w", "W", "week", "weeks"), tc.Timeframe.Weeks),
    **dict.fromkeys(("M", "ME", "MS", "BM", "BME", "BMS", "month", "months"), tc.Timeframe.Months),
    **dict.fromkeys(("Q", "QE", "QS", "BQ", "BQE", "BQS"), lambda n: tc.Timeframe.Months(3 * n)),
    **dict.fromkeys(("Y", "YE", "YS", "A", "AS", "BA", "BY", "BYE", "BYS", "y", "year", "years"), tc.Timeframe.Years),
}
# Anchored forms: "W-MON", "QE-DEC", "A-JUN".
_OWN = re.compile(r"\d+[YMWDhms]")
_DAYS = "MON|TUE|WED|THU|FRI|SAT|SUN"
_MONTHS = "JAN|FEB|MAR|APR|MAY|JUN|JUL|AUG|SEP|OCT|NOV|DEC"
_FORM = re.compile(rf"\s*(\d*)\s*(?:(W)-(?:{_DAYS})|(B?(?:Q|QE|QS|Y|YE|YS|A|AS))-(?:{_MONTHS})|([A-Za-z]+))\s*")
_FORMS = ("a Timeframe; its own text: a count and one of the letters Y M W D h m s (\"15m\" is 15 minutes, "
          "\"1M\" one month); the pandas forms 1d, D, 1h, 1H, 60min, 1min, 15min, 5T, 30s, W, W-MON, M, ME, MS, "
          "Q, Y, YE; a pandas offset (pd.offsets.Hour(4)) or a timedelta of whole seconds")


def _unknown(timeframe: Any) -> ValueError:
    return ValueError(f"unknown timeframe {timeframe!r}: use {_FORMS}")


def _exact(duration: datetime.timedelta) -> tc.Timeframe | None:
    """A positive duration of whole seconds in the coarsest of weeks, days, hours, minutes and
    seconds that divides it exactly (90 minutes stay 90m, where Timeframe.from_duration says 1h)."""
    if duration <= datetime.timedelta(0) or duration % datetime.timedelta(seconds=1):
        return None
    seconds = duration // datetime.timedelta(seconds=1)
    for length, made in ((604_800, tc.Timeframe.Weeks), (86_400, tc.Timeframe.Days), (3_600, tc.Timeframe.Hours),
                         (60, tc.Timeframe.Minutes)):
        if seconds % length == 0:
            return made(seconds // length)
    return tc.Timeframe.Seconds(seconds)


def _from_duration(duration: datetime.timedelta, timeframe: Any) -> tc.Timeframe:
    made = _exact(duration)
    if made is None:
        raise _unknown(timeframe)
    return made


def _from_text(text: str) -> tc.Timeframe:
    # The library's own text, whole: bars of ticks or ranges have no place on a time axis, so
    # there "5T" is pandas' five minutes.
    if _OWN.fullmatch(text):
        return tc.Timeframe.from_str(text)
    form = _FORM.fullmatch(text)
    unit = form and (form.group(2) or form.group(3) or form.group(4))
    if form is not None and unit in _UNITS:
        return _UNITS[unit](int(form.group(1) or 1))
    try:
        import pandas as pd  # type: ignore[import-untyped,unused-ignore]

        offset = pd.tseries.frequencies.to_offset(text)  # compound forms such as "2h30min"
    except (ImportError, ValueError):
        raise _unknown(text) from None
    return _from_offset(offset, text)


def _from_offset(offset: Any, timeframe: Any) -> tc.Timeframe:
    """A Timeframe from a pandas offset: fixed ones by their length, calendar ones by their kind."""
    import pandas as pd

    calendar = {pd.offsets.Week: tc.Timeframe.Weeks, pd.offsets.MonthEnd: tc.Timeframe.Months,
                pd.offsets.MonthBegin: tc.Timeframe.Months, pd.offsets.BusinessMonthEnd: tc.Timeframe.Months,
                pd.offsets.BusinessMonthBegin: tc.Timeframe.Months, pd.offsets.YearEnd: tc.Timeframe.Years,
                pd.offsets.YearBegin: tc.Timeframe.Years}
    quarters = (pd.offsets.QuarterEnd, pd.offsets.QuarterBegin)
    n = getattr(offset, "n", 0)
    if isinstance(n, int) and n > 0:
        if type(offset) in calendar:
            return calendar[type(offset)](n)
        if isinstance(offset, quarters):
            return tc.Timeframe.Months(3 * n)
        if type(offset) is pd.DateOffset and n == 1:
            kwds = dict(offset.kwds)
            if len(kwds) == 1 and isinstance(next(iter(kwds.values())), int):
                unit, count = kwds.popitem()
                made = {"years": tc.Timeframe.Years, "months": tc.Timeframe.Months, "weeks": tc.Timeframe.Weeks}
                if unit in made and count > 0:
                    return made[unit](count)
                if unit in ("days", "hours", "minutes", "seconds") and count > 0:
                    return _from_duration(datetime.timedelta(**{unit: count}), timeframe)
    try:
        nanos = offset.nanos  # fixed frequencies only
    except (AttributeError, ValueError):
        raise _unknown(timeframe) from None
    return _from_duration(datetime.timedelta(microseconds=nanos / 1000), timeframe)


def as_timeframe(timeframe: Any) -> tc.Timeframe:
    """A Timeframe from a Timeframe, a text form ("1h", "1D", "15m"; pandas' "1H", "60min", "5T",
    "D", "W", "ME"), a pandas offset or a timedelta of whole seconds; ValueError, listing the
    accepted forms, for anything else that is text, an offset or a duration."""
    if isinstance(timeframe, tc.Timeframe):
        return timeframe
    if isinstance(timeframe, str):
        return _from_text(timeframe)
    if isinstance(timeframe, datetime.timedelta):  # pandas' Timedelta too
        return _from_duration(datetime.timedelta(microseconds=timeframe / datetime.timedelta(microseconds=1)),
                              timeframe)
    module = type(timeframe).__module__
    if module.startswith("pandas"):
        return _from_offset(timeframe, timeframe)
    if module == "numpy" and type(timeframe).__name__ == "timedelta64":
        return as_timeframe(timeframe.astype("timedelta64[us]").item())
    raise TypeError(f"timeframe must be a Timeframe or a str such as '1h', not {type(timeframe).__name__}")


def infer_timeframe(times: Any) -> tc.Timeframe | None:
    """The timeframe of the most common spacing of increasing times (the shortest of equally
    common ones): months, quarters and years by their calendar lengths, else the duration in the
    coarsest unit that fits it; None for fewer than two times or a spacing below one second."""
    import numpy as np

    if len(times) < 2:
        return None
    steps, counts = np.unique(np.diff(times.tz_convert(None).to_numpy()), return_counts=True)
    step = datetime.timedelta(microseconds=int(steps[np.argmax(counts)] / np.timedelta64(1, "us")))
    days = step / datetime.timedelta(days=1)
    for low, high, made in ((28, 31, tc.Timeframe.Months(1)), (89, 92, tc.Timeframe.Months(3)),
                            (181, 184, tc.Timeframe.Months(6)), (365, 366, tc.Timeframe.Years(1))):
        if low <= days <= high:
            return made
    return _exact(step)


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
    name = next((n for n in _TIME_COLUMNS if n in columns), None)
    if isinstance(df.index, pd.DatetimeIndex):
        times, where = df.index, "the index"
    elif name is None and (pd.api.types.is_string_dtype(df.index) or pd.api.types.is_object_dtype(df.index)):
        # A CSV read without parse_dates: times as text.
        times, where = _parse_times(pd, df.index, "the index"), "the index"
    else:
        if name is None:
            raise ValueError("no bar times: give the frame a DatetimeIndex (or an index of ISO times) or an "
                             "open_time, time or date column")
        column, where = df[columns[name]], f"column {columns[name]!r}"
        if pd.api.types.is_numeric_dtype(column):
            raise ValueError(f"the times of {where} are numbers; convert them first, e.g. "
                             "pd.to_datetime(column, unit='s', utc=True) for epoch seconds")
        times = _parse_times(pd, column, where)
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


def _parse_times(pd: Any, values: Any, where: str) -> Any:
    """Times given as text (ISO 8601 or any form pandas reads) as a DatetimeIndex."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # pandas' note that it parses item by item
        try:
            try:
                return pd.DatetimeIndex(pd.to_datetime(values))
            except ValueError as e:
                if "utc=True" not in str(e):
                    raise
                # Offsets that change within the times (summer time): the same instants in UTC.
                return pd.DatetimeIndex(pd.to_datetime(values, utc=True))
        except (ValueError, TypeError, OverflowError) as e:
            raise ValueError(f"the times of {where} are not times: {str(e).splitlines()[0]}") from None


def _adjust(df: Any, prices: dict[str, Any]) -> None:
    """Scales open, high, low and close by adj close / close."""
    import numpy as np

    adj = next((c for c in df.columns if str(c).lower().replace(" ", "").replace("_", "") == "adjclose"), None)
    if adj is None:
        raise ValueError(f"adjusted=True needs an 'Adj Close' column (columns: {', '.join(map(str, df.columns))})")
    factor = np.asarray(df[adj], dtype=np.float64) / prices["close"]
    for name in _PRICES:
        prices[name] = prices[name] * factor


def from_frame(df: Any, timeframe: Any = None, naive_utc: bool = False, adjusted: bool = False) -> tc.Ohlcv:
    """A store from a conventional frame of bars: a pandas DataFrame, or a polars DataFrame,
    pyarrow Table or any other table with ``__arrow_c_stream__`` (read without a copy of its
    float64 columns, nulls as NaN, timestamps of any unit; a zoned column is UTC already).

    Columns open, high, low, close and (optionally) volume are matched case-insensitively; a
    missing volume column gives NaN volumes. The frame of a market-data downloader for one ticker,
    with (field, ticker) columns, is read as that ticker's frame; a frame of several tickers is
    refused (pick one with ``df.xs(ticker, axis=1, level=...)``). Its "Adj Close" column is ignored
    unless ``adjusted=True``, which scales open, high, low and close by adj close / close.

    Bar times come from a DatetimeIndex, else from an open_time, time or date column, else from
    an index of times as text (a CSV read without parse_dates; ISO 8601 strings). Times in
    another zone are converted to UTC; naive times are refused unless ``naive_utc=True`` reads
    them as UTC.

    ``timeframe`` is a Timeframe, its text ("15m", "4h", "1D", "1W", "1M"), a pandas form
    ("1min", "60min", "5T", "1H", "1d", "D", "W", "ME", "Q", "Y"), a pandas offset or a timedelta;
    other text is refused with the list of accepted forms. ``timeframe=None`` (the default)
    infers it from the most common spacing of the times: a spacing of 28 to 31 days is one month
    (89 to 92 days a quarter, 181 to 184 half a year, 365 or 366 days a year), any other is its
    duration in the coarsest unit that fits (one day, 4 hours, 15 minutes); with fewer than two
    bars, or a spacing below one second, the timeframe stays Unknown. Each bar closes when the
    next one opens and the last one at its open plus the timeframe (absent when it is Unknown).
    The store's timeframe is that timeframe.
    """
    from tarvo import _interop

    if _interop.is_arrow_frame(df):
        return _from_arrow(df, timeframe, naive_utc)
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"from_frame expects a pandas DataFrame or an Arrow table (polars, pyarrow), "
                        f"not {type(df).__name__}")
    tf = None if timeframe is None else as_timeframe(timeframe)
    df = single_ticker(df)
    prices = price_columns(df, _PRICES)
    if adjusted:
        _adjust(df, prices)
    step = None if tf is None else _step(pd, tf)
    opens = _open_times(pd, df, column_names(df), naive_utc)
    if tf is None:
        tf = infer_timeframe(opens)
        step = None if tf is None else _step(pd, tf)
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
