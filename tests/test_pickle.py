"""Pickling: data objects round-trip exactly; thread-bound objects refuse with the reason."""

import copy
import math
import pickle

import pytest

import tarvo_core as tc
from tarvo import _lib

from conftest import hour_bars, utc


# The state of a store of two bars: tag, version, timeframe (unit, count), bar count at byte 11,
# then the columns of 2 x 8 bytes from byte 19: open times (microseconds), close times, prices.
STATE_2_BARS = tc.Ohlcv.from_bars(hour_bars(2)).__reduce__()[1][0]


def roundtrip(obj, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


def store_form(o):
    """Everything a store holds, as text: NaN and nanoseconds compare exactly."""
    return repr(o.timeframe), [str(b) for b in o.bars]


def sym_form(s):
    return repr(s.to_dict()), str(s)


def full_sym():
    s = tc.Sym()
    s.id, s.ticker_id, s.prefix, s.ticker = "X__EX:AB", "EX:AB", "EX", "AB"
    s.currency, s.base_currency, s.country = "EUR", "AB", "DE"
    s.metadata = 'quote " backslash \\ tab \t ünïcode'
    s.kind = tc.SymKind.Other("stock")  # stays Other: its text form is Other("stock")
    s.min_tick, s.min_qty, s.price_scale, s.point_value = 0.25, 1e-8, 4.0, -0.0
    return s


def store_with_gaps():
    bars = hour_bars(4)
    bars[1].open_time = None
    bars[2].close_time = None
    bars[3].high = math.nan
    bars[3].volume = math.inf
    o = tc.Ohlcv.from_bars(bars)
    o.timeframe = tc.Timeframe.Hours(1)
    return o


CASES = [
    (tc.Timeframe.Minutes(15), repr),
    (tc.Timeframe.Years(2**64 - 1), repr),
    (tc.Timeframe.Ticks(0), repr),
    (tc.Timeframe.Unknown(), repr),
    (tc.SymKind.Crypto(), str),
    (tc.SymKind.Other(""), str),
    (tc.Sym(), sym_form),
    (tc.Sym.DOGE_USD(), sym_form),
    (full_sym(), sym_form),
    (tc.OhlcvBar(), str),
    (tc.OhlcvBar(utc(1, 1, 1), utc(9999, 12, 31, 23, 59, 59, 999999), -1.5, math.inf, -math.inf, 0.0, 1e300), str),
    (tc.Ohlcv(), store_form),
    (store_with_gaps(), store_form),
    (tc.TradeDirection.Long, int),
    (tc.TradeDirection.Short, int),
]


@pytest.mark.parametrize("obj, form", CASES, ids=lambda c: type(c).__name__ if not callable(c) else "")
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_values_round_trip(obj, form, protocol):
    back = roundtrip(obj, protocol)
    assert type(back) is type(obj) and back is not obj
    assert form(back) == form(obj)


def test_copy_and_deepcopy_go_through_the_same_form():
    s = full_sym()
    assert sym_form(copy.copy(s)) == sym_form(copy.deepcopy(s)) == sym_form(s)


def test_store_pickles_as_one_block_and_comes_back_independent():
    o = tc.Ohlcv.from_bars(hour_bars(1000))
    # 56 bytes a bar: seven 8-byte columns; the rest is a fixed header.
    assert 56_000 < len(pickle.dumps(o, protocol=5)) < 56_000 + 200
    back = roundtrip(o)
    o.push(tc.OhlcvBar())
    assert len(back) == 1000 and len(o) == 1001


def backtest_form(signal):
    """What one signal does: the trades of a run that gives it on the first bar."""
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(5)), tc.Sym.BTC_USD())
    bt = tc.Backtest(ctx, initial_capital=10_000.0)
    bt.signal_list([tc.Signal.Size(4.0), signal])
    return repr([t.to_dict() for t in bt.trades]), bt.position_size


@pytest.mark.parametrize("make", [tc.Signal.Hold, tc.Signal.Close_all, tc.Signal.Long, tc.Signal.Short,
                                  lambda: tc.Signal.Size(-2.5), lambda: tc.Signal.Equity_pct(0.5)])
def test_signals_round_trip_with_their_action_and_texts(make):
    sig = make()
    sig.id, sig.comment = "entry", None
    back = roundtrip(sig)
    assert (back.id, back.comment) == ("entry", None)
    assert backtest_form(back) == backtest_form(sig)


def test_trades_and_events_round_trip():
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(6)), tc.Sym.ETH_USD())
    bt = tc.Backtest(ctx, initial_capital=1_000.0)
    bt.signal_list([tc.Signal.Long(), None, tc.Signal.Short(), None])
    trades = bt.trades  # an open trade (no exit) and a closed one
    assert any(t.exit is None for t in trades) and any(t.exit is not None for t in trades)
    back = roundtrip(trades)
    assert [repr(t.to_dict()) for t in back] == [repr(t.to_dict()) for t in trades]
    assert [t.direction for t in back] == [t.direction for t in trades]
    event = trades[0].entry
    assert repr(roundtrip(event).to_dict()) == repr(event.to_dict())


