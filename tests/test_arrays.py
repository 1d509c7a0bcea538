"""Array paths: indicator runs over arrays (results as buffers), store columns as buffers, the
typed frame export, and Python code that re-enters a store while its input is converted."""
import datetime as dt
import inspect
import math
import threading
import types

import pytest

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")

import tarvo  # noqa: E402
import tarvo_core as tc  # noqa: E402
from conftest import hour_bars, utc  # noqa: E402
from tarvo import _arrays, _lib  # noqa: E402

N = 80
INDICATORS = [name for name in _lib.__all__ if name.startswith("Incr_fn_")]


def walk_store(n=N):
    rng = np.random.default_rng(3)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    return tc.Ohlcv.from_bars(hour_bars(n, closes=close.tolist()))


def source_values(n=N, seed=0):
    rng = np.random.default_rng(seed)
    x = 50.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    x[[5, 17, 18]] = np.nan
    return x


def required_lengths(cls):
    """Lengths the class cannot do without, each given as 5."""
    given = {}
    while True:
        try:
            cls(tc.Ctx(walk_store(2))).collect(**given)
            return given
        except TypeError as e:
            name = str(e).split("'")[1]
            assert "a length is required" in str(e) and name not in given
            given[name] = 5


def collect_kinds(cls):
    """The '=...' parameters of collect, told apart: a bool source (None-default in next), a float
    source (takes a sequence) or a float parameter (a number)."""
    nxt = inspect.signature(cls.next).parameters
    lengths = required_lengths(cls)
    kinds = {}
    for name, p in inspect.signature(cls.collect).parameters.items():
        if p.default is not Ellipsis:
            continue
        if nxt[name].default is None:
            kinds[name] = "condition"
            continue
        try:
            cls(tc.Ctx(walk_store(2))).collect(**lengths, **{name: [1.0, 2.0]})
            kinds[name] = "source"
        except TypeError as e:
            assert f"argument '{name}'" in str(e)
            kinds[name] = "number"
    return kinds, lengths


def arguments(cls, as_array):
    kinds, lengths = collect_kinds(cls)
    args = dict(lengths)
    for k, (name, kind) in enumerate(kinds.items()):
        x = source_values(seed=k)
        if kind == "source":
            args[name] = x if as_array else x.tolist()
        elif kind == "condition":
            flags = x > 50.0
            args[name] = flags if as_array else flags.tolist()
        else:
            args[name] = 2.0
    return args


def as_columns(results):
    """List results (floats, ints or None, bools, tuples) as float64 columns, na as NaN."""
    def column(values):
        return np.array([math.nan if v is None else float(v) for v in values], dtype=np.float64)
    if results and isinstance(results[0], tuple):
        return [column(c) for c in zip(*results)]
    return [column(results)]


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.int64)


@pytest.mark.parametrize("name", INDICATORS)
def test_array_path_is_bit_identical_to_the_list_path(name):
    cls = getattr(_lib, name)
    listed = cls(tc.Ctx(walk_store())).collect(**arguments(cls, False))
    from_arrays = cls(tc.Ctx(walk_store())).collect(**arguments(cls, True))
    assert repr(from_arrays) == repr(listed)
    buffers = _arrays.collect_array(cls(tc.Ctx(walk_store())), **arguments(cls, True))
    buffers = list(buffers) if isinstance(buffers, tuple) else [buffers]
    expected = as_columns(listed)
    assert len(buffers) == len(expected)
    for got, want in zip(buffers, expected):
        assert np.array_equal(bits(got), bits(want))


SMA = _lib.Incr_fn_sma_73aeaf


def sma_collect(src, **kw):
    return SMA(tc.Ctx(walk_store(len(src) if hasattr(src, "__len__") else N))).collect(src, 3, **kw)


@pytest.mark.parametrize("make", [
    lambda x: x[::2],                                 # strided view
    lambda x: x[::-1],                                # negative stride
    lambda x: x.astype(np.float32),                   # converted
    lambda x: np.arange(len(x), dtype=np.int32),      # converted
    lambda x: pd.Series(x, index=pd.date_range("2020", periods=len(x), tz="UTC")),  # positional
    lambda x: pd.Series(x)[::-1],                     # pandas, strided
    lambda x: np.asarray(_arrays.collect_array(SMA(tc.Ctx(walk_store(len(x)))), x, 1)),  # a result fed back
])
def test_array_inputs_equal_their_list(make):
    src = make(source_values())
    listed = list(np.asarray(src, dtype=np.float64).tolist())
    assert repr(sma_collect(src)) == repr(sma_collect(listed))


