"""tarvo.ta: every indicator of _lib under its readable name, as a function over arrays, Series
and lists, and as a streaming class with readable keywords."""
import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

import tarvo_core as tc
from conftest import hour_bars
from tarvo import _lib, ta

N = 60
GENERATED = [name for name in _lib.__all__ if name.startswith("Incr_fn_")]
rng = np.random.default_rng(11)
CLOSES = 100 + rng.normal(0, 1, N).cumsum()
BARS = tc.Ohlcv.from_bars(hour_bars(N, closes=list(CLOSES)))
FRAME = pd.DataFrame({"Open": BARS.open, "High": BARS.high, "Low": BARS.low, "Close": BARS.close,
                      "Volume": BARS.volume}, index=pd.date_range("2024-01-01", periods=N, freq="h", tz="UTC"))


def readable(generated):
    """The naming rule, written out independently: (function, class)."""
    fn = re.fullmatch(r"Incr_fn_(\w+)_[0-9a-f]{6}", generated).group(1)
    return fn, "".join(part.capitalize() for part in fn.split("_"))


def keywords(cls):
    return [p for p in inspect.signature(cls.next).parameters if p != "self"]


def inputs(generated):
    """Per argument of the generated class: (readable name, kind, value for the run)."""
    cls = getattr(ta, readable(generated)[1])
    out = []
    for k, (name, kind, default) in enumerate(cls._def["args"]):
        if kind == "source":
            x = CLOSES + k  # sources differ from each other
            value = np.where(np.arange(N) % 17 == 5, np.nan, x)
        elif kind == "condition":
            value = [None if i % 13 == 4 else bool(c > 100) for i, c in enumerate(CLOSES)]
        elif default is None and kind in ("length", "int"):
            value = 5
        elif default is None and kind == "float":
            value = 2.5
        else:
            continue  # its default
        out.append((name, kind, value))
    return cls, out


def as_floats(values):
    return np.asarray([np.nan if v is None else float(v) for v in values], dtype=np.float64)


def reference(generated, args):
    """The generated class over the whole store, results as float columns."""
    raw_names = keywords(getattr(_lib, generated))
    by_readable = {re.sub(r"^_\d{5}_", "", n): n for n in raw_names}
    call = {by_readable[name]: (list(value) if kind in ("source", "condition") else value) for name, kind, value in args}
    got = getattr(_lib, generated)(tc.Ctx(BARS)).collect(**call)
    if got and isinstance(got[0], tuple):
        return tuple(as_floats(col) for col in zip(*got))
    return as_floats(got)


def same_bits(a, b):
    return a.dtype == np.float64 and a.tobytes() == np.asarray(b, dtype=np.float64).tobytes()


@pytest.mark.parametrize("generated", GENERATED)
@pytest.mark.parametrize("form", ["array", "series", "list"])
def test_functions_give_what_the_generated_class_gives(generated, form):
    cls, args = inputs(generated)
    fn = getattr(ta, cls._def["function"])
    expected = reference(generated, args)
    index = FRAME.index
    positional, keyword = [], {}
    for name, kind, value in args:
        if kind in ("source", "condition"):
            positional.append(pd.Series(value, index=index) if form == "series" else
                              list(value) if form == "list" else np.asarray(value))
        else:
            keyword[name] = value
    if cls._def["reads"]:
        keyword["bars"] = FRAME if form == "series" else BARS
    got = fn(*positional, **keyword)
    series_out = form == "series"
    if isinstance(expected, tuple):
        if series_out:
            assert isinstance(got, pd.DataFrame) and got.index.equals(index)
            got = tuple(got[c].to_numpy() for c in got.columns)
        assert len(got) == len(expected)
        assert all(same_bits(g, e) for g, e in zip(got, expected))
    else:
        if series_out:
            assert isinstance(got, pd.Series) and got.index.equals(index) and got.name == cls._def["function"]
            got = got.to_numpy()
        assert isinstance(got, np.ndarray) and same_bits(got, expected)


@pytest.mark.parametrize("generated", GENERATED)
def test_names_follow_the_rule(generated):
    fn, class_name = readable(generated)
    cls = getattr(ta, class_name)
    assert getattr(ta, fn).__name__ == fn and cls.__name__ == class_name and cls.__module__ == "tarvo.ta"
    assert cls._def["generated"] == generated
    raw = keywords(getattr(_lib, generated))
    assert keywords(cls) == [re.sub(r"^_\d{5}_", "", n) for n in raw]
    assert inspect.signature(cls.collect).parameters.keys() == inspect.signature(cls.next).parameters.keys()
    for obj in (cls, cls.next, cls.collect, getattr(ta, fn)):
        assert obj.__doc__ and len(obj.__doc__.strip()) > 40


