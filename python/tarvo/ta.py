"""Technical indicators under readable names.

Every indicator of ``tarvo._lib`` appears here twice, named by one rule from its generated class
(``Incr_fn_williams_pct_r_2bf449`` gives ``williams_pct_r`` and ``WilliamsPctR``; the keyword
``_31299_length`` gives ``length``):

- a function over a whole input, ``ta.sma(close, length=14)`` or talib-style ``ta.sma(close, 14)``:
  sources are the leading positional arguments (a NumPy array, a pandas Series, a sequence of
  floats, or a polars Series / pyarrow Array); parameters follow, by position or by keyword, with
  their defaults. Indicators that read bar fields take the bars (an ``Ohlcv`` or a frame with
  open/high/low/close/volume columns) as ``bars=``, or first: ``ta.atr(df, 14)``,
  ``ta.vwma(df, df.close, 20)``. The result is a float64 array (NaN for na, ints and bools as
  floats), a tuple of arrays for several results, and for a Series as first source a Series (or a
  DataFrame) on its index; a polars or pyarrow input gives a polars or pyarrow result;
- the streaming class, ``ta.Sma(ctx).next(x, length=14)``: the generated class itself with
  readable keywords, one bar per ``next``, every remaining bar with ``collect``.

Many symbols at once
--------------------
Every function also takes a source for many symbols: a two-dimensional float array of shape
(bars, symbols) in C or Fortran order, a pandas DataFrame with one column per symbol, or a polars
DataFrame / pyarrow Table. Each column is an independent run with the same parameters, and the
result has the input's shape: an array (Fortran order), or a frame of the input's library with the
same index and columns; a tuple of them for several results. The bars of many symbols are a
pandas DataFrame whose columns are a (field, symbol) MultiIndex, as
``pd.concat({"open": opens, "high": highs, ...}, axis=1)`` builds it from one frame per field.
The columns run on a pool of native threads without the interpreter lock: ``threads=None`` uses
every core, ``threads=1`` runs them one after the other on the calling thread. Results are bit for
bit those of one column at a time, whatever the thread count. Arrays and float64 columns are read
where they lie, polars and pyarrow columns too (through the Arrow C interface); nulls read as NaN.

NaN in the data
---------------
A NaN (or null) inside the data is na for that bar, and the runs go on past it; nothing turns
every later result into NaN (the peer library TA-Lib returns NaN for every bar after the first
NaN of its input). By family:

- window indicators (sma, wma, highest, lowest, stdev, dev, bollinger_bands, ...): a NaN
  affects only the bars whose window holds it, the ``length`` bars from it on; after that the
  results are those of the same data without it. While it is in the window, wma, stdev and the
  like give NaN, highest and lowest skip it, and sma counts it as zero in its running sum;
- recursive averages (ema, rma, rsi and the indicators built on them): the NaN bar gives NaN and
  the recursion goes on from the following values, without staying NaN;
- cumulative ones (cum and the sums built like it): the NaN bar gives NaN and the sum starts
  again with the next value; differences over a lag (change, momentum, roc) give NaN at the bars
  that read the NaN and at no other.
"""

from __future__ import annotations

import inspect
import types
from typing import Any, Callable

import tarvo_core as tc

from tarvo import _arrays, _ext, _interop

_SOURCE_KINDS = ("source", "condition")
_NAN = float("nan")

# Bar series -> the frame columns they are made of.
_FIELD_COLUMNS = {
    "open": ("open",), "high": ("high",), "low": ("low",), "close": ("close",), "volume": ("volume",),
    "hl2": ("high", "low"), "hlc3": ("high", "low", "close"), "hlcc4": ("high", "low", "close"),
}


def _is_series(x: Any) -> bool:
    pd = _pandas()
    return pd is not None and isinstance(x, pd.Series)


def _pandas() -> Any:
    import sys

    return sys.modules.get("pandas")


