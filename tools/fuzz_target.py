"""Fuzz target: timeframe text, store construction from odd frame-like objects, and the backtest's
bulk entry points, fed with odd values. A Python exception of the documented kinds is a normal
answer; a crash, a hang, a SystemError or any other exception is a finding.

Run through tools/fuzz.sh. With atheris installed, the inputs come from its coverage-guided
engine; without it, from a seeded random driver (`--random`), with the same harness."""

import datetime as dt
import math
import random
import sys
import time
import types

import warnings

import numpy as np

import tarvo
import tarvo_core as tc

EXPECTED = (TypeError, ValueError, OverflowError, IndexError, KeyError, AttributeError)
# A trade operation that fails reaches Python as a RuntimeError carrying the error's debug text.
TRADE_ERRORS = ("NotEntered", "NotActive", "Closed", "AlreadyEntered", "AlreadyClosed", "InvalidTradeSize(")
UTC = dt.timezone.utc
COLUMNS = ("open_time", "close_time", "open", "high", "low", "close", "volume")

try:
    import pandas as pd
except ImportError:  # the frame cases then use plain objects only
    pd = None


class Boom(Exception):
    """Raised by hostile objects; the library must pass it on unchanged."""


class Hostile:
    def __float__(self):
        raise Boom

    def __index__(self):
        raise Boom

    def __len__(self):
        raise Boom

    def __iter__(self):
        raise Boom


class Lying:
    """Claims a length it does not have."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1.0


class Source:
    """The choices the harness makes, from atheris's data provider or from a seeded generator."""

    def __init__(self, fdp=None, rng=None):
        self.fdp, self.rng = fdp, rng

    def int(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi) if self.fdp else self.rng.randint(lo, hi)

    def pick(self, items):
        return items[self.int(0, len(items) - 1)]

    def bool(self):
        return self.int(0, 1) == 1

    def float(self):
        if self.fdp:
            return self.fdp.ConsumeFloat()
        return self.pick([0.0, -0.0, 1.0, -1.5, 1e308, -1e308, 5e-324, math.inf, -math.inf, math.nan,
                          self.rng.uniform(-1e6, 1e6)])

    def text(self, n):
        if self.fdp:
            return self.fdp.ConsumeUnicodeNoSurrogates(n) if self.bool() else self.fdp.ConsumeUnicode(n)
        alphabet = "0123456789 +-.eEdDhHmMsSwWyYtTrRkK\x00\u00e9\u0663\u2167\ud800"
        return "".join(self.pick(alphabet) for _ in range(self.int(0, n)))


def a_time(src):
    kind = src.int(0, 9)
    if kind <= 4:
        return dt.datetime(2024, 1, 1, tzinfo=UTC) + dt.timedelta(minutes=src.int(-10**6, 10**6))
    if kind == 5:
        return None
    if kind == 6:
        return dt.datetime(1970, 1, 1, tzinfo=UTC) + dt.timedelta(seconds=src.int(-6 * 10**10, 2 * 10**11))
    if kind == 7:
        return dt.datetime(2024, 1, 1)  # naive
    if kind == 8:
        return dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=src.int(-12, 12))))
    return src.pick([dt.datetime.min.replace(tzinfo=UTC), dt.datetime.max.replace(tzinfo=UTC),
                     np.datetime64("2024-01-01T00:00"), dt.date(2024, 1, 1)])


def a_value(src, depth=0):
    kind = src.int(0, 12 if depth < 2 else 9)
    if kind <= 2:
        return src.float()
    if kind == 3:
        return src.pick([0, 1, -1, 2**31, 2**63, 2**64, -(2**64), 10**400])
    if kind == 4:
        return src.pick([None, True, False, np.bool_(True), np.float32(1.5), np.int64(-3), np.uint64(2**64 - 1)])
    if kind == 5:
        return src.text(8)
    if kind == 6:
        return a_time(src)
    if kind == 7:
        return src.pick([Hostile(), Lying(src.int(0, 2**40)), object(), b"1.0", dt.timedelta(days=1)])
    if kind == 8:
        return tc.OhlcvBar(close=src.float())
    if kind == 9:
        return tc.Signal.Long()
    return [a_value(src, depth + 1) for _ in range(src.int(0, 3))]


def a_column(src, name, n):
    timed = name.endswith("_time")
    kind = src.int(0, 15)
    if kind <= 7:
        return [a_time(src) if timed else src.float() for _ in range(n)]
    if kind <= 9:
        if timed:
            return np.array([a_time(src) for _ in range(n)], dtype=object)
        return np.array([src.float() for _ in range(n)], dtype=src.pick([np.float64, np.float32, object]))
    if kind <= 11 and pd is not None:
        if timed:
            return pd.Series(pd.date_range("2024-01-01", periods=n, freq="h", tz=src.pick(["UTC", None, "Europe/Paris"])))
        return pd.Series([src.float() for _ in range(n)])
    if kind <= 13:
        return np.arange(n).astype(src.pick(["datetime64[s]", "datetime64[ns]", "int64", "bool", "uint8"]))
    if kind == 14:
        return [a_value(src) for _ in range(n)]
    return a_value(src)