@pytest.mark.parametrize("src, message", [
    (np.array(["2020-01-01"] * 4, dtype="datetime64[ns]"), "argument '_31298_src': expected an array of numbers, got dtype '<M8[ns]'"),
    (np.zeros((4, 2)), "argument '_31298_src': expected a one-dimensional array, got 2 dimensions"),
    ("1234", "argument '_31298_src': Can't extract `str` to `Vec`"),
])
def test_unusable_arrays_are_refused(src, message):
    ctx = tc.Ctx(walk_store(4))
    with pytest.raises(TypeError) as e:
        SMA(ctx).collect(src, 3)
    assert str(e.value) == message
    assert ctx.is_initialized is False


def test_collect_array_errors_name_the_argument_and_the_indicator():
    sma = SMA(tc.Ctx(walk_store(4)))
    with pytest.raises(TypeError, match=r"^argument 'indicator': 'Ohlcv' object is not an indicator$"):
        _arrays.collect_array(tc.Ohlcv(), [1.0])
    with pytest.raises(TypeError, match=r"^Incr_fn_sma_73aeaf\.collect\(\) got an unexpected keyword argument 'length'$"):
        _arrays.collect_array(sma, [1.0], length=3)
    assert np.asarray(_arrays.collect_array(sma, _31298_src=[1.0, 2.0, 3.0], _31299_length=2)).tolist()[1:3] == [1.5, 2.5]


def test_buffers_are_wrapped_without_a_copy():
    buf = _arrays.collect_array(SMA(tc.Ctx(walk_store(10))), np.arange(10.0), 2)
    a, b = np.asarray(buf), np.asarray(buf)
    assert a.dtype == np.float64 and a.shape == (10,) and np.shares_memory(a, b)
    assert len(buf) == 10


def test_store_columns_as_buffers():
    bars = hour_bars(4)
    bars[1] = tc.OhlcvBar(None, utc(2024, 1, 1, 2), 1.0, math.nan, 0.5, 1.5, 2.0)
    store = tc.Ohlcv.from_bars(bars)
    cols = _arrays.ohlcv_columns(store)
    assert list(cols) == ["open_time", "close_time", "open", "high", "low", "close", "volume"]
    for name in ("open", "high", "low", "close", "volume"):
        assert np.array_equal(np.asarray(cols[name]), np.array(getattr(store, name)), equal_nan=True)
    times = np.asarray(cols["open_time"]).view("datetime64[us]")
    expected = [None if t is None else np.datetime64(t.replace(tzinfo=None), "us") for t in store.open_time]
    assert [None if np.isnat(t) else t for t in times] == expected


# --- to_frame --------------------------------------------------------------------------------


def frame_cases():
    bars = hour_bars(5)
    gaps = list(bars)
    gaps[2] = tc.OhlcvBar(None, None, math.nan, 1.0, math.nan, 2.0, math.nan)
    gaps[4] = tc.OhlcvBar(utc(1900, 5, 1, 12, 0, 0, 250), None, -0.0, math.inf, -math.inf, 1e300, 0.0)
    untimed = [tc.OhlcvBar(None, None, 1.0, 2.0, 0.5, 1.5, 3.0)] * 3
    return {"plain": bars, "gaps": gaps, "untimed": untimed, "empty": [], "far": [
        tc.OhlcvBar(utc(1, 1, 1), utc(9999, 12, 31, 23, 59, 59, 999999), 1.0, 1.0, 1.0, 1.0, 1.0)]}


@pytest.mark.parametrize("case", ["plain", "gaps", "untimed", "empty", "far"])
def test_to_frame_equals_to_pandas(case):
    store = tc.Ohlcv.from_bars(frame_cases()[case])
    pd.testing.assert_frame_equal(tarvo.to_frame(store), store.to_pandas())


def test_to_frame_shares_nothing_with_the_store():
    store = tc.Ohlcv.from_bars(hour_bars(3))
    frame = tarvo.to_frame(store)
    frame.loc[0, "close"] = -1.0
    store.push(tc.OhlcvBar(close=7.0))
    assert store.close[0] == 100.0 and len(frame) == 3


# --- Python code that re-enters the store while input is converted -------------------------------


