"""Data of other frame libraries, through the Arrow C interfaces and without importing them.

polars, pyarrow, DuckDB and any other library whose objects offer ``__arrow_c_array__`` or
``__arrow_c_stream__`` are read by ``tarvo._arrays.arrow_columns``: a float64 column in one piece
without nulls is read where it lies, nulls become NaN, other numbers are converted. Results go back
to the family of the input: polars is imported only for a polars input, pyarrow only for a pyarrow
one (they are then loaded already).
"""

from __future__ import annotations

import sys
from typing import Any

from tarvo import _arrays

FAMILIES = ("polars", "pyarrow")


def family(x: Any) -> str | None:
    """"polars" or "pyarrow" for an object of those libraries, else None (NumPy, pandas, lists)."""
    root = type(x).__module__.partition(".")[0]
    return root if root in FAMILIES else None


# Libraries whose objects are read through NumPy's interface (or are plain Python): looked up
# first, so that the common calls pay no attribute probe.
_NOT_ARROW = frozenset({"numpy", "pandas", "builtins", "tarvo_core", "tarvo"})


def is_arrow(x: Any) -> bool:
    if type(x).__module__.partition(".")[0] in _NOT_ARROW or isinstance(x, type):
        return False
    return hasattr(x, "__arrow_c_stream__") or hasattr(x, "__arrow_c_array__")


def is_arrow_frame(x: Any) -> bool:
    """A table of named columns (a polars DataFrame, a pyarrow Table or RecordBatch, a DuckDB
    relation), as opposed to one column."""
    return is_arrow(x) and (hasattr(x, "column_names") or (hasattr(x, "columns") and hasattr(x, "schema")))


def names(x: Any) -> list[str]:
    """The column names of an Arrow table, without reading its columns."""
    return [str(c) for c in (x.column_names if hasattr(x, "column_names") else x.columns)]


def columns(x: Any, what: str) -> dict[str, tuple[Any, ...]]:
    """Name -> (values, kind, unit, tz) of an Arrow object's columns (see arrow_columns)."""
    try:
        cols = _arrays.arrow_columns(x)
    except (TypeError, ValueError) as e:
        raise type(e)(f"argument '{what}': {e}") from None
    return {name: rest for name, *rest in cols}


def float_columns(x: Any, what: str) -> dict[str, Any]:
    """Name -> float64 array of every column; TypeError naming a column that is not numbers."""
    import numpy as np

    out = {}
    for name, (values, kind, unit, _) in columns(x, what).items():
        if kind != "float":
            shown = {"time": f"times ({unit})", "other": f"Arrow type {unit!r}"}[kind]
            raise TypeError(f"argument '{what}': column {name!r} holds {shown}, not numbers")
        out[name] = np.asarray(values)
    return out


def one_column(x: Any, what: str) -> Any:
    """The float64 array of a one-column Arrow object (a Series, Array or ChunkedArray)."""
    cols = float_columns(x, what)
    if len(cols) != 1:
        raise TypeError(f"argument '{what}': expected one column, got {len(cols)}")
    return next(iter(cols.values()))


def series_out(fam: str, name: str, values: Any) -> Any:
    """One result column in the input's family."""
    if fam == "polars":
        return sys.modules["polars"].Series(name, values)
    return sys.modules["pyarrow"].array(values)


def frame_out(fam: str, data: dict[str, Any]) -> Any:
    """Named result columns as a frame of the input's family."""
    if fam == "polars":
        return sys.modules["polars"].DataFrame(data)
    pa = sys.modules["pyarrow"]
    return pa.table({name: pa.array(values) for name, values in data.items()})
