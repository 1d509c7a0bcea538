import pytest

import tarvo_core as tc
from conftest import hour_bars


def run(signals, closes=None, sym=None, **kw):
    """A backtest over hour bars (open = close - 0.5) fed with `signals` by signal_list."""
    n = len(closes) if closes else len(signals) + 2
    bt = tc.Backtest(tc.Ctx(tc.Ohlcv.from_bars(hour_bars(n, closes=closes)), sym or tc.Sym.BTC_USD()), **kw)
    bt.signal_list(list(signals) + [None] * (n - len(signals)))
    return bt


# --- Signal ---------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [tc.Signal, tc.Trade, tc.TradeEvent, tc.TradeDirection])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match="^No constructor defined for " + cls.__name__ + "$"):
        cls()


@pytest.mark.parametrize("make", [
    lambda: tc.Signal.Hold(), lambda: tc.Signal.Size(-3), lambda: tc.Signal.Size(size=0.0),
    lambda: tc.Signal.Equity_pct(equity_pct=0.5), lambda: tc.Signal.Close_all(),
    lambda: tc.Signal.Long(), lambda: tc.Signal.Short(),
])
def test_fresh_signal_has_no_texts(make):
    s = make()
    assert s.id is None and s.comment is None


@pytest.mark.parametrize("name", ["id", "comment"])
def test_signal_texts(name):
    s = tc.Signal.Long()
    setattr(s, name, "entry")
    assert getattr(s, name) == "entry"
    setattr(s, name, None)
    assert getattr(s, name) is None
    with pytest.raises(TypeError, match=f"^argument '{name}': 'int' object cannot be converted to 'PyString'$"):
        setattr(s, name, 3)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(s, name)


@pytest.mark.parametrize("call, arg", [
    (lambda: tc.Signal.Size("1"), "size"),
    (lambda: tc.Signal.Equity_pct(None), "equity_pct"),
])
def test_signal_argument_errors(call, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': "):
        call()


@pytest.mark.parametrize("long_signal", [tc.Signal.Long, lambda: tc.Signal.Equity_pct(1.0)])
@pytest.mark.parametrize("short_signal", [tc.Signal.Short, lambda: tc.Signal.Equity_pct(-1.0)])
def test_long_short_are_equity_shares(long_signal, short_signal):
    # Equity 1000 at close 100 -> 10 long; at bar 3 (equity 1000 + 10 * (103 - 101)) short 1020/103
    # minus the 10 held, rounded to whole contracts by BTC_USD's price scale.
    bt = run([long_signal(), None, None, short_signal()], closes=[100.0 + i for i in range(6)])
    sizes = [t.size for t in bt.trades]
    assert sizes == [-10.0, 10.0]  # the open short first, then the closed long
    assert bt.position_size == -10.0


# --- TradeDirection -------------------------------------------------------------------------


@pytest.mark.parametrize("a, b, eq", [
    (tc.TradeDirection.Long, tc.TradeDirection.Long, True),
    (tc.TradeDirection.Long, tc.TradeDirection.Short, False),
    (tc.TradeDirection.Long, 1, True),
    (tc.TradeDirection.Short, -1, True),
    (tc.TradeDirection.Short, 1, False),
    (tc.TradeDirection.Long, 10**30, False),
    (tc.TradeDirection.Long, "Long", False),
    (tc.TradeDirection.Long, 1.0, False),
    (tc.TradeDirection.Long, None, False),
])
def test_direction_equality(a, b, eq):
    assert (a == b) is eq and (a != b) is (not eq)


def test_direction_members():
    long_, short = tc.TradeDirection.Long, tc.TradeDirection.Short
    assert (repr(long_), repr(short)) == ("TradeDirection.Long", "TradeDirection.Short")
    assert (int(long_), int(short)) == (1, -1)
    with pytest.raises(TypeError):
        long_ < short
    with pytest.raises(TypeError):
        long_ >= 1
    with pytest.raises(TypeError, match="unhashable"):
        hash(long_)


# --- Trade and TradeEvent -------------------------------------------------------------------


@pytest.fixture
def finished():
    """Equity_pct long on bar 0 (fills bar 1 at 101), Close_all on bar 3 (fills bar 4 at 104),
    Size(-2) on bar 5 (fills bar 6 at 106); last close 107."""
    closes = [100.0 + i for i in range(8)]
    signals = [tc.Signal.Long(), None, None, tc.Signal.Close_all(), None, tc.Signal.Size(-2)]
    return run(signals, closes=closes)


def test_closed_trade_snapshot(finished):
    closed = finished.closed_trades
    assert len(closed) == 1
    t = closed[0]
    # 1000 / 100 = 10 contracts; bar 1 opens at 100.5, rounded to the 1.0 tick half away from zero.
    assert (t.size, t.pnl, t.is_active, t.is_closed) == (10.0, (104.0 - 101.0) * 10, False, True)
    assert t.direction == tc.TradeDirection.Long
    assert t.to_dict() == {
        "size": 10.0, "pnl": 30.0,
        "entry": {"id": "0", "order_bar_index": 0, "fill_bar_index": 1, "price": 101.0, "comment": None},
        "exit": {"id": None, "order_bar_index": 3, "fill_bar_index": 4, "price": 104.0, "comment": None},
    }
    assert list(t.to_dict()) == ["size", "pnl", "entry", "exit"]
    assert list(t.entry.to_dict()) == ["id", "order_bar_index", "fill_bar_index", "price", "comment"]


def test_open_trade_snapshot(finished):
    (t,) = finished.open_trades
    assert t.is_active and not t.is_closed and t.exit is None
    assert t.direction == tc.TradeDirection.Short
    # Marked at the last close: (107 - 106) * -2.
    assert t.to_dict() == {
        "size": -2.0, "pnl": -2.0, "exit": None,
        "entry": {"id": None, "order_bar_index": 5, "fill_bar_index": 6, "price": 106.0, "comment": None},
    }
    assert finished.open_profit == -2.0


def test_snapshots_are_copies(finished):
    t = finished.closed_trades[0]
    e1, e2 = t.entry, t.entry
    assert e1 is not e2 and e1.to_dict() == e2.to_dict()
    assert finished.trades[0] is not finished.trades[0]
    for obj, attr, value in [(t, "size", 1.0), (t, "pnl", 0.0), (e1, "price", 1.0), (e1, "id", "x")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, value)
    assert finished.closed_trades[0].size == 10.0


def test_trades_lists_open_first(finished):
    assert [t.is_active for t in finished.trades] == [True, False]
    assert [t.size for t in finished.trades] == [-2.0, 10.0]


def test_size_doc():
    assert tc.Trade.size.__doc__ == (
        "the direction and the number of contracts traded in the closed trade. If the value is > 0, the market "
        "position was long. If the value is < 0, the market position was short.")
