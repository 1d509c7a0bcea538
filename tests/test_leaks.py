"""No entry point keeps memory per call: constructors, every indicator's `next` and `collect`,
the backtest's bulk and figure paths, pickling, the notebook helpers, and the error paths."""

import ctypes
import datetime as dt
import pickle
import threading

import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc
from conftest import THREAD_BOUND, hour_bars, indicator_classes, utc
from indicator_calls import collect_args, default_params, kind, next_args_at, source_columns
from leakcheck import SANITIZED, assert_flat

BARS = hour_bars(40, closes=[100.0 + (i % 7) - (i % 3) for i in range(40)])
STORE = tc.Ohlcv.from_bars(BARS)


def ctx():
    return tc.Ctx(STORE, tc.Sym.BTC_USD())


def failing(exc, fn, *args, **kwargs):
    """A call that must raise `exc` (caught plainly: pytest.raises keeps more than it needs to)."""
    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{fn} did not raise {exc}")
    return call


# --- constructors ------------------------------------------------------------------------------

CONSTRUCTORS = {
    "OhlcvBar": lambda: tc.OhlcvBar(utc(2024, 1, 1), utc(2024, 1, 2), 1.0, 2.0, 0.5, 1.5, 3.0),
    "Ohlcv": tc.Ohlcv,
    "Ohlcv.from_bars": lambda: tc.Ohlcv.from_bars(BARS),
    "Timeframe.from_str": lambda: tc.Timeframe.from_str("4h"),
    "Timeframe.Days": lambda: tc.Timeframe.Days(2),
    "Sym": tc.Sym,
    "Sym.BTC_USD": tc.Sym.BTC_USD,
    "SymKind.from_str": lambda: tc.SymKind.from_str("crypto"),
    "CtxSkip.open_time_geq": lambda: tc.CtxSkip.open_time_geq(utc(2024, 1, 1)),
    "Signal.Size": lambda: tc.Signal.Size(2.0),
    **{name: (lambda make=make: make(ctx())) for name, make in THREAD_BOUND.items()},
}


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_constructors(name):
    assert_flat(CONSTRUCTORS[name])


@pytest.mark.parametrize("name", [n for n in tc.__all__ if isinstance(getattr(tc, n), type)])
def test_classes_constructible_without_arguments(name):
    # Classes added later are covered at least through their argument-free constructor.
    cls = getattr(tc, name)
    try:
        cls()
    except TypeError:
        pytest.skip(f"{name} takes arguments or has no constructor")
    assert_flat(cls)


# --- indicators --------------------------------------------------------------------------------


def indicator_ids():
    return [cls.__name__ for cls in indicator_classes()]


@pytest.mark.parametrize("cls", indicator_classes(), ids=indicator_ids())
def test_indicator_next(cls):
    params = default_params(cls)
    columns = source_columns(cls, STORE, na_share=0.2)
    args = [next_args_at(columns, params, i) for i in range(3)]

    def call():
        c = ctx()
        ind = cls(c)
        for a in args:
            c.next()
            ind.next(**a)

    assert_flat(call)


@pytest.mark.parametrize("cls", indicator_classes(), ids=indicator_ids())
def test_indicator_collect(cls):
    args = collect_args(cls, STORE, default_params(cls), na_share=0.2)
    assert_flat(lambda: cls(ctx()).collect(**args), rounds=100, warmup=10)


@pytest.mark.parametrize("cls", indicator_classes(), ids=indicator_ids())
def test_indicator_collect_array(cls):
    arrays = getattr(tarvo, "_arrays", None)
    if arrays is None:
        pytest.skip("no array path on this build")
    args = {kw: np.asarray(v) if isinstance(v, list) and kind(kw) == "source" else v
            for kw, v in collect_args(cls, STORE, default_params(cls), na_share=0.2).items()}
    assert_flat(lambda: arrays.collect_array(cls(ctx()), **args), rounds=200, warmup=100)  # NumPy warms up slowly


# --- backtests ---------------------------------------------------------------------------------

