import datetime as dt
import math
import sys
from types import SimpleNamespace

import pytest

import tarvo_core as tc
from conftest import utc, hour_bars

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

NAN = float("nan")
COLUMNS = ["open_time", "close_time", "open", "high", "low", "close", "volume"]
PRICES = COLUMNS[2:]


def fields(bar):
    vals = (bar.open, bar.high, bar.low, bar.close, bar.volume)
    return (bar.open_time, bar.close_time) + tuple("nan" if math.isnan(v) else v for v in vals)


def rows(store):
    return [fields(b) for b in store.bars]


@pytest.fixture
def mixed():
    """Bars with NaN prices, absent times, microseconds and times before 1970."""
    bars = hour_bars(4, start=utc(1969, 12, 31, 22, 0, 0, 123456))
    bars[1].open = NAN
    bars[1].volume = NAN
    bars[2].open_time = None
    bars[3].close_time = None
    bars[3].high = -math.inf
    return bars


# --- from_pandas --------------------------------------------------------------------------------

def test_time_column_fallback():
    t = [utc(2024, 1, 1, h) for h in range(3)]
    df = pd.DataFrame({"time": t, "open": [1.0, 2, 3], "high": [2.0, 3, 4], "low": [0.5, 1, 2],
                       "close": [1.5, 2.5, 3.5], "volume": [10.0, 20, 30]})
    out = tc.Ohlcv.from_pandas(df)
    assert rows(out) == [(t[0], None, 1.0, 2.0, 0.5, 1.5, 10.0),
                         (t[1], None, 2.0, 3.0, 1.0, 2.5, 20.0),
                         (t[2], None, 3.0, 4.0, 2.0, 3.5, 30.0)]
    assert repr(out.timeframe) == "Unknown"


def test_time_is_consulted_only_without_any_open_time_attribute():
    t = [utc(2024, 1, 1)]
    out = tc.Ohlcv.from_pandas(SimpleNamespace(open_time=None, time=t, close=[1.0]))
    assert rows(out) == [(None, None, "nan", "nan", "nan", 1.0, "nan")]


@pytest.mark.parametrize("make", [
    lambda: pd.DataFrame({"close": [1.0, 2.0, 3.0]}),
    lambda: SimpleNamespace(close=(1, 2, 3), open=None),
    lambda: SimpleNamespace(close=np.array([1, 2, 3], dtype=np.int16)),
])
def test_only_close_column(make):
    assert rows(tc.Ohlcv.from_pandas(make())) == [(None, None, "nan", "nan", "nan", float(c), "nan") for c in (1, 2, 3)]


@pytest.mark.parametrize("obj", [object(), SimpleNamespace(), pd.DataFrame({"x": [1, 2]}), {"close": [1.0]}])
def test_no_known_names_gives_empty_store(obj):
    assert len(tc.Ohlcv.from_pandas(obj)) == 0


@pytest.mark.parametrize("obj, column", [
    (SimpleNamespace(open_time=[utc(2024, 1, 1)] * 3, volume=[1.0, 2.0]), "volume"),
    (SimpleNamespace(close_time=[None] * 2, open=[1.0, 2.0], high=[1.0]), "high"),
    (SimpleNamespace(time=[None], close=[1.0, 2.0]), "close"),
    (SimpleNamespace(open_time=pd.Series([utc(2024, 1, 1)] * 3), volume=pd.Series([1.0, 2.0])), "volume"),
])
def test_length_mismatch_names_the_column(obj, column):
    with pytest.raises(ValueError, match=f"'{column}'"):
        tc.Ohlcv.from_pandas(obj)


@pytest.mark.parametrize("obj, exc, msg", [
    (SimpleNamespace(close="123"), TypeError, "^Can't extract `str` to `Vec`$"),
    (SimpleNamespace(open_time="2024"), TypeError, "^Can't extract `str` to `Vec`$"),
    (SimpleNamespace(close=3.0), TypeError, "float"),
    (SimpleNamespace(close=[1.0, "x"]), TypeError, "str"),
    (SimpleNamespace(close=[1.0, None]), TypeError, "NoneType"),
    (SimpleNamespace(open_time=[dt.datetime(2024, 1, 1)]), TypeError, "^expected a datetime with non-None tzinfo$"),
    (SimpleNamespace(open_time=[dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1)))]),
     ValueError, "^expected datetime.timezone.utc$"),
    (SimpleNamespace(close_time=[1.5]), TypeError, "float"),
    # the same refusals on the array paths
    (pd.DataFrame({"open_time": pd.to_datetime(["2024-01-01"])}), TypeError, "^expected a datetime with non-None tzinfo$"),
    (SimpleNamespace(open_time=np.array(["2024-01-01"], dtype="datetime64[s]")), TypeError, "non-None tzinfo"),
    (pd.DataFrame({"time": pd.date_range("2024", periods=2, freq="h", tz="Europe/Paris")}),
     ValueError, "^expected datetime.timezone.utc$"),
    (pd.DataFrame({"close": ["1.0"]}), TypeError, "str"),
])
def test_conversion_errors(obj, exc, msg):
    with pytest.raises(exc, match=msg):
        tc.Ohlcv.from_pandas(obj)


