"""tarvo.ta over many symbols at once: 2-D arrays, pandas/polars/pyarrow frames, bars of many
symbols, the thread pool, talib-style positional calls, and Arrow interchange."""
import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc
from tarvo import _arrays, ta

pl = pytest.importorskip("polars")
pa = pytest.importorskip("pyarrow")

N, SYMBOLS = 80, ["AAA", "BBB", "CCC", "DDD"]
FUNCTIONS = [n for n in ta.__all__ if n[0].islower()]
DEFS = {getattr(ta, n)._def["function"]: getattr(ta, n)._def for n in ta.__all__ if n[0].isupper()}
rng = np.random.default_rng(28)
# Prices with na gaps at different bars in each symbol.
CLOSES = 100 + rng.normal(0, 1, (N, len(SYMBOLS))).cumsum(axis=0)
CLOSES[np.arange(N) % 19 == 7, 1] = np.nan
CLOSES[40:43, 2] = np.nan
FIELDS = {"open": CLOSES + rng.normal(0, 0.3, CLOSES.shape), "close": CLOSES,
          "high": CLOSES + 1 + rng.random(CLOSES.shape), "low": CLOSES - 1 - rng.random(CLOSES.shape),
          "volume": rng.uniform(1, 100, CLOSES.shape)}
INDEX = pd.date_range("2024-01-01", periods=N, freq="h", tz="UTC")
BARS = pd.concat({f: pd.DataFrame(v, index=INDEX, columns=SYMBOLS) for f, v in FIELDS.items()}, axis=1)


def one_symbol(j):
    return pd.DataFrame({f: v[:, j] for f, v in FIELDS.items()}, index=INDEX)


def block(d, k):
    """The values of the k-th source argument for every symbol (conditions as bools with None)."""
    kind = d["args"][k][1]
    x = CLOSES + k
    if kind == "condition":
        return np.array([[None if np.isnan(v) else bool(v > 100 + k) for v in row] for row in x], dtype=object)
    return x


def params(d):
    """Non-default values for the parameters that need one."""
    return {n: (5 if kind in ("length", "int") else 2.5) for n, kind, default in d["args"]
            if kind not in ("source", "condition") and default is None}


def sources(d):
    return [k for k, a in enumerate(d["args"]) if a[1] in ("source", "condition")]


def per_column(fn, d, j):
    """The column-by-column reference: the one-symbol call."""
    args = [block(d, k)[:, j].copy() for k in sources(d)]
    if d["args"] and any(a[1] == "condition" for a in d["args"]):
        args = [list(a) for a in args]
    kw = params(d)
    if d["reads"]:
        kw["bars"] = one_symbol(j)
    out = fn(*args, **kw)
    if d["tuple"]:
        return tuple(np.asarray(o, dtype=np.float64) for o in (out.T.to_numpy() if isinstance(out, pd.DataFrame) else out))
    return np.asarray(out, dtype=np.float64)


def expected(fn, d):
    cols = [per_column(fn, d, j) for j in range(len(SYMBOLS))]
    if d["tuple"]:
        return tuple(np.column_stack([c[k] for c in cols]) for k in range(len(d["result"])))
    return (np.column_stack(cols),)


def as_input(x, form, kind):
    if form == "array":
        return x if kind == "condition" else np.asfortranarray(x)
    df = pd.DataFrame(x, index=INDEX, columns=SYMBOLS)
    if form == "pandas":
        return df
    data = {s: [None if v is None or v != v else v for v in x[:, j]] for j, s in enumerate(SYMBOLS)}
    return pl.DataFrame(data) if form == "polars" else pa.table(data)


