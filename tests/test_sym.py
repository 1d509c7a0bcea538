import math

import pytest

import tarvo_core as tc

TEXT_FIELDS = ["id", "ticker_id", "prefix", "currency", "base_currency", "ticker", "country", "metadata"]
FLOAT_FIELDS = ["min_tick", "min_qty", "price_scale", "point_value"]
DICT_KEYS = ["id", "ticker_id", "kind", "min_tick", "min_qty", "prefix", "currency", "base_currency",
             "ticker", "country", "price_scale", "point_value", "metadata"]


@pytest.mark.parametrize("text, shown, is_other", [
    ("crypto", "crypto", False),
    ("stock", "stock", False),
    ("unknown", "unknown", False),
    ("Crypto", "Crypto", True),
    ("", "", True),
])
def test_symkind_from_str(text, shown, is_other):
    kind = tc.SymKind.from_str(text)
    assert str(kind) == repr(kind) == shown
    # Other shows up in the instrument's text form as Other("...").
    s = tc.Sym()
    s.kind = kind
    assert ("kind=Other(" in str(s)) is is_other


def test_symkind_variants_and_other():
    names = ["Stock", "Future", "Option", "Forex", "Crypto", "Unknown"]
    assert [str(getattr(tc.SymKind, n)()) for n in names] == [n.lower() for n in names]
    other = tc.SymKind.Other("stock")
    assert str(other) == "stock"
    s = tc.Sym()
    s.kind = other
    assert str(s) == 'Sym(ticker_id=None, id=None, kind=Other("stock"))'
    with pytest.raises(TypeError, match="No constructor defined for SymKind"):
        tc.SymKind()


def test_default_sym():
    s = tc.Sym()
    assert all(getattr(s, f) is None for f in TEXT_FIELDS)
    assert all(math.isnan(getattr(s, f)) for f in FLOAT_FIELDS)
    assert str(s.kind) == "unknown"
    assert s.to_dict()["kind"] == "unknown"
    assert str(s) == repr(s) == "Sym(ticker_id=None, id=None, kind=Unknown)"


@pytest.mark.parametrize("make, ticker_id, prefix, base, min_tick, min_qty, price_scale", [
    (tc.Sym.BTC_USD, "BITSTAMP:BTCUSD", "BITSTAMP", "BTC", 1.0, 0.000001, 1.0),
    (tc.Sym.ETH_USD, "BITSTAMP:ETHUSD", "BITSTAMP", "ETH", 0.1, 0.0001, 10.0),
    (tc.Sym.SOL_USD, "BINANCE:SOLUSD", "BINANCE", "SOL", 0.01, 0.001, 100.0),
    (tc.Sym.DOGE_USD, "BINANCE:DOGEUSD", "BINANCE", "DOGE", 0.0001, 0.001, 10000.0),
])
def test_builtin_instruments(make, ticker_id, prefix, base, min_tick, min_qty, price_scale):
    d = make().to_dict()
    assert list(d) == DICT_KEYS
    assert d == {
        "id": "TARVO__" + ticker_id, "ticker_id": ticker_id, "kind": "crypto", "min_tick": min_tick,
        "min_qty": min_qty, "prefix": prefix, "currency": "USD", "base_currency": base,
        "ticker": base + "USD", "country": None, "price_scale": price_scale, "point_value": 1.0,
        "metadata": None,
    }


def test_btc_text_form():
    assert str(tc.Sym.BTC_USD()) == \
        'Sym(ticker_id=Some("BITSTAMP:BTCUSD"), id=Some("TARVO__BITSTAMP:BTCUSD"), kind=Crypto)'


def test_text_form_escapes_strings():
    s = tc.Sym()
    s.ticker_id = 'a"b\\c\nd'
    assert str(s) == 'Sym(ticker_id=Some("a\\"b\\\\c\\nd"), id=None, kind=Unknown)'


def test_setters():
    s = tc.Sym.BTC_USD()
    s.ticker = None
    assert s.ticker is None
    s.kind = tc.SymKind.Stock()
    assert str(s.kind) == "stock" and s.min_tick == 1.0 and s.ticker_id == "BITSTAMP:BTCUSD"
    s.min_qty = 2  # an int converts to float
    assert s.min_qty == 2.0 and isinstance(s.min_qty, float)
    kind = s.kind  # a getter returns a copy
    assert str(kind) == "stock"


@pytest.mark.parametrize("field, value", [
    ("ticker", 1), ("kind", None), ("kind", "crypto"), ("min_tick", None), ("min_tick", "1"),
])
def test_setter_refuses_wrong_type_and_keeps_field(field, value):
    s = tc.Sym.BTC_USD()
    before = s.to_dict()
    with pytest.raises(TypeError):
        setattr(s, field, value)
    assert s.to_dict() == before


@pytest.mark.parametrize("field", TEXT_FIELDS + FLOAT_FIELDS + ["kind"])
def test_delete_property(field):
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(tc.Sym(), field)


@pytest.mark.parametrize("make", [tc.Sym, tc.Sym.BTC_USD, tc.Sym.DOGE_USD])
def test_from_dict_round_trips(make):
    s = make()
    s.kind = tc.SymKind.Other("perp")
    s.metadata = "note"
    again = tc.Sym.from_dict(s.to_dict())
    assert repr(again.to_dict()) == repr(s.to_dict())  # repr: NaN != NaN under ==
    assert str(again) == str(s)


def test_from_dict_accepts_a_sym_and_missing_keys():
    copy = tc.Sym.from_dict(tc.Sym.ETH_USD())
    assert copy.to_dict() == tc.Sym.ETH_USD().to_dict()
    partial = tc.Sym.from_dict({"ticker": "AAPL", "kind": "stock", "min_tick": 1})
    assert partial.ticker == "AAPL" and str(partial.kind) == "stock" and partial.min_tick == 1.0
    assert partial.id is None and math.isnan(partial.min_qty)


@pytest.mark.parametrize("value, error, message", [
    ({"min_tick": "x"}, TypeError, "key 'min_tick'"),
    ({"ticker": 3}, TypeError, "key 'ticker'"),
    ({"kind": None}, TypeError, "key 'kind'"),
    ({"tickr": "x"}, ValueError, "unknown Sym key 'tickr'"),
    ({1: "x"}, TypeError, "keys must be str"),
    (42, TypeError, "'int' object cannot be converted to 'Sym'"),
    ([], TypeError, "'list' object cannot be converted to 'Sym'"),
])
def test_from_dict_errors(value, error, message):
    with pytest.raises(error, match=message):
        tc.Sym.from_dict(value)