def thread_bound_objects():
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)))
    return [(ctx, "Ctx"), (tc.Backtest(ctx.copy()), "Backtest"),
            (_lib.Incr_fn_sma_73aeaf(ctx.copy()), "Incr_fn_sma_73aeaf")]


@pytest.mark.parametrize("how", [pickle.dumps, copy.copy, copy.deepcopy])
def test_thread_bound_objects_refuse_and_say_why(how):
    for obj, name in thread_bound_objects():
        with pytest.raises(TypeError, match=rf"^cannot pickle '{name}' object: .* bound to the thread"):
            how(obj)




@pytest.mark.parametrize("restore, state, msg", [
    (tc.Sym._unpickle, b"", "not the pickled form of a Sym"),
    (tc.Sym._unpickle, tc.OhlcvBar().__reduce__()[1][0], "not the pickled form of a Sym"),
    (tc.Sym._unpickle, tc.Sym().__reduce__()[1][0][:-1], "truncated"),
    (tc.Sym._unpickle, tc.Sym().__reduce__()[1][0] + b"\0", "1 bytes left over"),
    (tc.Sym._unpickle, b"S\x02" + tc.Sym().__reduce__()[1][0][2:], "layout version 2"),
    (tc.Timeframe._unpickle, b"F\x01\x0a" + bytes(8), "bad variant 10"),
    (tc.TradeDirection._unpickle, b"D\x01\x00", "bad direction 0"),
    (tc.Ohlcv._unpickle, STATE_2_BARS[:-8], "truncated"),
    # a bar count far beyond the data is refused before anything is allocated
    (tc.Ohlcv._unpickle, STATE_2_BARS[:11] + (2**63).to_bytes(8, "little") + STATE_2_BARS[19:], "truncated"),
    # the first open time set to a microsecond count far before the earliest date-time
    (tc.Ohlcv._unpickle, STATE_2_BARS[:19] + (1 - 2**63).to_bytes(8, "little", signed=True) + STATE_2_BARS[27:],
     "out of range"),
])
def test_damaged_state_raises_value_error(restore, state, msg):
    with pytest.raises(ValueError, match=msg):
        restore(state)


def test_state_must_be_bytes():
    with pytest.raises(TypeError, match="argument 'state': 'str' object cannot be converted to 'PyBytes'"):
        tc.Sym._unpickle("S")


# --- texts must be UTF-8 as Python writes it --------------------------------------------------------

def signal_with(text):
    s = tc.Signal.Long()
    s.comment = text
    return s


def sym_with(text):
    s = tc.Sym()
    s.ticker = text
    return s


def entry_event(text):
    """A fill event of an Equity_pct signal: its id is the bar index as text, "0" here."""
    assert text == "0"
    bt = tc.Backtest(tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)), tc.Sym.BTC_USD()))
    bt.signal_list([tc.Signal.Long(), None])
    return bt.trades[0].entry


TEXT_HOLDERS = {  # a text field of each record, and the text it is made with
    "Signal.comment": (signal_with, "é€😀"), "Sym.ticker": (sym_with, "é€😀"),
    "SymKind.Other": (tc.SymKind.Other, "é€😀"), "TradeEvent.id": (entry_event, "0"),
}


def with_raw_text(state, text, raw):
    """The state with the bytes of `text` (after their 64-bit length) replaced by `raw`."""
    enc = text.encode()
    old = len(enc).to_bytes(8, "little") + enc
    assert state.count(old) == 1
    return state.replace(old, len(raw).to_bytes(8, "little") + raw)


@pytest.mark.parametrize("holder", TEXT_HOLDERS)
@pytest.mark.parametrize("raw", [
    b"\xff",              # never a UTF-8 byte
    b"a\x80",             # a continuation byte alone
    b"\xe2\x82",          # a sequence cut short
    b"\xc0\xaf",          # an overlong form of "/"
    b"\xed\xa0\x80",      # a surrogate (U+D800)
    b"\xf4\x90\x80\x80",  # beyond U+10FFFF
])
def test_a_text_that_is_not_utf8_is_refused_at_load(holder, raw):
    make, text = TEXT_HOLDERS[holder]
    obj = make(text)
    restore, (state,) = obj.__reduce__()
    assert restore(with_raw_text(state, text, "\U0010ffff\uffff\x7f".encode())) is not None  # the edges pass
    with pytest.raises(ValueError, match=r"^cannot unpickle \w+: a text is not valid UTF-8$"):
        restore(with_raw_text(state, text, raw))