def test_the_examples_of_the_rule():
    assert ta.Sma._def["generated"] == "Incr_fn_sma_73aeaf"
    assert keywords(ta.Sma) == ["src", "length"]
    assert str(inspect.signature(ta.sma)) == "(src, length=14, *, threads=None)"


def test_streaming_class_steps_as_the_generated_one():
    ours, theirs = ta.Sma(tc.Ctx(BARS)), _lib.Incr_fn_sma_73aeaf(tc.Ctx(BARS))
    for c in CLOSES[:20]:
        assert math.isnan(a := ours.next(c, length=3)) == math.isnan(b := theirs.next(c, 3)) and (a == b or a != a)
    assert ours.collect(list(CLOSES), length=3) == theirs.collect(list(CLOSES), 3)


def test_streaming_errors_use_the_readable_names():
    sma = ta.Sma(tc.Ctx(BARS))
    with pytest.raises(ValueError, match="argument 'length': length must be at least 1"):
        sma.next(1.0, length=0)
    with pytest.raises(TypeError, match="unexpected keyword argument '_31299_length'"):
        sma.next(1.0, _31299_length=3)
    with pytest.raises(TypeError, match="argument 'src'"):
        sma.next("x")


def test_function_argument_errors():
    with pytest.raises(TypeError, match="unexpected keyword argument 'lenght'"):
        ta.sma([1.0, 2.0], lenght=2)
    with pytest.raises(TypeError, match="argument 'src'"):
        ta.sma("abc")
    with pytest.raises(ValueError, match="length must be at least 1"):
        ta.sma([1.0], length=0)
    with pytest.raises(TypeError, match="bars="):
        ta.vwma([1.0, 2.0])
    with pytest.raises(ValueError, match="3 source values for 60 bars"):
        ta.vwma([1.0, 2.0, 3.0], bars=BARS)
    with pytest.raises(ValueError, match="'volume'"):
        ta.vwma(CLOSES, bars=FRAME.drop(columns="Volume"))


def test_series_results_keep_the_index_and_an_empty_input_gives_an_empty_result():
    s = pd.Series([1.0, 2.0, 3.0, 4.0], index=list("abcd"))
    out = ta.sma(s, length=2)
    assert list(out.index) == list("abcd") and out.tolist()[1:] == [1.5, 2.5, 3.5]
    assert ta.sma(np.array([])).shape == (0,)


def test_named_columns_and_bars_frames():
    s = pd.Series(CLOSES, index=FRAME.index)
    bands = ta.bollinger_bands(s, length=5)
    assert list(bands.columns) == ["upper", "lower"] and bands.index.equals(FRAME.index)
    atr = ta.atr(bars=FRAME, length=5)
    assert isinstance(atr, pd.Series) and atr.index.equals(FRAME.index)
    assert same_bits(atr.to_numpy(), ta.atr(bars=BARS, length=5))
    trend = ta.supertrend(CLOSES, bars=BARS, factor=3.0, atr_period=10)
    assert isinstance(trend, tuple) and set(np.unique(trend[1][~np.isnan(trend[1])])) <= {-1.0, 1.0}


def test_required_length_is_a_required_keyword():
    assert inspect.signature(ta.stdev).parameters["length"].default is inspect.Parameter.empty
    with pytest.raises(TypeError, match="length"):
        ta.stdev(CLOSES)


@pytest.mark.parametrize("form", [
    lambda c: np.array([bool(v) if v is not None else False for v in c]),  # no na in a bool array
    lambda c: np.array([np.nan if v is None else float(v) for v in c]),
    lambda c: np.array([np.nan if v is None else 3.0 * v for v in c]),    # nonzero is true
    lambda c: pd.Series([pd.NA if v is None else v for v in c], dtype="boolean"),
    lambda c: np.array([pd.NA if v is None else v for v in c], dtype=object),
])
def test_a_condition_array_reads_as_its_list_of_bools(form):
    cond = [False, True, False, None, False, True, True, False, None, False]
    want_list = cond if form(cond).dtype != np.bool_ else [bool(v) for v in cond]
    got = ta.barssince(form(cond))
    want = ta.barssince(want_list)
    np.testing.assert_array_equal(np.asarray(got, dtype=float), np.asarray(want, dtype=float))