def a_frame(src):
    n = src.int(0, 12)
    columns = {name: a_column(src, name, n if src.int(0, 5) else src.int(0, 12)) for name in COLUMNS if src.int(0, 7)}
    if pd is not None and src.bool():
        try:
            return pd.DataFrame({k.capitalize() if src.bool() else k: v for k, v in columns.items()})
        except Exception:  # noqa: BLE001 - pandas refused the columns: try them as a plain object
            pass
    return types.SimpleNamespace(**columns)


def a_store(src):
    n = src.int(0, 30)
    t0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
    return tc.Ohlcv.from_bars([
        tc.OhlcvBar(t0 + dt.timedelta(hours=i), t0 + dt.timedelta(hours=i + 1), *(src.float() for _ in range(5)))
        for i in range(n)])


def a_signal(src, none=True):
    kind = src.int(0, 30 if none else 15)
    if kind == 0:
        return tc.Signal.Size(src.float())
    if kind == 1:
        return tc.Signal.Equity_pct(src.float())
    if kind <= 15:
        return getattr(tc.Signal, src.pick(["Long", "Short", "Close_all", "Hold"]))()
    if kind <= 29:
        return None
    return a_value(src)


def a_skip(src):
    kind = src.int(0, 4)
    if kind == 0:
        return tc.CtxSkip.end()
    if kind == 1:
        return tc.CtxSkip.bars(src.int(0, 2**64 - 1))
    if kind == 2:
        return tc.CtxSkip.bar_index(src.int(0, 2**64 - 1))
    t = dt.datetime(2024, 1, 1, tzinfo=UTC) + dt.timedelta(hours=src.int(-5, 40))
    return tc.CtxSkip.open_time_eq(t) if kind == 3 else tc.CtxSkip.open_time_geq(t)


def fuzz_timeframe(src):
    tf = tc.Timeframe.from_str(src.text(12))
    str(tf), repr(tf)


def fuzz_frame(src):
    frame = a_frame(src)
    store = tc.Ohlcv.from_pandas(frame)
    store.sanity_check()
    if hasattr(tarvo, "from_frame"):
        tarvo.from_frame(a_frame(src))


def fuzz_backtest(src):
    bt = tc.Backtest(tc.Ctx(a_store(src), tc.Sym.BTC_USD()), initial_capital=abs(src.float()) or 1.0,
                     process_orders_on_close=src.bool())
    for _ in range(src.int(1, 4)):
        kind = src.int(0, 3)
        if kind == 0:
            bt.signal_list([a_signal(src) for _ in range(src.int(0, 40))] if src.int(0, 20) else a_value(src))
        elif kind == 1:
            bt.signal_dict({a_value(src) if not src.int(0, 20) else src.int(-3, 50): a_signal(src, none=False)
                            for _ in range(src.int(0, 10))})
        elif kind == 2:
            bt.skip(a_skip(src))
        else:
            bt.signal(a_signal(src, none=False))
            bt.on_bar_close()
    bt.net_profit, bt.sharpe_ratio(0.0), bt.trades


TARGETS = [fuzz_timeframe, fuzz_frame, fuzz_backtest]


def one_input(src):
    try:
        src.pick(TARGETS)(src)
    except EXPECTED + (Boom,):
        pass
    except RuntimeError as e:
        if not str(e).startswith(TRADE_ERRORS):
            raise


def main(argv):
    warnings.simplefilter("ignore")  # NumPy's casts of odd values warn; the answers are what count
    if "--random" not in argv:
        try:
            import atheris
        except ImportError:
            print("atheris is not installed: using the random driver", file=sys.stderr)
        else:
            # Coverage of the harness's own choices guides the engine (the native code is not
            # instrumented); the whole interpreter would cost minutes to instrument.
            for name, obj in list(globals().items()):
                if callable(obj) and getattr(obj, "__module__", None) == __name__ and not isinstance(obj, type):
                    globals()[name] = atheris.instrument_func(obj)
            TARGETS[:] = [globals()[f.__name__] for f in TARGETS]
            atheris.Setup([a for a in argv if a != "--random"],
                          lambda data: one_input(Source(fdp=atheris.FuzzedDataProvider(data))))
            atheris.Fuzz()
            return
    # Random driver: --random [seconds] [seed]
    rest = [a for a in argv[1:] if a != "--random"]
    seconds = float(rest[0]) if rest else 60.0
    seed = int(rest[1]) if len(rest) > 1 else 0
    deadline, runs = time.monotonic() + seconds, 0
    while time.monotonic() < deadline:
        # Each input from its own seed: a finding names the input that reproduces it.
        try:
            one_input(Source(rng=random.Random(f"{seed}:{runs}")))
        except BaseException:
            print(f"finding at input {runs} of seed {seed}", file=sys.stderr)
            raise
        runs += 1
    print(f"random driver: {runs} inputs in {seconds:.0f} s, seed {seed}, no finding", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
