"""Technical indicators under readable names.

Every indicator of ``tarvo._lib`` appears here twice, named by one rule from its generated class
(``Incr_fn_williams_pct_r_2bf449`` gives ``williams_pct_r`` and ``WilliamsPctR``; the keyword
``_31299_length`` gives ``length``):

- a function over a whole input, ``ta.sma(close, length=14)``: sources are the leading positional
  arguments (a NumPy array, a pandas Series or a sequence of floats); indicators that read bar
  fields take the bars as ``bars=`` (an ``Ohlcv`` or a frame with open/high/low/close/volume
  columns); parameters are keywords with their defaults. The result is a float64 array (NaN for
  na, ints and bools as floats), a tuple of arrays for several results, and for a Series as first
  source a Series (or a DataFrame) on its index;
- the streaming class, ``ta.Sma(ctx).next(x, length=14)``: the generated class itself with
  readable keywords, one bar per ``next``, every remaining bar with ``collect``.
"""

from __future__ import annotations

import inspect
import types
from typing import Any, Callable

import tarvo_core as tc

from tarvo import _arrays, _ext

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


def _conditions(x: Any, name: str) -> list:
    """A condition source as a list of bools (None for na: None or NaN)."""
    import numpy as np

    if isinstance(x, str):
        raise TypeError(f"argument '{name}': expected a sequence of bools, not str")
    arr = np.asarray(x)
    if arr.dtype == np.bool_:
        return arr.reshape(-1).tolist()
    return [None if v is None or v != v else bool(v) for v in arr.reshape(-1).tolist()]


def _bars_store(bars: Any, reads: list[str]) -> tc.Ohlcv:
    if isinstance(bars, tc.Ohlcv):
        return bars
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
    if not frame:
        frame["close"] = np.full(len(bars), _NAN)
    return tc.Ohlcv.from_pandas(types.SimpleNamespace(**frame))


def _collect(cls: type, store: tc.Ohlcv | None, args: dict[str, Any]) -> Any:
    """A fresh object of `cls` over every bar of `store`, or over the sources alone when the
    indicator reads no bars (store None), as float64 buffers (one per element of a tuple result).
    The one place that runs an indicator over a whole input."""
    if store is None:
        return cls._over(**args)  # type: ignore[attr-defined]
    return _arrays.collect_array(cls(tc.Ctx(store)), **args)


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


def _make_function(cls: type) -> Callable[..., Any]:
    d = cls._def  # type: ignore[attr-defined]
    name, reads = d["function"], d["reads"]
    sources = [a[0] for a in d["args"] if a[1] in _SOURCE_KINDS]
    kinds = {a[0]: a[1] for a in d["args"]}

    def run(*args: Any, **kwargs: Any) -> Any:
        bound = signature.bind(*args, **kwargs)
        bars = bound.arguments.pop("bars", None)
        if reads and bars is None:
            raise TypeError(f"{name}() needs the bars it reads ({', '.join(reads)}) as bars=")
        first = bound.arguments.get(sources[0]) if sources else None
        index = first.index if _is_series(first) else None
        call: dict[str, Any] = {}
        n = None
        for arg, value in bound.arguments.items():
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
            if index is None and _pandas() is not None and isinstance(bars, _pandas().DataFrame):
                index = bars.index
        else:
            store = None
        return _results(d, _collect(cls, store, call), index)

    params = [inspect.Parameter(s, inspect.Parameter.POSITIONAL_OR_KEYWORD) for s in sources]
    if reads:
        params.append(inspect.Parameter("bars", inspect.Parameter.KEYWORD_ONLY, default=None))
    params += [inspect.Parameter(a[0], inspect.Parameter.KEYWORD_ONLY,
                                 default=inspect.Parameter.empty if a[0] in d["required"] else a[2])
               for a in d["args"] if a[1] not in _SOURCE_KINDS]
    signature = inspect.Signature(params)
    run.__name__ = run.__qualname__ = name
    run.__module__ = __name__
    run.__signature__ = signature  # type: ignore[attr-defined]
    run.__doc__ = _function_doc(d, cls.__name__)
    return run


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
    return (f"{d['summary']}\n\nRuns over the whole input (the streaming form is {class_name}).\n\n"
            f"Arguments:\n{d['arguments']}{bars}\nReturns {result}.\n")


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
