"""Every public object of tarvo_core, tarvo._lib and tarvo.ta says what it is, and the docstrings
keep the text signatures that inspect.signature reads."""
import inspect

import pytest

import tarvo
import tarvo_core as tc
from tarvo import _lib, ta


def members(module):
    for name in module.__all__:
        obj = getattr(module, name)
        yield name, obj
        if isinstance(obj, type):
            for attr, value in vars(obj).items():
                if not attr.startswith("_") and (callable(value) or isinstance(value, (property, type(tc.Ohlcv.open)))
                                                 or type(value).__name__ in ("getset_descriptor", "staticmethod")):
                    yield f"{name}.{attr}", getattr(obj, attr)


def described(obj):
    """The docstring without its leading text signature."""
    doc = inspect.getdoc(obj) or ""
    return doc.split("\n--\n\n", 1)[-1].strip()


ALL = [(f"{m.__name__}.{n}", o) for m in (tc, _lib, ta) for n, o in members(m)
       if not (m is tc and n.endswith((".Long", ".Short")) and n.startswith("TradeDirection"))]


def test_everything_has_a_docstring():
    assert len(ALL) > 600  # classes, methods, properties and functions of the three modules
    assert [name for name, obj in ALL if len(described(obj)) < 10] == []


@pytest.mark.parametrize("obj, text", [
    (tc.Ohlcv.resample, "($self, timeframe, align_utc)"),
    (tc.Backtest, "(ctx, initial_capital=1000.0, process_orders_on_close=False, debug=False, *, commission=0.0, "
                  "commission_fixed=0.0, commission_per_unit=0.0, commission_min=0.0, slippage=0.0, "
                  "slippage_ticks=0.0, margin=None, maintenance_margin=None, bar_path=False)"),
    (tc.expectancy, "(pnl)"),
    (ta.Sma, "(ctx)"),
    (ta.Sma.next, "($self, src=..., length=None)"),
])
def test_text_signatures_are_kept(obj, text):
    assert obj.__text_signature__ == text


def test_docstrings_show_types_and_defaults():
    assert tc.Ohlcv.resample.__doc__.splitlines()[0] == "resample(timeframe: Timeframe, align_utc: bool) -> Ohlcv"
    assert tc.Backtest.equity.__doc__.startswith("float: ")
    assert "length: int, default 14 (at least 1)" in ta.sma.__doc__
    assert "upper (float), lower (float)" in ta.BollingerBands.next.__doc__


def test_version_is_the_distribution_version():
    from importlib import metadata

    try:
        expected = metadata.version("tarvo")
    except metadata.PackageNotFoundError:  # a build tree: the version the library was built as
        expected = "0.0.1.dev29"
    assert tarvo.__version__ == expected
