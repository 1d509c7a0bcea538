"""What a notebook user sees: public names only, versions, the text and HTML forms of a backtest,
and docstrings that say what a signal does."""
import html
import re
import sys
import types

import pytest

import tarvo
import tarvo_core as tc
from tarvo import ta
from conftest import hour_bars


@pytest.mark.parametrize("module", [tarvo, ta])
def test_dir_and_star_import_show_the_public_names_only(module):
    names = dir(module)
    assert set(names) - {"__version__"} == set(module.__all__)
    namespace = {}
    exec(f"from {module.__name__} import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(module.__all__)
    # No leaked imports: every public name is the package's own (or one of its modules).
    for name in module.__all__:
        obj = getattr(module, name)
        owner = obj.__name__ if isinstance(obj, types.ModuleType) else getattr(obj, "__module__", "")
        assert owner.startswith(("tarvo", "tarvo_core")), name


def test_public_names_of_tarvo():
    assert {"ta", "from_frame", "to_frame", "signals", "stats", "trades_frame", "equity_series",
            "sweep"} <= set(tarvo.__all__)
    assert not {"sys", "importlib", "annotations", "Any"} & set(dir(tarvo))
    assert not {"inspect", "types", "Any", "Callable", "annotations", "tc"} & set(dir(ta))


def test_core_version_is_the_distribution_version():
    assert tc.__version__ == tarvo.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+(\.dev\d+)?", tc.__version__)
    assert tc.__version__.replace(".dev", "-dev.") == tc._get_core_version()


def backtest(signals):
    bt = tc.Backtest(tc.Ctx(tc.Ohlcv.from_bars(hour_bars(5)), tc.Sym()))
    bt.signal_list(signals)
    return bt


@pytest.mark.parametrize("signals, text", [
    ([], "<Backtest bars=0/5 open_trades=0 closed_trades=0 equity=1000.0>"),
    # Bought at bar 1's open (100.5), marked at bar 2's close (102): 1000 + 1.5.
    ([tc.Signal.Size(1.0), None, None], "<Backtest bars=3/5 open_trades=1 closed_trades=0 equity=1001.5>"),
    # Sold at bar 3's open (102.5) after that: 1000 + 2.0, nothing open.
    ([tc.Signal.Size(1.0), None, tc.Signal.Close_all(), None, None],
     "<Backtest bars=5/5 open_trades=0 closed_trades=1 equity=1002.0>"),
])
def test_backtest_text_form(signals, text):
    assert repr(backtest(signals)) == text == str(backtest(signals))


def test_backtest_html_form_shows_the_stats_table():
    pytest.importorskip("pandas")
    bt = backtest([tc.Signal.Size(1.0), None, tc.Signal.Close_all(), None, None])
    page = bt._repr_html_()
    assert html.escape(repr(bt)) in page and page.count("<tr>") == len(tarvo.stats(bt))
    for name in tarvo.stats(bt).index:
        assert f">{name}</th>" in page
    assert ">1</td>" in page  # one trade


def test_backtest_html_form_without_pandas_leaves_the_text_form(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)  # import pandas now fails
    assert backtest([])._repr_html_() is None


def test_size_adds_to_the_position_as_its_docstring_says():
    assert "added to the position" in tc.Signal.Size.__doc__
    bt = backtest([tc.Signal.Size(1.0), tc.Signal.Size(1.0), None])
    assert bt.position_size == 2.0