def test_lookup_errors_other_than_attribute_error_propagate():
    class Frame:
        close = [1.0]

        @property
        def volume(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        tc.Ohlcv.from_pandas(Frame())


def test_column_with_a_false_length_is_refused_without_reserving_it():
    class Liar:
        def __len__(self):
            return 10**17

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return 1.0

    with pytest.raises(IndexError):
        tc.Ohlcv.from_pandas(SimpleNamespace(close=Liar()))


def _frames(bars):
    """One set of bars as every kind of input: frame, numpy arrays, lists, tuples, object arrays."""
    cols = {c: [getattr(b, c) for b in bars] for c in COLUMNS}
    frame = pd.DataFrame(cols)
    numpy = SimpleNamespace(**{c: np.array(cols[c], dtype=float) for c in PRICES},
                            open_time=frame.open_time, close_time=frame.close_time)
    return {
        "frame": frame,
        "frame-indexed": frame.set_index(pd.Index([f"r{i}" for i in range(len(bars))])),
        "numpy": numpy,
        "lists": SimpleNamespace(**cols),
        "tuples": SimpleNamespace(**{c: tuple(v) for c, v in cols.items()}),
        "objects": SimpleNamespace(**{c: np.array(v, dtype=object) for c, v in cols.items()}),
        "series-objects": SimpleNamespace(**{c: pd.Series(v, dtype=object) for c, v in cols.items()}),
    }


@pytest.mark.parametrize("kind", ["frame", "frame-indexed", "numpy", "lists", "tuples", "objects", "series-objects"])
def test_every_input_path_gives_the_same_store(mixed, kind):
    assert rows(tc.Ohlcv.from_pandas(_frames(mixed)[kind])) == [fields(b) for b in mixed]


@pytest.mark.parametrize("arr", [
    np.arange(12, dtype=np.float64)[::3],
    np.arange(4, dtype=np.float32) + np.float32(0.1),
    np.array([2**53 + 1, -(2**62), 3, 0], dtype=np.int64),
    np.array([2**64 - 1, 1, 2, 3], dtype=np.uint64),
    np.array([True, False, True, True]),
    np.array([1, 2, 3, 4], dtype=">f8"),
    np.array([1, 2, 3, 4], dtype=np.float16),
    np.arange(8, dtype=np.int32).reshape(4, 2)[:, 1],
])
def test_numeric_arrays_match_element_conversion(arr):
    fast = tc.Ohlcv.from_pandas(SimpleNamespace(close=arr)).close
    assert fast == [float(x) for x in arr.tolist()]
    assert tc.Ohlcv.from_pandas(SimpleNamespace(close=list(arr))).close == fast


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetime_columns_at_any_resolution(unit):
    t = [utc(1969, 12, 31, 23, 59, 59, 999999), None, utc(2024, 2, 29, 12, 0, 0, 250000)]
    s = pd.Series(t, dtype=f"datetime64[{unit}, UTC]")
    keep = {"s": lambda x: x.replace(microsecond=0), "ms": lambda x: x.replace(microsecond=x.microsecond // 1000 * 1000)}
    exp = [None if x is None else keep.get(unit, lambda y: y)(x) for x in t]
    assert tc.Ohlcv.from_pandas(SimpleNamespace(open_time=s)).open_time == exp
    assert tc.Ohlcv.from_pandas(SimpleNamespace(open_time=list(s))).open_time == exp


def test_nanoseconds_are_cut_to_microseconds_on_both_paths():
    s = pd.Series(pd.to_datetime([-1, 1_500_000_001_999], unit="ns", utc=True))
    exp = [utc(1969, 12, 31, 23, 59, 59, 999999), utc(1970, 1, 1, 0, 25, 0, 1)]
    assert tc.Ohlcv.from_pandas(SimpleNamespace(open_time=s)).open_time == exp
    assert tc.Ohlcv.from_pandas(SimpleNamespace(open_time=s.astype(object))).open_time == exp


@pytest.mark.parametrize("col", [
    pd.Series([pd.NaT, pd.NaT], dtype="datetime64[ns, Europe/Paris]"),   # zone irrelevant without instants
    pd.Series([pd.NaT, pd.NaT], dtype="datetime64[ns]"),
    [pd.NaT, None],
    np.array(["NaT", "NaT"], dtype="datetime64[us]"),
])
def test_absent_only_time_columns(col):
    assert tc.Ohlcv.from_pandas(SimpleNamespace(close_time=col)).close_time == [None, None]


# --- to_pandas ----------------------------------------------------------------------------------

def test_to_pandas_columns_and_values(mixed):
    df = tc.Ohlcv.from_bars(mixed).to_pandas()
    assert list(df.columns) == COLUMNS
    assert isinstance(df.index, pd.RangeIndex) and len(df) == 4
    assert str(df.open_time.dt.tz) == "UTC" and str(df.close_time.dt.tz) == "UTC"
    assert df.open_time.iloc[0] == utc(1969, 12, 31, 22, 0, 0, 123456)
    assert df.open_time.isna().tolist() == [False, False, True, False]
    assert math.isnan(df.open.iloc[1]) and df.high.iloc[3] == -math.inf
    assert df.close.tolist() == [100.0, 101.0, 102.0, 103.0]


def test_to_pandas_passes_one_dict_of_lists(monkeypatch):
    calls = []
    monkeypatch.setattr(pd, "DataFrame", lambda *a, **k: calls.append((a, k)) or "frame")
    assert tc.Ohlcv().to_pandas() == "frame"
    store = tc.Ohlcv.from_bars([tc.OhlcvBar(utc(2024, 1, 1), None, 1, 2, 0.5, 1.5)])
    store.to_pandas()
    (empty, no_kw), (one, _) = calls
    assert no_kw == {} and list(empty[0]) == COLUMNS and all(v == [] for v in empty[0].values())
    d = one[0]
    assert d["open_time"] == [utc(2024, 1, 1)] and d["close_time"] == [None] and d["open"] == [1.0]
    assert math.isnan(d["volume"][0]) and all(type(v) is list for v in d.values())


def test_to_pandas_errors_pass_through(monkeypatch, store3):
    def boom(data):
        raise ZeroDivisionError("frame")
    monkeypatch.setattr(pd, "DataFrame", boom)
    with pytest.raises(ZeroDivisionError, match="frame"):
        store3.to_pandas()
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError):
        store3.to_pandas()


@pytest.mark.parametrize("edit", [
    lambda bars: None,
    lambda bars: [setattr(b, "close_time", None) for b in bars],              # an all-None column
    lambda bars: [setattr(b, "open_time", None) or setattr(b, "volume", NAN) for b in bars],
    lambda bars: bars.clear(),
])
def test_round_trip_bar_for_bar(mixed, edit):
    edit(mixed)
    src = tc.Ohlcv.from_bars(mixed)
    back = tc.Ohlcv.from_pandas(src.to_pandas())
    assert rows(back) == rows(src)


# --- OhlcvBar.to_dict / from_dict ---------------------------------------------------------------

def test_to_dict_keys_and_values():
    b = tc.OhlcvBar(utc(2024, 1, 1), None, 1, 2, 0.5, 1.5)
    d = b.to_dict()
    assert list(d) == COLUMNS
    assert d["open_time"] == utc(2024, 1, 1) and d["close_time"] is None
    assert [d[k] for k in PRICES[:4]] == [1.0, 2.0, 0.5, 1.5] and math.isnan(d["volume"])
    assert type(d["open"]) is float


def test_from_dict_reads_attributes(mixed):
    for b in mixed:
        assert fields(tc.OhlcvBar.from_dict(b)) == fields(b)
    ns = SimpleNamespace(open_time=None, close_time=utc(2024, 1, 1), open=1, high=2, low=0, close=1, volume=5)
    assert fields(tc.OhlcvBar.from_dict(ns)) == (None, utc(2024, 1, 1), 1.0, 2.0, 0.0, 1.0, 5.0)
    row = pd.DataFrame({c: [getattr(mixed[2], c)] for c in COLUMNS}).iloc[0]   # NaT open time
    assert fields(tc.OhlcvBar.from_dict(row)) == fields(mixed[2])


def test_from_dict_copies_bar_independently():
    b = tc.OhlcvBar(utc(2024, 1, 1), utc(2024, 1, 2), 1, 2, 0.5, 1.5, 3)
    c = tc.OhlcvBar.from_dict(b)
    c.close = 9.0
    assert b.close == 1.5


@pytest.mark.parametrize("obj, exc", [
    (tc.OhlcvBar().to_dict(), AttributeError),
    (SimpleNamespace(open_time=None, close_time=None, open=1, high=2, low=0, close=1), AttributeError),
    (SimpleNamespace(open_time=None, close_time=None, open=None, high=2, low=0, close=1, volume=1), TypeError),
    (SimpleNamespace(open_time=dt.datetime(2024, 1, 1), close_time=None, open=1, high=2, low=0, close=1, volume=1),
     TypeError),
])
def test_from_dict_refusals(obj, exc):
    with pytest.raises(exc):
        tc.OhlcvBar.from_dict(obj)