SIGNALS = [tc.Signal.Long(), None, tc.Signal.Size(-3.0), tc.Signal.Close_all(), tc.Signal.Equity_pct(0.5), None] * 7
FIGURES = [name for name, attr in vars(tc.Backtest).items()
           if type(attr).__name__ == "getset_descriptor" and not name.startswith("__")]


def drive_loop():
    bt = tc.Backtest(ctx(), initial_capital=1000.0)
    for i in bt:
        if SIGNALS[i] is not None:
            bt.signal(SIGNALS[i])
        bt.on_bar_close()
    return bt


def read_figures(bt):
    for name in FIGURES:
        getattr(bt, name)
    bt.sharpe_ratio(0.01)
    bt.sortino_ratio(0.01)
    for trade in bt.trades:
        trade.to_dict()


BACKTEST = {
    "loop": drive_loop,
    "signal_list": lambda: tc.Backtest(ctx()).signal_list(SIGNALS),
    "signal_dict": lambda: tc.Backtest(ctx()).signal_dict({i: s for i, s in enumerate(SIGNALS) if s is not None}),
    "skip": lambda: tc.Backtest(ctx()).skip(tc.CtxSkip.end()),
    "figures": lambda: read_figures(drive_loop()),
    "to_pine": lambda: drive_loop().to_pine(),
    "display": lambda: drive_loop().display(),  # to standard output, captured below
}


@pytest.mark.parametrize("name", BACKTEST)
def test_backtest(name, capfd):
    if name in ("to_pine", "display") and not hasattr(tc.Backtest, name):
        pytest.skip(f"no {name} on this build")
    assert_flat(BACKTEST[name], rounds=100, warmup=10)


# --- pickling ----------------------------------------------------------------------------------

PICKLED = {
    "OhlcvBar": lambda: BARS[0],
    "Ohlcv": lambda: STORE,
    "Timeframe": lambda: tc.Timeframe.Hours(4),
    "Sym": tc.Sym.ETH_USD,
    "Signal": lambda: tc.Signal.Size(1.5),
    "Trade": lambda: drive_loop().trades[0],
}


@pytest.mark.parametrize("name", PICKLED)
def test_pickle_round_trip(name):
    obj = PICKLED[name]()
    try:
        pickle.dumps(obj)
    except (TypeError, pickle.PicklingError):
        pytest.skip(f"{name} does not pickle on this build")
    assert_flat(lambda: pickle.loads(pickle.dumps(obj)))


# --- notebook helpers --------------------------------------------------------------------------

FRAME = pd.DataFrame({"Open": STORE.open, "High": STORE.high, "Low": STORE.low, "Close": STORE.close,
                      "Volume": STORE.volume}, index=pd.DatetimeIndex(STORE.open_time))
CLOSES = np.asarray(STORE.close)
CLOSE_SERIES = FRAME["Close"]  # taken once: each column access adds to pandas' own reference list

NOTEBOOK = {
    "ta.sma": lambda: tarvo.ta.sma(CLOSES, length=5),
    "ta.sma on a Series": lambda: tarvo.ta.sma(CLOSE_SERIES, length=5),
    "ta.atr over bars": lambda: tarvo.ta.atr(bars=STORE, length=5),
    "from_frame": lambda: tarvo.from_frame(FRAME, timeframe="1h"),
    "stats": lambda: tarvo.stats(drive_loop()),
    "trades_frame": lambda: tarvo.trades_frame(drive_loop()),
    "equity_series": lambda: tarvo.equity_series(drive_loop()),
    "_ext.plot_candles": lambda: tarvo._ext.plot_candles(STORE, 3, 40, 7),
    "_ext.plot_extremes": lambda: tarvo._ext.plot_extremes(CLOSES[::2], 1, 20, 7),
    "_ext.backtest_series": lambda: tarvo._ext.backtest_series(drive_loop()),
}