def as_arrays(got, d, form):
    parts = got if d["tuple"] else (got,)
    if form == "pandas":
        assert all(isinstance(p, pd.DataFrame) and p.index.equals(INDEX) and list(p.columns) == SYMBOLS for p in parts)
    if form in ("polars", "pyarrow"):
        assert all(type(p).__module__.startswith(form) for p in parts)
        assert all(list(p.columns if form == "polars" else p.column_names) == SYMBOLS for p in parts)
        parts = tuple(np.column_stack([np.asarray(p[s], dtype=np.float64) for s in SYMBOLS]) for p in parts)
    return tuple(np.asarray(p, dtype=np.float64) for p in parts)


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("form", ["array", "pandas", "polars", "pyarrow"])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_every_indicator_over_many_symbols_equals_its_runs_one_symbol_at_a_time(function, form, threads):
    fn, d = getattr(ta, function), DEFS[function]
    if not sources(d) and form in ("polars", "pyarrow"):
        pytest.skip("bars of many symbols are a pandas frame")
    args = [as_input(block(d, k), form, d["args"][k][1]) for k in sources(d)]
    kw = params(d)
    if d["reads"]:
        kw["bars"] = BARS
    got = as_arrays(fn(*args, threads=threads, **kw), d, form if sources(d) else "pandas")
    want = expected(fn, d)
    assert len(got) == len(want) and all(same_bits(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("order", ["C", "F"])
def test_price_blocks_in_either_memory_order_give_the_same_bits(order):
    # The native run reads each symbol's bars where they lie in a block; a block in row order
    # (columns not contiguous) is read through a copy of each column.
    want = np.asarray(ta.atr(BARS, 5), dtype=np.float64)
    blocks = {f: np.array(FIELDS[f], order=order) for f in ("high", "low", "close")}
    got = np.asarray(ta.Atr._columns(1, blocks, 5), dtype=np.float64)
    assert same_bits(got, want)


def test_results_keep_the_shape_and_order_of_the_input():
    c_order = np.ascontiguousarray(CLOSES)
    for x in (c_order, np.asfortranarray(CLOSES), CLOSES[:, ::-1], CLOSES[::2]):
        got = ta.ema(x, 7, threads=2)
        assert got.shape == x.shape
        assert all(same_bits(got[:, j], ta.ema(np.ascontiguousarray(x[:, j]), 7)) for j in range(x.shape[1]))
    assert ta.sma(np.empty((5, 0))).shape == (5, 0) and ta.sma(np.empty((0, 3))).shape == (0, 3)
    upper, lower = ta.bollinger_bands(pd.DataFrame(CLOSES, columns=SYMBOLS), 10)
    assert list(upper.columns) == SYMBOLS and upper.shape == CLOSES.shape


def test_nulls_read_as_nan():
    with_nan = np.array([1.0, np.nan, 3.0, 4.0, np.nan, 6.0, 7.0])
    want = ta.rsi(with_nan, 3)
    nullable = [None if v != v else v for v in with_nan]
    assert same_bits(ta.rsi(pd.Series(nullable, dtype="Float64"), 3).to_numpy(), want)
    assert same_bits(ta.rsi(pl.Series(nullable), 3).to_numpy(), want)
    assert same_bits(np.asarray(ta.rsi(pa.array(nullable), 3)), want)
    frame = pd.DataFrame({"a": pd.array(nullable, dtype="Float64"), "b": pd.array([1, 2, None, 4, 5, 6, 7], dtype="Int64")})
    got = ta.rsi(frame, 3)
    assert same_bits(got["a"].to_numpy(), want)
    assert same_bits(got["b"].to_numpy(), ta.rsi(np.array([1, 2, np.nan, 4, 5, 6, 7.0]), 3))


def test_a_float64_arrow_column_is_read_where_it_lies():
    s = pl.Series("x", np.arange(1000, dtype=np.float64))
    address = s.to_numpy(allow_copy=False).__array_interface__["data"][0]  # polars' own buffer
    (name, values, kind, *_), = _arrays.arrow_columns(s)
    assert name == "x" and kind == "float" and np.asarray(values).__array_interface__["data"][0] == address
    arr = pa.array(np.arange(10.0)).slice(3)
    (_, values, *_), = _arrays.arrow_columns(arr)
    assert np.asarray(values).__array_interface__["data"][0] == arr.buffers()[1].address + 3 * 8
    # A frame's columns reach the native run as they are: the many-symbol run takes their memory.
    frame = pl.DataFrame({"a": np.arange(50.0), "b": np.arange(50.0) * 2})
    cols = tarvo._interop.float_columns(frame, "src")
    assert [c.__array_interface__["data"][0] for c in cols.values()] == \
        [frame[c].to_numpy(allow_copy=False).__array_interface__["data"][0] for c in "ab"]
    # ... and stay alive as long as a view does, after the frame is gone.
    del frame, s
    assert list(cols["b"][:3]) == [0.0, 2.0, 4.0]


@pytest.mark.parametrize("family", ["polars", "pyarrow"])
def test_results_go_out_to_arrow_on_their_own_memory(family):
    # A many-column result becomes a frame of the input's family built on the result block: each
    # column is the block's own memory, and it outlives everything but the frame.
    data = {"a": np.arange(20.0), "b": np.arange(20.0) ** 1.5, "c": np.full(20, np.nan)}
    frame = pl.DataFrame(data) if family == "polars" else pa.table(data)
    out = ta.sma(frame, 3)
    want = ta.sma(np.column_stack(list(data.values())), 3)
    if family == "polars":
        cols = [out[c].to_numpy(allow_copy=False) for c in out.columns]
        assert out.columns == list(data)
    else:
        cols = [np.asarray(out.column(c).chunk(0)) for c in out.column_names]
        assert out.column_names == list(data)
    addresses = [c.__array_interface__["data"][0] for c in cols]
    assert [b - addresses[0] for b in addresses] == [0, 20 * 8, 40 * 8]  # one block, column after column
    del frame
    assert all(same_bits(c, want[:, j]) for j, c in enumerate(cols))
    # A tuple result's frame (one column per element) takes its arrays as they are, too.
    bands = ta.bollinger_bands(pl.Series(np.arange(30.0)) if family == "polars" else pa.array(np.arange(30.0)), 5, 2.0)
    assert same_bits(np.asarray(bands[bands.columns[0]] if family == "polars" else bands.column(0)),
                     ta.bollinger_bands(np.arange(30.0), 5, 2.0)[0])


def test_arrow_stream_refuses_what_it_cannot_lend():
    with pytest.raises(TypeError, match="not a contiguous float64 array"):
        _arrays.arrow_stream(["a"], [np.arange(4)])
    with pytest.raises(TypeError, match="not a contiguous float64 array"):
        _arrays.arrow_stream(["a"], [np.arange(8.0)[::2]])
    with pytest.raises(ValueError, match="differ in length"):
        _arrays.arrow_stream(["a", "b"], [np.arange(4.0), np.arange(5.0)])
    with pytest.raises(ValueError, match="2 names for 1 columns"):
        _arrays.arrow_stream(["a", "b"], [np.arange(4.0)])


def test_arrow_columns_of_every_kind():
    t = pa.table({"f32": pa.array([1.5, None], pa.float32()), "u8": pa.array([1, 2], pa.uint8()),
                  "flag": pa.array([True, None]), "when": pa.array([0, None], pa.timestamp("ms", tz="Europe/Paris")),
                  "day": pa.array([1, 2], pa.date32()), "text": ["a", "b"]})
    got = {name: (None if v is None else np.asarray(v).tolist(), kind, unit, tz)
           for name, v, kind, unit, tz in _arrays.arrow_columns(t)}
    nan = got["f32"][0][1]
    assert nan != nan and got["f32"][0][0] == 1.5
    assert got["u8"] == ([1.0, 2.0], "float", "", "") and got["flag"][0][0] == 1.0
    assert got["when"] == ([0, -(2**63)], "time", "ms", "Europe/Paris")
    assert got["day"] == ([1, 2], "time", "D", "")
    assert got["text"] == (None, "other", "u", "")
    chunked = pa.chunked_array([[1.0, 2.0], [3.0]])
    assert np.asarray(_arrays.arrow_columns(chunked)[0][1]).tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("call, error, match", [
    (lambda: ta.sma(np.zeros((3, 4, 5))), TypeError, "argument 'src': expected a one- or two-dimensional"),
    (lambda: ta.sma(pd.DataFrame({"a": [1.0, 2.0], "name": ["x", "y"]})), TypeError, "argument 'src': column 'name'"),
    (lambda: ta.sma(pl.DataFrame({"a": [1.0, 2.0], "name": ["x", "y"]})), TypeError, "argument 'src': column 'name'"),
    (lambda: ta.crossover(np.zeros((5, 2)), np.zeros((5, 3))), ValueError, "argument 'source2' has shape"),
    (lambda: ta.crossover(np.zeros((5, 2)), np.zeros(5)), ValueError, "argument 'source2' is one-dimensional"),
    (lambda: ta.vwma(np.zeros((N - 1, 4)), bars=BARS), ValueError, "the bars 80 bars of 4 symbols"),
    (lambda: ta.atr(bars=BARS.drop(columns="low")), ValueError, "argument 'bars': the frame has no 'low' field"),
    (lambda: ta.vwma(np.zeros((N, 4)), bars=one_symbol(0)), TypeError, r"argument 'bars': .*\(field, symbol\)"),
    (lambda: ta.sma(np.zeros((5, 2)), threads=0), ValueError, "argument 'threads'"),
    (lambda: ta.sma(np.zeros(5), threads=0), ValueError, "argument 'threads'"),
    (lambda: ta.sma(np.zeros((5, 2)), threads="2"), TypeError, "argument 'threads'"),
])
def test_bad_input_names_the_argument(call, error, match):
    with pytest.raises(error, match=match):
        call()


# --- talib-style positional calls -------------------------------------------------------------

@pytest.mark.parametrize("function", FUNCTIONS)
def test_positional_parameters_equal_keywords(function):
    fn, d = getattr(ta, function), DEFS[function]
    srcs = [block(d, k)[:, 0].copy() for k in sources(d)]
    srcs = [list(s) if d["args"][k][1] == "condition" else s for k, s in zip(sources(d), srcs)]
    # Every parameter given, each a value other than its default, in the order of the definition.
    values = {n: (default + 1 if kind in ("length", "int") and default is not None else
                  not default if kind == "bool" else 5 if kind in ("length", "int") else 2.5)
              for n, kind, default in d["args"] if kind not in ("source", "condition")}
    bars = one_symbol(0)
    by_keyword = fn(*srcs, **values, **({"bars": bars} if d["reads"] else {}))
    positional = [*srcs, *values.values()]
    by_position = fn(bars, *positional) if d["reads"] else fn(*positional)
    for a, b in zip(*(((x,) if not d["tuple"] else tuple(x.T.to_numpy()) if isinstance(x, pd.DataFrame) else x)
                      for x in (by_keyword, by_position))):
        assert same_bits(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64))


def test_talib_style_examples():
    close = FIELDS["close"][:, 0].copy()
    assert same_bits(ta.rsi(close, 14), ta.rsi(close, length=14))
    assert all(same_bits(a, b) for a, b in zip(ta.bollinger_bands(close, 20, 2.0), ta.bollinger_bands(close, length=20, mult=2.0)))
    df = one_symbol(0)
    assert same_bits(ta.atr(df, 14).to_numpy(), ta.atr(bars=df, length=14).to_numpy())
    assert same_bits(ta.vwma(df, df["close"], 5).to_numpy(), ta.vwma(df["close"], bars=df, length=5).to_numpy())
    assert str(inspect.signature(ta.atr)) == "(bars=None, length=14, *, threads=None)"
    with pytest.raises(TypeError, match="multiple values for argument 'length'"):
        ta.rsi(close, 14, length=14)
    with pytest.raises(TypeError, match="too many positional arguments"):
        ta.rsi(close, 14, 3)


# --- the pool -----------------------------------------------------------------------------------

def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_the_pool_is_made_once_never_for_one_column_and_gone_at_exit():
    done = run_python("""
        import atexit, os
        threads = lambda: len(os.listdir("/proc/self/task"))
        # Registered first, so it runs last: after tarvo's own exit hook.
        atexit.register(lambda: print("threads at exit", threads() - before))
        import numpy as np
        from tarvo import _arrays, ta
        before = threads()
        x = np.random.default_rng(1).normal(size=(500, 8))
        ta.sma(x[:, 0], 5, threads=4); ta.sma(x[:, :1], 5, threads=4); ta.sma(x, 5, threads=1)
        print("after one column", _arrays.thread_pool_size())
        first = ta.sma(x, 5, threads=3)
        print("after a run", _arrays.thread_pool_size())
        again = ta.sma(x, 5, threads=3)
        print("reused", _arrays.thread_pool_size(), first.tobytes() == again.tobytes(), threads() - before)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["after one column 0", "after a run 2", "reused 2 True 2", "threads at exit 0"]


def test_an_error_in_one_column_stops_the_run_with_that_error():
    with pytest.raises(ValueError, match="length must be at least 1"):
        ta.sma(CLOSES, 0, threads=2)


def test_from_frame_and_to_frame_with_arrow_tables():
    pdf = one_symbol(0).rename(columns=str.capitalize)
    pdf.index.name = "time"
    want = tarvo.from_frame(pdf, "1h")
    for table in (pl.from_pandas(pdf.reset_index()), pa.Table.from_pandas(pdf.reset_index())):
        got = tarvo.from_frame(table, "1h")
        assert got.to_pandas().equals(want.to_pandas()) and repr(got.timeframe) == repr(want.timeframe)
    polars_frame = tarvo.to_frame(want, backend="polars")
    assert polars_frame.columns == list(tarvo.to_frame(want).columns)
    assert polars_frame["open_time"].dtype == pl.Datetime("us", "UTC")
    assert tarvo.from_frame(polars_frame.rename({"open_time": "time"}), "1h").to_pandas().equals(want.to_pandas())
    table = tarvo.to_frame(want, backend="pyarrow")
    frame = tarvo.to_frame(want)
    assert table.column_names == list(frame.columns) and table.schema.field("close_time").type == pa.timestamp("us", "UTC")
    assert all(table[c].to_pylist() == frame[c].tolist() for c in ("open", "high", "low", "close", "volume"))
    assert table["open_time"].to_pylist() == [t.to_pydatetime() for t in frame["open_time"]]
    naive = pl.from_pandas(pdf.reset_index()).with_columns(pl.col("time").dt.replace_time_zone(None))
    with pytest.raises(ValueError, match="no time zone"):
        tarvo.from_frame(naive)
    assert tarvo.from_frame(naive, "1h", naive_utc=True).to_pandas().equals(want.to_pandas())
    with pytest.raises(ValueError, match="argument 'backend'"):
        tarvo.to_frame(want, backend="excel")


# --- NaN policy -------------------------------------------------------------------------------

X = np.arange(1.0, 25.0)
HOLE = 6
X_NAN = X.copy()
X_NAN[HOLE] = np.nan


@pytest.mark.parametrize("function", ["sma", "wma", "highest", "lowest", "stdev", "dev", "bollinger_bands"])
def test_a_nan_leaves_a_window_indicator_once_it_leaves_the_window(function):
    length = 4
    clean, holed = getattr(ta, function)(X, length), getattr(ta, function)(X_NAN, length)
    clean, holed = (clean, holed) if isinstance(clean, tuple) else ((clean,), (holed,))
    for c, h in zip(clean, holed):
        assert same_bits(c[HOLE + length:], h[HOLE + length:]) and same_bits(c[:HOLE], h[:HOLE])


@pytest.mark.parametrize("function", ["ema", "rma", "rsi", "cum", "change", "momentum"])
def test_a_nan_gives_nan_at_its_bar_and_not_ever_after(function):
    fn = getattr(ta, function)
    out = fn(X_NAN) if function in ("cum", "change") else fn(X_NAN, 3)
    assert np.isnan(out[HOLE]) and not np.isnan(out[-5:]).any()


def test_cum_starts_again_after_a_nan():
    assert ta.cum(X_NAN)[HOLE + 1:HOLE + 3].tolist() == [8.0, 8.0 + 9.0]


@pytest.mark.parametrize("heading", ["## Many symbols at once", "## polars and Arrow"])
def test_readme_examples_run(heading):
    text = open(os.path.join(os.path.dirname(__file__), "..", "README.md")).read()
    section = text[text.index(heading):]
    start = section.index("```python\n") + len("```python\n")
    exec(compile(section[start:section.index("```", start)], heading, "exec"), {})
