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
    # Looked up on the type: the properties themselves may build a whole schema (polars).
    t = type(x)
    return is_arrow(x) and (hasattr(t, "column_names") or (hasattr(t, "columns") and hasattr(t, "schema")))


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


def float_buffers(x: Any, what: str) -> dict[str, Any]:
    """Name -> float64 buffer of every column, as the native runs read them; TypeError naming a
    column that is not numbers."""
    out = {}
    for name, (values, kind, unit, _) in columns(x, what).items():
        if kind != "float":
            shown = {"time": f"times ({unit})", "other": f"Arrow type {unit!r}"}[kind]
            raise TypeError(f"argument '{what}': column {name!r} holds {shown}, not numbers")
        out[name] = values
    return out


def float_frame(x: Any, what: str) -> tuple[list[str], list[Any]]:
    """The column names and float_buffers' values in column order, read without building the
    per-column entries when every column holds numbers (the common case of a frame of many
    symbols)."""
    try:
        got = _arrays.arrow_float_buffers(x)
    except (TypeError, ValueError) as e:
        raise type(e)(f"argument '{what}': {e}") from None
    if got is not None:
        names, values = got
        return names, values
    buffers = float_buffers(x, what)
    return list(buffers), list(buffers.values())


def float_columns(x: Any, what: str) -> dict[str, Any]:
    """Name -> float64 array of every column; TypeError naming a column that is not numbers."""
    import numpy as np

    return {name: np.asarray(v) for name, v in float_buffers(x, what).items()}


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


class _Columns:
    """Named float64 result columns offered through ``__arrow_c_stream__``: the consumer builds
    its frame on their memory, without a copy. `arrays` is a (rows, columns) result block of a run
    over many columns, or a list of one-dimensional arrays."""

    __slots__ = ("_names", "_arrays")

    def __init__(self, names: list[str], arrays: Any) -> None:
        self._names = names
        self._arrays = arrays

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return _arrays.arrow_stream(self._names, self._arrays)


def frame_out(fam: str, names: list[str], arrays: Any) -> Any:
    """Named result columns as a frame of the input's family, on the results' memory: `arrays`
    as _Columns takes them (other arrays are made contiguous float64 first)."""
    if not isinstance(arrays, _arrays.Buffer):
        import numpy as np

        arrays = [np.ascontiguousarray(a, dtype=np.float64) for a in
                  (arrays if isinstance(arrays, list) else [arrays[:, j] for j in range(arrays.shape[1])])]
    if fam == "polars":
        return sys.modules["polars"].DataFrame(_Columns(names, arrays))
    return sys.modules["pyarrow"].table(_Columns(names, arrays))
