"""How native values, arguments, properties and objects meet Python."""

import datetime as dt
import fractions
import importlib
import inspect
import sys
import threading
import zoneinfo

import numpy as np
import pytest

import tarvo_core as tc
from conftest import THREAD_BOUND, hour_bars, utc

UTC = dt.timezone.utc

# Every name the core module will ever register, in registration order.
CORE_ORDER = [
    "Timeframe", "Sym", "SymKind", "Ohlcv", "Ctx", "Trade", "TradeEvent", "TradeDirection", "Backtest", "Portfolio",
    "Signal", "OhlcvBar", "CtxSkip",
    "_get_core_version", "expectancy", "expectancy_score", "pnl", "profit_factor", "long_net_profit_ratio",
    "win_rate", "avg_trade", "avg_winning_trade", "avg_losing_trade", "avg_win_loss_ratio", "sharpe_ratio",
    "sortino_ratio", "omega_ratio", "net_profit_pct", "gross_profit_pct", "gross_loss_pct", "long_net_profit_pct",
    "short_net_profit_pct", "accuracy", "precision", "recall", "f1",
]


# --- module surface ----------------------------------------------------------------------------


def test_core_version():
    assert tc._get_core_version() == "0.0.1-dev.29"


def test_all_lists_registered_names_in_registration_order():
    for name in ("Timeframe", "Ohlcv", "OhlcvBar", "_get_core_version"):
        assert name in tc.__all__
    assert tc.__all__ == [n for n in CORE_ORDER if n in tc.__all__]
    for name in tc.__all__:
        assert getattr(tc, name) is not None


def test_lib_loads_from_the_core_file():
    from tarvo import _lib

    assert _lib.get_core_version() == "0.0.1-dev.29"
    assert _lib.__all__[0] == "get_core_version"
    assert all(hasattr(_lib, n) for n in _lib.__all__)
    # One shared library, one module object however it is imported, nothing of the core copied.
    assert _lib.__file__ == tc.__file__
    assert importlib.import_module("tarvo._lib") is _lib
    assert not {"Ohlcv", "OhlcvBar", "Timeframe", "_get_core_version"} & set(dir(_lib))
    assert _lib.get_core_version.__module__ == "tarvo._lib"


# --- conversions -------------------------------------------------------------------------------


class HasFloat:
    def __float__(self):
        return 2.5


class HasIndex:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value, expected", [
    (1, 1.0),
    (-3, -3.0),
    (True, 1.0),
    (2**53, 9007199254740992.0),
    (HasFloat(), 2.5),
    (HasIndex(), 7.0),
    (np.float32(0.5), 0.5),
    (np.int64(4), 4.0),
    (fractions.Fraction(1, 4), 0.25),
])
def test_float_accepts_numbers(value, expected):
    assert tc.OhlcvBar(open=value).open == expected
    bar = tc.OhlcvBar()
    bar.close = value
    assert bar.close == expected


@pytest.mark.parametrize("value, error", [
    ("1.0", TypeError),
    ([1.0], TypeError),
    (object(), TypeError),
    (10**400, OverflowError),
])
def test_float_refuses_non_numbers_naming_the_argument(value, error):
    with pytest.raises(error, match=r"^argument 'high': "):
        tc.OhlcvBar(high=value)


@pytest.mark.parametrize("value, expected", [(True, True), (False, False), (np.bool_(True), True), (np.bool_(False), False)])
def test_bool_takes_python_and_numpy_bools(store3, value, expected):
    store3.sort(value)
    assert [b.close for b in store3.bars] == ([100.0, 101.0, 102.0] if expected else [102.0, 101.0, 100.0])


@pytest.mark.parametrize("value, type_name", [(1, "int"), (0, "int"), (None, "NoneType"), ("True", "str"), (np.int64(1), "int64")])
def test_bool_is_strict(store3, value, type_name):
    with pytest.raises(TypeError, match=rf"^argument 'ascending': '{type_name}' object cannot be converted to 'PyBool'$"):
        store3.sort(value)


