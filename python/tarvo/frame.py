"""A bar store as a pandas DataFrame, built from typed columns.

`to_frame(ohlcv)` gives the same frame as `ohlcv.to_pandas()` (equal under
`pandas.testing.assert_frame_equal`), but from float64 and datetime64 arrays instead of lists of
Python objects, which pandas would otherwise have to inspect one by one. It is the fast way out of
a store. The frame shares no memory with the store.
"""

import datetime
import functools

from tarvo import _arrays

_TIMES = ("open_time", "close_time")
_PRICES = ("open", "high", "low", "close", "volume")
_NAT = -(2**63)
# Python's datetime range in microseconds since the epoch: to_pandas cannot write times outside it.
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_MIN_US = (datetime.datetime(1, 1, 1, tzinfo=datetime.timezone.utc) - _EPOCH) // datetime.timedelta(microseconds=1)
_MAX_US = (datetime.datetime.max.replace(tzinfo=datetime.timezone.utc) - _EPOCH) // datetime.timedelta(microseconds=1)


@functools.cache
def _time_dtype():
    """The dtype pandas infers for a list of UTC datetimes and None, as `to_pandas` hands it over."""
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    sample = [datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc), None]
    return pd.DataFrame({"t": sample})["t"].dtype


def _unit_range(unit):
    """The microseconds a datetime64 of `unit` can hold."""
    per_us = {"s": 1e-6, "ms": 1e-3, "us": 1, "ns": 1000}[unit]
    if per_us >= 1:
        limit = (2**63 - 1) // per_us
        return -limit, limit
    return _MIN_US, _MAX_US  # coarser units hold more than Python's datetimes


def _time_column(ohlcv, name, micros, np, pd):
    present = micros != _NAT
    dtype = _time_dtype()
    unit = getattr(dtype, "unit", None)
    if not present.any() or unit not in ("s", "ms", "us", "ns"):
        # No time at all (pandas keeps a column of None), or a pandas whose inference is unusual:
        # the list form itself.
        return getattr(ohlcv, name)
    lo, hi = _unit_range(unit)
    lo, hi = max(lo, _MIN_US), min(hi, _MAX_US)
    first = micros.min()  # NaT, the smallest int64, when any time is absent
    if first == _NAT:
        first = np.where(present, micros, hi).min()
    if first < lo or micros.max() > hi:
        return getattr(ohlcv, name)  # as the list form does: pandas' fallback, or the error
    # The buffer is this call's own copy, so it may become the column as it is.
    values = micros.view("datetime64[us]").astype(f"datetime64[{unit}]", copy=False)
    column = pd.Series(values, copy=False).dt.tz_localize(dtype.tz)
    return column if column.dtype == dtype else column.astype(dtype)


def to_frame(ohlcv, backend="pandas"):
    """The store's bars as a DataFrame with the columns open_time, close_time, open, high, low,
    close and volume. backend "pandas" (the default) gives the same frame as `ohlcv.to_pandas()`,
    built from typed arrays; "polars" a polars DataFrame and "pyarrow" a pyarrow Table, with times
    as UTC timestamps in microseconds (null for an absent time) and prices as float64 (NaN for na).
    """
    if backend in ("polars", "pyarrow"):
        return _arrow_frame(ohlcv, backend)
    if backend != "pandas":
        raise ValueError(f"argument 'backend': expected 'pandas', 'polars' or 'pyarrow', not {backend!r}")
    import numpy as np
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    columns = _arrays.ohlcv_columns(ohlcv)  # one copy of each column, under one read lock
    if len(columns["open"]) == 0:
        return pd.DataFrame({name: [] for name in _TIMES + _PRICES})
    data = {name: _time_column(ohlcv, name, np.asarray(columns[name]), np, pd) for name in _TIMES}
    data.update((name, np.asarray(columns[name])) for name in _PRICES)
    # The arrays are copies made for this frame alone: no second copy.
    return pd.DataFrame(data, copy=False)


def _arrow_frame(ohlcv, backend):
    import numpy as np

    columns = _arrays.ohlcv_columns(ohlcv)  # one copy of each column, under one read lock
    times = {name: np.asarray(columns[name]).view("datetime64[us]") for name in _TIMES}
    prices = {name: np.asarray(columns[name]) for name in _PRICES}
    if backend == "polars":
        import polars as pl

        data = {name: pl.Series(name, t).dt.replace_time_zone("UTC") for name, t in times.items()}
        return pl.DataFrame({**data, **{name: pl.Series(name, v) for name, v in prices.items()}})
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    stamp = pa.timestamp("us", tz="UTC")
    data = {name: pa.array(t.view(np.int64), type=pa.int64(), mask=t.view(np.int64) == _NAT).cast(stamp)
            for name, t in times.items()}
    return pa.table({**data, **{name: pa.array(v) for name, v in prices.items()}})