def _floats(x: Any, name: str) -> Any:
    """A source as an array the native run reads in place (NaN for na)."""
    import numpy as np

    if isinstance(x, np.ndarray):
        return x
    if isinstance(x, str):
        raise TypeError(f"argument '{name}': expected a sequence of numbers, not str")
    try:
        if _is_series(x):
            # float64 values are read in place; other dtypes (nullable ones too) are converted.
            return x.to_numpy() if x.dtype == np.float64 else x.to_numpy(dtype=np.float64, na_value=np.nan)
        return np.asarray(x, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError(f"argument '{name}': expected a sequence of numbers ({e})") from None


def _conditions(x: Any, name: str) -> Any:
    """A condition source: a bool or numeric array as it is (read natively), anything else as a
    list of bools (None for na: None or NaN)."""
    import numpy as np

    if isinstance(x, str):
        raise TypeError(f"argument '{name}': expected a sequence of bools, not str")
    if _is_nullable(x):  # pandas' nullable bools and ints: their NA is na
        x = x.to_numpy(dtype=np.float64, na_value=np.nan)
    arr = np.asarray(x)
    if arr.dtype.kind in "buif":  # read natively: nonzero is true, NaN is na
        return arr.reshape(-1)
    return [None if _is_na(v) else bool(v) for v in arr.reshape(-1).tolist()]


def _is_nullable(x: Any) -> bool:
    dtype = getattr(x, "dtype", None)
    return getattr(dtype, "na_value", None) is not None and hasattr(x, "to_numpy") and \
        getattr(dtype, "kind", "") in "biu"


def _is_na(v: Any) -> bool:
    """None, NaN or pandas' NA (which refuses a truth value)."""
    return v is None or type(v).__name__ == "NAType" or v != v


def _bars_store(bars: Any, reads: list[str]) -> tc.Ohlcv:
    if isinstance(bars, tc.Ohlcv):
        return bars
    if _interop.is_arrow_frame(bars):
        if "open_time" in reads or "close_time" in reads:
            from tarvo._frame import from_frame

            return from_frame(bars, naive_utc=True)
        return _store_of(_arrow_price_columns(bars, reads), _arrow_len(bars))
    pd = _pandas()
    if pd is None or not isinstance(bars, pd.DataFrame):
        raise TypeError(f"argument 'bars': expected an Ohlcv or a pandas DataFrame, not {type(bars).__name__}")
    if "open_time" in reads or "close_time" in reads:
        from tarvo._frame import from_frame

        return from_frame(bars, naive_utc=True)
    import numpy as np

    from tarvo._frame import price_columns

    needed = sorted({col for field in reads for col in _FIELD_COLUMNS.get(field, ())})
    try:
        frame = price_columns(bars, needed)
    except ValueError as e:
        raise ValueError(f"argument 'bars': {e}") from None
    return _store_of(frame, len(bars))


def _store_of(columns: dict[str, Any], n: int) -> tc.Ohlcv:
    """A store of n bars from price columns by name (NaN closes when there is none)."""
    import numpy as np

    if not columns:
        columns["close"] = np.full(n, _NAN)
    return tc.Ohlcv.from_pandas(types.SimpleNamespace(**columns))


def _arrow_price_columns(bars: Any, reads: list[str]) -> dict[str, Any]:
    """The price columns an indicator reads from an Arrow table of one symbol's bars."""
    import numpy as np

    needed = sorted({col for field in reads for col in _FIELD_COLUMNS.get(field, ())})
    by_lower = {n.lower(): n for n in reversed(_interop.names(bars))}
    for name in needed:
        if name not in by_lower:
            raise ValueError(f"argument 'bars': the frame has no {name!r} column "
                             f"(columns: {', '.join(_interop.names(bars))})")
    cols = _interop.columns(bars, "bars")
    out = {}
    for name in needed:
        values, kind, unit, _ = cols[by_lower[name]]
        if kind != "float":
            raise TypeError(f"argument 'bars': column {by_lower[name]!r} holds {kind} values, not numbers")
        out[name] = np.asarray(values)
    return out


def _arrow_len(bars: Any) -> int:
    return int(bars.num_rows if hasattr(bars, "num_rows") else len(bars))


def _collect(cls: type, store: tc.Ohlcv | None, args: dict[str, Any]) -> Any:
    """A fresh object of `cls` over every bar of `store`, or over the sources alone when the
    indicator reads no bars (store None), as float64 buffers (one per element of a tuple result).
    The one place that runs an indicator over a whole input."""
    if store is None:
        return cls._over(**args)  # type: ignore[attr-defined]
    return cls._over_bars(store, **args)  # type: ignore[attr-defined]


def _results(d: dict, buffers: Any, index: Any) -> Any:
    import numpy as np

    kinds = d["result"]
    if not d["tuple"]:
        out = np.asarray(buffers)
        return out if index is None else _pandas().Series(out, index=index, name=d["function"], copy=False)
    columns = tuple(np.asarray(b) for b in buffers)
    if index is None:
        return columns
    names = d.get("outputs") or [f"{d['function']}_{k}" for k in range(len(kinds))]
    return _pandas().DataFrame(dict(zip(names, columns)), index=index)


def _is_frame(x: Any) -> bool:
    pd = _pandas()
    return pd is not None and isinstance(x, pd.DataFrame)


def _field_names(x: Any) -> set[str]:
    """The lower-case names of a frame's bar fields (level 0 of a (field, symbol) MultiIndex)."""
    pd = _pandas()
    if _is_frame(x):
        names = x.columns.get_level_values(0) if isinstance(x.columns, pd.MultiIndex) else x.columns
    elif _interop.is_arrow_frame(x):
        names = _interop.names(x)
    else:
        return set()
    return {str(c).lower() for c in names} & set(_FIELD_COLUMNS)


def _is_bars(x: Any) -> bool:
    """Whether a first positional argument is the bars (talib-style `ta.atr(df, 14)`) rather than
    a source: an Ohlcv, or a frame whose columns name bar fields."""
    return isinstance(x, tc.Ohlcv) or bool(_field_names(x))


def _matrix(x: Any, name: str) -> tuple[Any, list[str] | None]:
    """A source of many symbols as the native run reads it: a two-dimensional float64 array
    (read in place in any order), or a list of float64 columns (a frame's, each where it lies);
    None for a one-dimensional source. With it the column names of an Arrow table, read from its
    schema along with the columns (None for the others)."""
    import numpy as np

    if _is_frame(x):
        cols = []
        for col in x.columns:
            values = x[col]
            if not _pandas().api.types.is_numeric_dtype(values.dtype):
                raise TypeError(f"argument '{name}': column {col!r} holds {values.dtype}, not numbers")
            cols.append(_floats(values, name))
        return cols, None
    if _interop.is_arrow_frame(x):
        names, cols = _interop.float_frame(x, name)
        return cols, names
    if isinstance(x, np.ndarray) and x.ndim != 1:
        if x.ndim != 2:
            raise TypeError(f"argument '{name}': expected a one- or two-dimensional array, got {x.ndim} dimensions")
        if x.dtype.kind not in "fiub":
            raise TypeError(f"argument '{name}': expected an array of numbers, got dtype '{x.dtype}'")
        return np.asarray(x, dtype=np.float64), None
    return None, None


def _condition_matrix(x: Any, name: str) -> Any:
    """A condition of many symbols as 0/1 floats with NaN for na."""
    import numpy as np

    if _is_frame(x):
        x = x.to_numpy(dtype=object)
    arr = np.asarray(x)
    if arr.dtype == np.bool_:
        return arr.astype(np.float64)
    try:
        return np.asarray([[np.nan if v is None or v != v else float(bool(v)) for v in row] for row in arr.tolist()],
                          dtype=np.float64).reshape(arr.shape)
    except (TypeError, ValueError) as e:
        raise TypeError(f"argument '{name}': expected bools ({e})") from None


def _bars_blocks(bars: Any, reads: list[str]) -> tuple[dict, Any, Any]:
    """The bars of many symbols: ({field: (bars, symbols) float64 block}, the frame's index, the
    symbols), from a pandas frame whose columns are a (field, symbol) MultiIndex. The native run
    reads each symbol's bars where they lie in the blocks."""
    import numpy as np

    pd = _pandas()
    if not (_is_frame(bars) and isinstance(bars.columns, pd.MultiIndex) and bars.columns.nlevels == 2):
        raise TypeError("argument 'bars': bars for many symbols are a pandas DataFrame whose columns are a "
                        f"(field, symbol) MultiIndex, not {type(bars).__name__}")
    fields = {str(f).lower(): f for f in reversed(list(bars.columns.get_level_values(0).unique()))}
    symbols = bars.columns.get_level_values(1).unique()
    needed = sorted({col for field in reads for col in _FIELD_COLUMNS.get(field, ())})
    for name in needed:
        if name not in fields:
            raise ValueError(f"argument 'bars': the frame has no {name!r} field "
                             f"(fields: {', '.join(map(str, fields.values()))})")
    # Each field as one column-major float64 block, so that a symbol's column is a contiguous view
    # (pandas' per-column access costs more than the run itself over thousands of symbols).
    blocks = {name: np.asfortranarray(bars[fields[name]].reindex(columns=symbols).to_numpy(dtype=np.float64))
              for name in needed}
    if not blocks:  # bar_index alone: the bars' count is all the run needs
        blocks["close"] = np.full((len(bars), len(symbols)), _NAN, order="F")
    return blocks, bars.index, symbols


def _matrix_results(d: dict, buffers: Any, like: Any) -> Any:
    """Results of a run over many columns in the form of the first source (or of the bars)."""
    import numpy as np

    raw = tuple(buffers) if d["tuple"] else (buffers,)
    if like is None:
        blocks = tuple(np.asarray(b) for b in raw)
    elif like[0] == "pandas":
        pd, index, names = _pandas(), like[1], like[2]
        blocks = tuple(pd.DataFrame(np.asarray(b), index=index, columns=names, copy=False) for b in raw)
    else:  # polars or pyarrow, built on the result blocks themselves
        blocks = tuple(_interop.frame_out(like[0], like[2], b) for b in raw)
    return blocks if d["tuple"] else blocks[0]


def _run_columns(cls: type, d: dict, call: dict[str, Any], bars: Any, like: Any, threads: Any) -> Any:
    name, reads = d["function"], d["reads"]
    kinds = {a[0]: a[1] for a in d["args"]}
    shape = None
    for arg, value in call.items():
        if kinds[arg] == "source":
            m, names = _matrix(value, arg)
            if m is None:
                raise ValueError(f"{name}(): argument '{arg}' is one-dimensional while another source holds many "
                                 "symbols; give every source the same shape")
            if like is not None and like[2] is None:  # the first source's names, read with its columns
                like = (like[0], None, names)
            call[arg] = m
        elif kinds[arg] == "condition":
            if like is not None and like[2] is None and _interop.is_arrow_frame(value):
                like = (like[0], None, _interop.names(value))
            call[arg] = _condition_matrix(value, arg)
        else:
            continue
        here = (len(call[arg][0]) if call[arg] else 0, len(call[arg])) if isinstance(call[arg], list) else call[arg].shape
        if shape is not None and here != shape:
            raise ValueError(f"{name}(): argument '{arg}' has shape {here}, another source {shape}")
        shape = here
    stores = None
    if reads:
        stores, index, symbols = _bars_blocks(bars, reads)
        if shape is not None and shape != (len(index), len(symbols)):
            raise ValueError(f"{name}(): the sources have shape {shape}, the bars {len(index)} bars of "
                             f"{len(symbols)} symbols")
        if like is None:
            like = ("pandas", index, symbols)
    if shape is not None and shape[1] == 0 or (stores is not None and not len(symbols)):
        import numpy as np

        rows = shape[0] if shape is not None else len(index)
        empty = np.empty((rows, 0))
        return _matrix_results(d, tuple(empty for _ in d["result"]) if d["tuple"] else empty, like)
    return _matrix_results(d, cls._columns(threads, stores, **call), like)  # type: ignore[attr-defined]


def _many(x: Any) -> bool:
    """Whether a source holds many symbols: a 2-D (or deeper) array, a pandas frame or an Arrow table."""
    ndim = getattr(x, "ndim", None)  # arrays, Series and pandas frames say
    return ndim != 1 if isinstance(ndim, int) else _interop.is_arrow_frame(x)


def _make_function(cls: type) -> Callable[..., Any]:
    d = cls._def  # type: ignore[attr-defined]
    name, reads = d["function"], d["reads"]
    sources = [a[0] for a in d["args"] if a[1] in _SOURCE_KINDS]
    kinds = {a[0]: a[1] for a in d["args"]}
    # Without sources the bars are the first parameter; with sources they follow as bars=, and
    # may also be given first (`ta.vwma(df, df.close, 14)`).
    bars_first = bool(reads) and not sources

    def run(*args: Any, **kwargs: Any) -> Any:
        if reads and not bars_first and "bars" not in kwargs and args and _is_bars(args[0]):
            kwargs["bars"], args = args[0], args[1:]
        arguments = bind(args, kwargs)
        threads = arguments.pop("threads", None)
        if threads is not None:
            _check_threads(threads)
        bars = arguments.pop("bars", None)
        if reads and bars is None:
            raise TypeError(f"{name}() needs the bars it reads ({', '.join(reads)}) as bars=")
        first = arguments.get(sources[0]) if sources else None
        many = any(_many(arguments[s]) for s in sources if s in arguments)
        if reads and not many:
            many = _is_frame(bars) and isinstance(bars.columns, _pandas().MultiIndex)
        if many:
            like = None
            if _is_frame(first):
                like = ("pandas", first.index, first.columns)
            elif _interop.is_arrow_frame(first):
                like = (_interop.family(first), None, None)  # the names come with its columns
            return _run_columns(cls, d, arguments, bars, like, threads)
        fam = _interop.family(first) if _interop.is_arrow(first) else None
        if fam is None and reads and _interop.is_arrow_frame(bars):
            fam = _interop.family(bars)
        index = first.index if _is_series(first) else None
        call: dict[str, Any] = {}
        n = None
        for arg, value in arguments.items():
            if kinds[arg] in _SOURCE_KINDS and _interop.is_arrow(value):
                value = _interop.one_column(value, arg)
            if kinds[arg] == "source":
                call[arg] = _floats(value, arg)
            elif kinds[arg] == "condition":
                call[arg] = _conditions(value, arg)
            else:
                call[arg] = value
            if kinds[arg] in _SOURCE_KINDS:
                if n is not None and len(call[arg]) != n:
                    raise ValueError(f"{name}(): sources differ in length ({n} and {len(call[arg])})")
                n = len(call[arg])
        if bars is not None:
            store = _bars_store(bars, reads)
            if n is not None and n != len(store):
                raise ValueError(f"{name}(): {n} source values for {len(store)} bars")
            if index is None and _is_frame(bars):
                index = bars.index
        else:
            store = None
        out = _results(d, _collect(cls, store, call), index)
        if fam is None:
            return out
        if not d["tuple"]:
            return _interop.series_out(fam, name, out)
        names = d.get("outputs") or [f"{name}_{k}" for k in range(len(d["result"]))]
        return _interop.frame_out(fam, list(names), list(out))

    params = [inspect.Parameter(s, inspect.Parameter.POSITIONAL_OR_KEYWORD) for s in sources]
    if bars_first:
        params.append(inspect.Parameter("bars", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None))
    params += [inspect.Parameter(a[0], inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                 default=inspect.Parameter.empty if a[0] in d["required"] else a[2])
               for a in d["args"] if a[1] not in _SOURCE_KINDS]
    if reads and not bars_first:
        params.append(inspect.Parameter("bars", inspect.Parameter.KEYWORD_ONLY, default=None))
    params.append(inspect.Parameter("threads", inspect.Parameter.KEYWORD_ONLY, default=None))
    signature = inspect.Signature(params)
    bind = _binder(name, params)
    run.__name__ = run.__qualname__ = name
    run.__module__ = __name__
    run.__signature__ = signature  # type: ignore[attr-defined]
    run.__doc__ = _function_doc(d, cls.__name__)
    return run


def _binder(name: str, params: list[inspect.Parameter]) -> Callable[[tuple, dict], dict[str, Any]]:
    """Binds a call to `params` as Signature.bind would, with the interpreter's messages, at a
    fraction of its cost (it is paid on every call)."""
    order = [p.name for p in params]
    positional = [p.name for p in params if p.kind == inspect.Parameter.POSITIONAL_OR_KEYWORD]
    required = [p.name for p in params if p.default is inspect.Parameter.empty]
    known = set(order)

    def bind(args: tuple, kwargs: dict) -> dict[str, Any]:
        if len(args) > len(positional):
            raise TypeError(f"{name}() takes {len(positional)} positional arguments but {len(args)} were given "
                            "(too many positional arguments)")
        bound = dict(zip(positional, args))
        for key, value in kwargs.items():
            if key not in known:
                raise TypeError(f"{name}() got an unexpected keyword argument '{key}'")
            if key in bound:
                raise TypeError(f"{name}() got multiple values for argument '{key}'")
            bound[key] = value
        for key in required:
            if key not in bound:
                raise TypeError(f"{name}() missing a required argument: '{key}'")
        return bound if not kwargs else {key: bound[key] for key in order if key in bound}

    return bind


def _check_threads(threads: Any) -> None:
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"argument 'threads': expected None or an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"argument 'threads': expected None or a count of at least 1, got {threads}")


def _function_doc(d: dict, class_name: str) -> str:
    bars = ""
    if d["reads"]:
        bars = (f"    bars: the bars whose {', '.join(d['reads'])} it reads: an Ohlcv or a frame with "
                "open/high/low/close/volume columns (any case)\n")
    kinds = d["result"]
    converted = "" if set(kinds) == {"float"} else f", {'/'.join(sorted(set(kinds) - {'float'}))}s as floats"
    if d["tuple"]:
        names = ", ".join(d["outputs"]) or f"{len(kinds)} results"
        result = (f"a tuple of float64 arrays ({names}; na as NaN{converted}); for a Series source a "
                  "DataFrame with those columns on its index")
    else:
        result = f"a float64 array (na as NaN{converted}); for a Series source a Series on its index"
    many = ("A source may also hold many symbols (a 2-D array, a pandas, polars or pyarrow frame; bars as a "
            "frame with (field, symbol) columns): each column runs on its own, on `threads` threads (None: "
            "every core), and the results keep the input's shape. Parameters may be given by position.")
    return (f"{d['summary']}\n\nRuns over the whole input (the streaming form is {class_name}).\n\n"
            f"Arguments:\n{d['arguments']}{bars}    threads: threads for many symbols (None: every core)\n"
            f"\nReturns {result}.\n\n{many}\n")


def _build() -> list[str]:
    names = []
    for class_name in _ext.__all__:
        cls = getattr(_ext, class_name)
        if not isinstance(cls, type) or not hasattr(cls, "_def"):
            continue
        fn = _make_function(cls)
        globals()[class_name] = cls
        globals()[fn.__name__] = fn
        names += [fn.__name__, class_name]
    return names


__all__ = _build()


def __dir__() -> list[str]:
    """The public names only: what tab completion offers."""
    return list(__all__)