@pytest.mark.parametrize("value, error, message", [
    (-1, OverflowError, "argument 'count': can't convert negative int to unsigned"),
    (2**64, OverflowError, "argument 'count': "),
    (1.0, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer"),
    ("1", TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'count': 'NoneType' object cannot be interpreted as an integer"),
])
def test_unsigned_refuses_negatives_and_non_ints(store3, value, error, message):
    with pytest.raises(error) as e:
        store3.head(value)
    assert str(e.value).startswith(message)
    assert len(store3) == 3


@pytest.mark.parametrize("value", [0, 2**64 - 1, True, np.uint64(2**64 - 1), HasIndex()])
def test_unsigned_full_range_and_index_objects(value):
    assert tc.Timeframe.Days(value).days == int(value)


@pytest.mark.parametrize("index, expected", [(2**31 - 1, None), (-(2**31), None), (np.int32(-1), 102.0), (True, 101.0)])
def test_subscript_takes_32_bit_ints(store3, index, expected):
    bar = store3[index]
    assert (bar.close if bar else None) == expected


@pytest.mark.parametrize("index, error, message", [
    (2**31, OverflowError, "argument 'index': "),
    (-(2**31) - 1, OverflowError, "argument 'index': "),
    (10**30, OverflowError, "argument 'index': "),
    (1.0, TypeError, "argument 'index': 'float' object cannot be interpreted as an integer"),
    ("0", TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
    (slice(0, 1), TypeError, "argument 'index': 'slice' object cannot be interpreted as an integer"),
])
def test_subscript_refuses_other_keys(store3, index, error, message):
    with pytest.raises(error) as e:
        store3[index]
    assert str(e.value).startswith(message)


def test_text_is_str_only():
    with pytest.raises(TypeError, match=r"^argument 'timeframe': 'bytes' object cannot be converted to 'PyString'$"):
        tc.Timeframe.from_str(b"1D")


def test_naive_datetime_is_refused():
    naive = dt.datetime(2024, 1, 1)
    with pytest.raises(TypeError, match=r"^argument 'open_time': expected a datetime with non-None tzinfo$"):
        tc.OhlcvBar(open_time=naive)
    bar = tc.OhlcvBar()
    with pytest.raises(TypeError, match=r"^argument 'close_time': expected a datetime with non-None tzinfo$"):
        bar.close_time = naive
    assert bar.close_time is None


@pytest.mark.parametrize("tz", [
    dt.timezone(dt.timedelta(hours=1)),
    dt.timezone(dt.timedelta(hours=-5)),
    zoneinfo.ZoneInfo("Europe/Paris"),
    zoneinfo.ZoneInfo("UTC"),  # the same offset, but not datetime.timezone.utc
])
def test_non_utc_datetime_is_refused_not_converted(tz):
    with pytest.raises(ValueError, match=r"^expected datetime.timezone.utc$"):
        tc.OhlcvBar(open_time=dt.datetime(2024, 1, 1, tzinfo=tz))


@pytest.mark.parametrize("value", [
    utc(2024, 2, 29, 23, 59, 59, 999999),
    utc(1970, 1, 1),
    utc(1969, 12, 31, 23, 59, 59, 1),
    dt.datetime.min.replace(tzinfo=UTC),
    dt.datetime.max.replace(tzinfo=UTC),
    dt.datetime(2024, 5, 6, 7, 8, 9, 10, tzinfo=dt.timezone(dt.timedelta(0))),  # compares equal to utc
])
def test_datetime_round_trip_to_the_microsecond(value):
    bar = tc.OhlcvBar(open_time=value)
    got = bar.open_time
    assert got == value and got.tzinfo is UTC
    assert (got.year, got.month, got.day, got.hour, got.minute, got.second, got.microsecond) == (
        value.year, value.month, value.day, value.hour, value.minute, value.second, value.microsecond)


@pytest.mark.parametrize("value, type_name", [(dt.date(2024, 1, 1), "date"), ("2024-01-01", "str"), (0, "int")])
def test_datetime_refuses_other_types(value, type_name):
    with pytest.raises(TypeError, match=rf"^argument 'close_time': '{type_name}' object cannot be converted to 'PyDateTime'$"):
        tc.OhlcvBar(close_time=value)


def test_duration_is_a_timedelta():
    assert tc.Timeframe.from_duration(dt.timedelta(hours=2)).hours == 2
    with pytest.raises(TypeError, match=r"^argument 'duration': 'int' object cannot be converted to 'PyDelta'$"):
        tc.Timeframe.from_duration(3600)


@pytest.mark.parametrize("bars, message", [
    ("abc", "argument 'bars': Can't extract `str` to `Vec`"),
    ("", "argument 'bars': Can't extract `str` to `Vec`"),
    ([tc.OhlcvBar(), 1], "argument 'bars': 'int' object cannot be converted to 'OhlcvBar'"),
    ([tc.Ohlcv()], "argument 'bars': 'Ohlcv' object cannot be converted to 'OhlcvBar'"),
    (5, "argument 'bars': 'int' object cannot be converted to 'Sequence'"),
])
def test_vector_conversion_errors(bars, message):
    with pytest.raises(TypeError) as e:
        tc.Ohlcv.from_bars(bars)
    assert str(e.value) == message


def test_vector_takes_any_sequence():
    bars = [tc.OhlcvBar(close=1.0), tc.OhlcvBar(close=2.0)]

    class Seq:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            return bars[i]

    for seq in (bars, tuple(bars), Seq()):
        assert tc.Ohlcv.from_bars(seq).close == [1.0, 2.0]


def test_class_conversion_error_names_both_types():
    with pytest.raises(TypeError, match=r"^argument 'other': 'OhlcvBar' object cannot be converted to 'Ohlcv'$"):
        tc.Ohlcv().extend(tc.OhlcvBar())
    with pytest.raises(TypeError, match=r"^argument 'timeframe': 'str' object cannot be converted to 'Timeframe'$"):
        tc.Ohlcv().timeframe = "1D"


# --- argument binding: the interpreter's own wording ------------------------------------------

# Plain Python functions with the same parameters: their errors are the reference texts.
def ref_push(bar): pass
def ref_bar(open_time=None, close_time=None, open=None, high=None, low=None, close=None, volume=None): pass
def ref_none(): pass
def ref_version(): pass


X = tc.OhlcvBar()


@pytest.mark.parametrize("call, ref, args, kwargs", [
    (lambda *a, **k: tc.Ohlcv().push(*a, **k), ref_push, (), {}),
    (lambda *a, **k: tc.Ohlcv().push(*a, **k), ref_push, (X, X), {}),
    (lambda *a, **k: tc.Ohlcv().push(*a, **k), ref_push, (), {"zzz": 1}),
    (lambda *a, **k: tc.Ohlcv().push(*a, **k), ref_push, (X,), {"bar": X}),
    (lambda *a, **k: tc.Ohlcv().push(*a, **k), ref_push, (), {"bar": X, "zzz": 1}),
    (tc.OhlcvBar, ref_bar, tuple(range(8)), {}),
    (tc.OhlcvBar, ref_bar, (None,), {"open_time": None}),
    (tc.OhlcvBar, ref_bar, (), {"qqq": 1.0}),
    (tc.Ohlcv, ref_none, (1,), {}),
    (tc.Ohlcv, ref_none, (), {"bars": []}),
    (lambda *a, **k: tc.Ohlcv().clear(*a, **k), ref_none, (1, 2), {}),
    (tc._get_core_version, ref_version, (1,), {}),
])
def test_argument_errors_use_the_interpreters_wording(call, ref, args, kwargs):
    with pytest.raises(TypeError) as expected:
        ref(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        call(*args, **kwargs)
    assert str(got.value).split("() ", 1)[1] == str(expected.value).split("() ", 1)[1]


@pytest.mark.parametrize("call, args, kwargs, message", [
    (lambda *a, **k: tc.Ohlcv().head(*a, **k), (), {}, "Ohlcv.head() missing 1 required positional argument: 'count'"),
    (tc.Timeframe.Days, (1, 2), {}, "Timeframe.Days() takes 1 positional argument but 2 were given"),
    (tc.OhlcvBar, tuple(range(8)), {}, "OhlcvBar() takes from 0 to 7 positional arguments but 8 were given"),
    (tc._get_core_version, (), {"x": 1}, "_get_core_version() got an unexpected keyword argument 'x'"),
])
def test_argument_errors_name_the_callable(call, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        call(*args, **kwargs)
    assert str(e.value) == message


def test_arguments_by_keyword_and_explicit_none():
    t = utc(2024, 1, 1)
    bar = tc.OhlcvBar(volume=5, open_time=t, close=None, close_time=None)
    assert (bar.open_time, bar.close_time, bar.volume) == (t, None, 5.0)
    assert str(bar.close) == "nan"
    assert tc.Ohlcv().head(count=2) is not None
    assert tc.Timeframe.from_str(timeframe="4h").hours == 4


# --- classes: constructors, properties, identity -----------------------------------------------


@pytest.mark.parametrize("args", [(), (1,), ("1D",)])
def test_class_without_constructor(args):
    with pytest.raises(TypeError, match=r"^No constructor defined for Timeframe$"):
        tc.Timeframe(*args)


@pytest.mark.parametrize("make, name", [
    (tc.OhlcvBar, "open_time"), (tc.OhlcvBar, "close_time"), (tc.OhlcvBar, "open"), (tc.OhlcvBar, "high"),
    (tc.OhlcvBar, "low"), (tc.OhlcvBar, "close"), (tc.OhlcvBar, "volume"), (tc.Ohlcv, "timeframe"),
])
def test_deleting_a_property(make, name):
    obj = make()
    before = getattr(obj, name)
    with pytest.raises(AttributeError, match=r"^can't delete attribute$"):
        delattr(obj, name)
    after = getattr(obj, name)
    assert repr(after) == repr(before)


@pytest.mark.parametrize("make, name", [
    (tc.Ohlcv, "open"), (tc.Ohlcv, "open_time"), (tc.Ohlcv, "bars"),
    (tc.Timeframe.Unknown, "days"), (tc.Timeframe.Unknown, "unknown"), (tc.Timeframe.Unknown, "duration"),
])
def test_assigning_a_read_only_property(make, name):
    with pytest.raises(AttributeError):
        setattr(make(), name, 1)


def test_getters_return_new_objects():
    store = tc.Ohlcv()
    assert store.timeframe is not store.timeframe
    assert store.bars is not store.bars
    t = utc(2024, 1, 1)
    bar = tc.OhlcvBar(open_time=t)
    assert bar.open_time is not t


@pytest.mark.parametrize("make", [tc.Timeframe.Unknown, tc.OhlcvBar, tc.Ohlcv])
def test_identity_only_comparison(make):
    a, b = make(), make()
    assert a == a and a != b
    assert len({a, b}) == 2
    with pytest.raises(TypeError):
        a < b


# --- borrow flag -------------------------------------------------------------------------------


def test_merge_and_extend_with_themselves_are_refused():
    bar = tc.OhlcvBar(open=1.0, volume=2.0)
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        bar.merge(bar)
    assert (bar.open, bar.volume) == (1.0, 2.0)
    store = tc.Ohlcv.from_bars([bar])
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        store.extend(store)
    assert len(store) == 1
    # Another handle to the same store is another object: no conflict.
    store.extend(store.ref())
    assert len(store) == 2


class ReEnter:
    """An int whose conversion calls back into an object (to show re-entrant use)."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1

    def __float__(self):
        self.action()
        return 1.0


def test_reentrant_use_is_refused(store3):
    # A shared borrow (slice) while the bounds re-enter a mutating method.
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        store3.slice(slice(ReEnter(store3.clear), None))
    assert len(store3) == 3
    # An exclusive borrow (setter) while the value re-enters a getter / a setter.
    bar = tc.OhlcvBar(high=5.0)
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        bar.open = ReEnter(lambda: bar.high)
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        bar.open = ReEnter(lambda: setattr(bar, "high", 1.0))
    assert (str(bar.open), bar.high) == ("nan", 5.0)


def test_reentry_through_another_handle_is_allowed(store3):
    other = store3.ref()
    sliced = store3.slice(slice(ReEnter(other.clear), None))
    assert len(store3) == 0 and len(sliced) == 0


# --- text signatures ---------------------------------------------------------------------------


@pytest.mark.parametrize("obj, text", [
    (tc.OhlcvBar, "(open_time=None, close_time=None, open=None, high=None, low=None, close=None, volume=None)"),
    (tc.OhlcvBar.merge, "(self, /, other)"),
    (tc.Ohlcv, "()"),
    (tc.Ohlcv.from_bars, "(bars)"),
    (tc.Ohlcv.slice, "(self, /, slice)"),
    (tc.Ohlcv.head, "(self, /, count)"),
    (tc.Ohlcv.tail, "(self, /, count)"),
    (tc.Ohlcv.copy, "(self, /)"),
    (tc.Ohlcv.extend, "(self, /, other)"),
    (tc.Ohlcv.sort, "(self, /, ascending)"),
    (tc.Ohlcv.reverse, "(self, /)"),
    (tc.Ohlcv.clear, "(self, /)"),
    (tc.Ohlcv.pop, "(self, /)"),
    (tc.Ohlcv.shift, "(self, /)"),
    (tc.Ohlcv.push, "(self, /, bar)"),
    (tc.Ohlcv.push_many, "(self, /, bars)"),
    (tc.Ohlcv.ref, "(self, /)"),
    (tc.Timeframe.from_str, "(timeframe)"),
    (tc.Timeframe.from_duration, "(duration)"),
    (tc.Timeframe.Unknown, "()"),
    (tc._get_core_version, "()"),
] + [(getattr(tc.Timeframe, u), "(value)") for u in
     ("Years", "Months", "Weeks", "Days", "Hours", "Minutes", "Seconds", "Ticks", "Ranges")])
def test_text_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_bound_method_signature():
    assert str(inspect.signature(tc.Ohlcv().push)) == "(bar)"


# --- threads -----------------------------------------------------------------------------------


def test_stores_and_bars_may_be_used_from_other_threads():
    store = tc.Ohlcv()
    bar = tc.OhlcvBar(close=1.0)

    def work():
        handle = store.ref()
        for _ in range(500):
            handle.push(bar)
        bar.merge(tc.OhlcvBar())

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(store) == 2000


def test_thread_bound_object_dropped_on_another_thread(monkeypatch):
    made = []
    t = threading.Thread(target=lambda: made.append(tc.Ctx()))
    t.start()
    t.join()
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((type(u.exc_value), str(u.exc_value))))

    def key(i):
        if i == 0:
            return made.pop()  # the sort's key list holds the last reference
        raise ZeroDivisionError("second key")

    # The sort drops its keys while the key error propagates: that error must come through intact.
    with pytest.raises(ZeroDivisionError, match="^second key$"):
        sorted([0, 1], key=key)
    assert reported == [(RuntimeError, "PyCtx is unsendable, but is being dropped on another thread")]


@pytest.mark.parametrize("kind", THREAD_BOUND)
def test_thread_bound_object_dropped_on_another_thread_is_freed(kind, monkeypatch):
    made = []

    def build():
        made.append(THREAD_BOUND[kind](tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)))))

    t = threading.Thread(target=build)
    t.start()
    t.join()
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))
    cls = type(made[0])
    # Every instance holds a reference to its class: the count falls only if the object is freed.
    before = sys.getrefcount(cls)
    made.clear()
    assert sys.getrefcount(cls) == before - 1
    assert len(reported) == 1 and reported[0].endswith(" is unsendable, but is being dropped on another thread")


def test_a_thread_bound_object_the_collector_frees_on_another_thread_goes_silently(monkeypatch):
    import gc

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))

    def build():
        # Dropped by its own thread, but held in a reference cycle: the collector frees it later,
        # on whichever thread collects.
        cycle = {"bt": tc.Backtest(tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3))))}
        cycle["self"] = cycle

    cls = tc.Backtest
    gc.disable()
    try:
        before = sys.getrefcount(cls)  # every instance holds its class: the count shows it freed
        t = threading.Thread(target=build)
        t.start()
        t.join()
        held = sys.getrefcount(cls)
        gc.collect()
    finally:
        gc.enable()
    after = sys.getrefcount(cls)
    assert (held, after) == (before + 1, before)
    assert reported == []
