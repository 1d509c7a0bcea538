"""tarvo.signals and Backtest.run_signals: boolean entry and exit columns as signals."""
import numpy as np
import pandas as pd
import pytest

import tarvo
import tarvo_core as tc
from conftest import hour_bars

# A signal's kind and value, read from its pickled state (signals have no comparison of their own).
KINDS = {"L": tc.Signal.Long(), "S": tc.Signal.Short(), "X": tc.Signal.Equity_pct(0.0)}
STATES = {sig.__reduce__()[1][0]: code for code, sig in KINDS.items()}


def codes(signals):
    return [None if s is None else STATES.get(s.__reduce__()[1][0], "?") for s in signals]


@pytest.mark.parametrize("columns, expected", [
    # long entries and exits: a repeated entry and an exit while flat give nothing
    ({"entries": [1, 0, 1, 0, 0], "exits": [0, 0, 0, 1, 1]}, ["L", None, None, "X", None]),
    # an entry and an exit on one bar cancel, flat or long
    ({"entries": [0, 1, 1, 0], "exits": [0, 1, 0, 1]}, [None, None, "L", "X"]),
    ({"entries": [1, 1, 0], "exits": [0, 1, 1]}, ["L", None, "X"]),
    # shorts alone
    ({"entries": None, "short_entries": [1, 0, 0, 1], "short_exits": [0, 1, 0, 0]}, ["S", "X", None, "S"]),
    # an entry reverses the other side
    ({"entries": [1, 0, 0, 1], "short_entries": [0, 1, 0, 0]}, ["L", "S", None, "L"]),
    # a long and a short entry on one bar cancel: the side held stays
    ({"entries": [1, 1, 0], "short_entries": [0, 1, 0]}, ["L", None, None]),
    # an exit of the side not held gives nothing; an entry on the exit's bar still counts
    ({"entries": [1, 0, 0], "short_exits": [0, 1, 0], "exits": [0, 0, 1], "short_entries": [0, 0, 1]},
     ["L", None, "S"]),
    ({"entries": [0, 0], "exits": [1, 1]}, [None, None]),
    ({"entries": []}, []),
])
def test_columns_give_the_signals_of_the_rules(columns, expected):
    entries = columns.pop("entries")
    assert codes(tarvo.signals(entries, **columns)) == expected


ENTRIES = [True, False, False, True, False]
EXPECTED = ["L", None, None, None, None]


@pytest.mark.parametrize("entries", [
    ENTRIES,
    np.array(ENTRIES),
    np.array(ENTRIES, dtype=np.int8),
    np.array([1.0, 0.0, np.nan, 2.0, np.nan]),          # NaN (na) is no entry
    np.array(ENTRIES)[::-1][::-1],                       # strided views read in place
    np.array([1, 0, 0, 1, 0], dtype=np.uint64),
    [1.0, None, float("nan"), 1, 0],
    pd.Series(ENTRIES, index=pd.date_range("2024", periods=5, freq="h")),
    pd.Series([True, pd.NA, None, True, False], dtype="boolean"),
    pd.Series([1.0, None, None, 1.0, None]),
    tuple(np.bool_(v) for v in ENTRIES),
])
def test_every_form_of_a_column(entries):
    assert codes(tarvo.signals(entries)) == EXPECTED


def bars(n=8):
    return tc.Ohlcv.from_bars(hour_bars(n))


def run(with_signals):
    bt = tc.Backtest(tc.Ctx(bars(), tc.Sym()), initial_capital=1000.0)
    with_signals(bt)
    return bt


def test_run_signals_trades_as_the_hand_written_list():
    entries = [1, 0, 0, 1, 0, 0, 0, 0]
    exits = [0, 1, 0, 0, 1, 0, 0, 0]
    L, X = tc.Signal.Long, lambda: tc.Signal.Equity_pct(0.0)
    by_hand = run(lambda bt: bt.signal_list([L(), X(), None, L(), X(), None, None, None]))
    ours = run(lambda bt: bt.run_signals(np.array(entries, dtype=bool), exits))
    listed = run(lambda bt: bt.signal_list(tarvo.signals(entries, exits)))
    for bt in (ours, listed):
        assert bt.equity_list == by_hand.equity_list
        assert [t.to_dict() for t in bt.trades] == [t.to_dict() for t in by_hand.trades]
    # The second entry trades too: entries fill at the next bar's open, on bars 1 and 4.
    closed = ours.closed_trades
    assert len(closed) == 2 and not ours.open_trades and ours.position_size == 0.0
    assert [t.entry.fill_bar_index for t in closed] == [1, 4]
    assert [t.exit.fill_bar_index for t in closed] == [2, 5]
    # All of the equity (1000) at bar 0's close (100): 10 contracts.
    assert closed[0].size == 10.0


@pytest.mark.parametrize("args, kwargs, error, text", [
    (([1, 0, 1], [0, 1]), {}, ValueError, "exits has 2 values, entries 3"),
    ((None,), {}, ValueError, "no signals"),
    (("101",), {}, TypeError, "argument 'entries': expected a sequence of bools, not str"),
    (([1, 0], np.zeros((2, 2), dtype=bool)), {}, TypeError, "argument 'exits': expected a one-dimensional array"),
    ((np.array(["2024-01-01"], dtype="datetime64[D]"),), {}, TypeError, "argument 'entries': .*dtype"),
    (([np.array([1, 2])],), {}, TypeError, "argument 'entries': item 0 .* has no truth value"),
    ((5,), {}, TypeError, "argument 'entries'"),
    (([1],), {"shorts": [1]}, TypeError, "unexpected keyword argument 'shorts'"),
])
def test_bad_columns_are_refused_and_change_nothing(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        tarvo.signals(*args, **kwargs)
    bt = tc.Backtest(tc.Ctx(bars(), tc.Sym()))
    with pytest.raises(error, match=text):
        bt.run_signals(*args, **kwargs)
    assert bt.equity_list == [] and bt.ctx.bar_index == 0 and not bt.ctx.is_initialized


def test_rules_are_written_where_users_read_them():
    for doc in (tarvo.signals.__doc__, tc.Backtest.run_signals.__doc__):
        assert "cancel" in doc and "Equity_pct(0.0)" in doc and "flat" in doc