@pytest.mark.parametrize("name", NOTEBOOK)
def test_notebook_helpers(name):
    helper = name.split()[0].split(".")[0]
    if not hasattr(tarvo, helper):
        pytest.skip(f"no tarvo.{helper} on this build")
    # pandas keeps bookkeeping of its own that it prunes now and then: allow it a block a call (a
    # kept frame would be dozens).
    assert_flat(NOTEBOOK[name], rounds=200, warmup=100, blocks_per_call=1, generation=2)


# --- errors ------------------------------------------------------------------------------------


def used_on_another_thread():
    c = ctx()
    seen = []

    def use():
        try:
            c.next()
        except RuntimeError:
            seen.append(True)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert seen == [True]


def dropped_on_another_thread():
    made = []
    t = threading.Thread(target=lambda: made.append(tc.Backtest(ctx())))
    t.start()
    t.join()
    made.clear()


class OddFrame:
    """Has the columns, but one of them is not a sequence of numbers."""
    open_time = close_time = [None]
    open = high = low = close = [1.0]
    volume = ["x"]


Sma = THREAD_BOUND["Incr_fn_sma_73aeaf"]
BAR = tc.OhlcvBar(close=1.0)

ERRORS = {
    "conversion": failing(TypeError, tc.OhlcvBar, open="x"),
    "missing argument": failing(TypeError, STORE.head),
    "unexpected keyword": failing(TypeError, STORE.head, 1, bogus=2),
    "bad sequence item": failing(TypeError, tc.Ohlcv.from_bars, [BAR, 1]),
    "str as sequence": failing(TypeError, tc.Ohlcv.from_bars, "bars"),
    "invalid duration": failing(ValueError, tc.Timeframe.from_duration, dt.timedelta(seconds=-1)),
    "negative step": failing(ValueError, STORE.slice, slice(None, None, -1)),
    "resample without open time": failing(ValueError, tc.Ohlcv.from_bars([BAR]).resample, tc.Timeframe.Hours(1), False),
    "borrowed": failing(RuntimeError, BAR.merge, BAR),
    "length below 1": lambda: failing(ValueError, Sma(ctx()).next, 1.0, 0)(),
    "bad collect item": lambda: failing(TypeError, Sma(ctx()).collect, [1.0, "x"])(),
    "missing bar": lambda: failing(IndexError, Sma(tc.Ctx(tc.Ohlcv())).next, 1.0)(),
    "bad signal": lambda: failing(TypeError, tc.Backtest(ctx()).signal_list, [tc.Signal.Long(), 1])(),
    "from_pandas odd object": failing(TypeError, tc.Ohlcv.from_pandas, OddFrame()),
    "chart cut past the bars": failing(ValueError, tarvo._ext.plot_candles, STORE, 0, 41, 1),
    "chart cut of no numbers": failing(TypeError, tarvo._ext.plot_extremes, ["x"], 0, 1, 1),
    "used on another thread": used_on_another_thread,
    "dropped on another thread": dropped_on_another_thread,
}


@pytest.mark.parametrize("name", ERRORS)
def test_error_paths(name, monkeypatch):
    monkeypatch.setattr("sys.unraisablehook", lambda u: None)  # the drop reports are expected
    assert_flat(ERRORS[name])


# --- the check itself --------------------------------------------------------------------------

KEPT = []
LIBC = ctypes.CDLL(None)
LIBC.malloc.restype = ctypes.c_void_p


LEAKS = {
    "python": lambda: KEPT.append(object()),          # one Python object a call
    "native": lambda: KEPT.append(LIBC.malloc(200)),  # 200 native bytes a call
}


@pytest.mark.parametrize("kind", LEAKS)
def test_the_check_sees_a_leak(kind):
    if SANITIZED and kind == "python":
        pytest.skip("Python's block count is off while the sanitizer serves every allocation")
    try:
        with pytest.raises(AssertionError, match="kept in each window"):
            assert_flat(LEAKS[kind])
    finally:
        for p in KEPT:
            if isinstance(p, int):
                LIBC.free(ctypes.c_void_p(p))
        KEPT.clear()