def test_conversion_that_pushes_to_the_same_store():
    store = tc.Ohlcv.from_bars(hour_bars(2))
    bar = tc.OhlcvBar(close=9.0)

    class Pushing:
        def __float__(self):
            store.push(bar)
            return 1.0

    # Converted before the run: the run then covers the bars pushed meanwhile.
    cum = _lib.Incr_fn_cum_8ced03(tc.Ctx(store))
    assert repr(cum.collect([Pushing(), Pushing()])) == "[1.0, 2.0, nan, nan]"

    class Sequence:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            store.push(bar)
            return bar

    store.push_many(Sequence())
    assert len(store) == 8

    class Interface:
        values = np.arange(3.0)

        @property
        def __array_interface__(self):
            store.push(bar)
            return self.values.__array_interface__

    assert SMA(tc.Ctx(store.tail(3))).collect(Interface(), 1) == [0.0, 1.0, 2.0]
    assert len(store) > 8


def other_thread_during(call_inside, other):
    """Runs `other` on a second thread while this thread is inside `call_inside` (which calls the
    hook it is given); returns the second thread's error, if any."""
    errors = []

    def run():
        try:
            other()
        except Exception as e:  # noqa: BLE001 - reported to the test
            errors.append(f"{type(e).__name__}: {e}")

    thread = threading.Thread(target=run)

    def hook():
        thread.start()
        thread.join(timeout=0.2)  # with a borrow held here, the other thread must wait, not fail

    call_inside(hook)
    thread.join()
    return errors


def test_another_thread_waits_for_to_pandas(monkeypatch):
    store = tc.Ohlcv.from_bars(hour_bars(3))
    real = pd.DataFrame

    def inside(hook):
        def frame(data):
            hook()
            return real(data)
        monkeypatch.setattr(pd, "DataFrame", frame)
        assert len(store.to_pandas()) == 3

    assert other_thread_during(inside, lambda: store.push(tc.OhlcvBar())) == []
    assert len(store) == 4


def test_other_threads_read_while_push_many_converts():
    store = tc.Ohlcv.from_bars(hour_bars(3))
    seen = []

    def inside(hook):
        class Slow:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                if i >= 1:
                    raise IndexError
                hook()
                return tc.OhlcvBar()

        store.push_many(Slow())

    assert other_thread_during(inside, lambda: seen.append((len(store), store.close))) == []
    assert seen == [(3, [100.0, 101.0, 102.0])] and len(store) == 4


def test_one_column_read_out():
    store = tc.Ohlcv.from_bars(hour_bars(3))
    assert np.asarray(_arrays.ohlcv_column(store, "close")).tolist() == [100.0, 101.0, 102.0]
    assert np.asarray(_arrays.ohlcv_column(store, "open_time")).view("datetime64[us]")[0] == np.datetime64("2024-01-01T00:00")
    with pytest.raises(ValueError, match="^no column 'Close'"):
        _arrays.ohlcv_column(store, "Close")


def test_a_bar_read_again_after_the_store_changed_is_the_new_bar():
    store = tc.Ohlcv.from_bars(hour_bars(2))
    ctx = tc.Ctx(store)
    ctx.next()
    assert ctx.bar.close == 100.0
    other = store.ref()
    other.shift()
    assert ctx.bar.close == 101.0
    other.push(tc.OhlcvBar(close=5.0))
    other.shift()
    assert ctx.bar.close == 5.0


def test_frame_times_at_the_edge_of_the_native_range():
    # Seconds from 1970 to 262143-01-01, counted with 400-year cycles of 146097 days.
    days = 10957 + 650 * 146097 + (dt.date(2143, 1, 1) - dt.date(2000, 1, 1)).days
    end = days * 86400  # the first second past the native range
    for seconds, fits in ((end - 1, True), (end, False)):
        col = pd.Series(np.array([seconds], dtype="datetime64[s]")).dt.tz_localize("UTC")
        frame = types.SimpleNamespace(open_time=col, close=[1.0])
        if fits:
            assert len(tc.Ohlcv.from_pandas(frame)) == 1
        else:
            with pytest.raises(OverflowError):
                tc.Ohlcv.from_pandas(frame)


def test_one_store_shared_by_threads_that_read_and_write():
    store = tc.Ohlcv.from_bars(hour_bars(50))
    errors = []

    def guarded(work):
        def run():
            try:
                work()
            except Exception as e:  # noqa: BLE001 - reported to the test
                errors.append(f"{type(e).__name__}: {e}")
        return run

    def writer():
        for k in range(300):
            store.push(tc.OhlcvBar(close=float(k)))
            if k % 50 == 0:
                store.extend(store.ref())

    def reader():
        for _ in range(30):
            n = len(_arrays.collect_array(SMA(tc.Ctx(store)), _arrays.ohlcv_column(store, "close"), 5))
            assert n >= 50
            assert len(tarvo.to_frame(store)) >= 50
            store.sanity_check()

    threads = [threading.Thread(target=guarded(f)) for f in (writer, reader, reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert store.close[-1] == 299.0
