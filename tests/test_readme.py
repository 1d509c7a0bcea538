"""The README's notebook quick start runs as written, on a CSV in the layout it describes."""
import pathlib

import numpy as np
import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parent.parent


def quick_start():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Notebook quick start"):]
    start = section.index("```python\n") + len("```python\n")
    return section[start:section.index("```", start)]


def run_quick_start(tmp_path, monkeypatch, n):
    """The quick start's variables, run in tmp_path on a CSV of n bars."""
    close = 1.08 + np.cumsum(np.random.default_rng(4).normal(0.0, 0.0008, n))
    df = pd.DataFrame({"Open": close, "High": close + 0.0005, "Low": close - 0.0005, "Close": close + 0.00001,
                       "Volume": 1.0}, index=pd.date_range("2024-01-01", periods=n, freq="h", name="Date"))
    df.round(5).to_csv(tmp_path / "eurusd_1h.csv")
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(quick_start(), "README quick start", "exec"), scope)
    return scope


def test_notebook_quick_start_runs(tmp_path, monkeypatch):
    n = 400
    scope = run_quick_start(tmp_path, monkeypatch, n)
    stats, trades = scope["tarvo"].stats(scope["bt"]), scope["tarvo"].trades_frame(scope["bt"])
    assert stats["bars"] == n and len(trades) == len(scope["bt"].trades)
    # EURUSD keeps its fifth decimal: the generic instrument rounds no fill.
    assert (trades["entry_price"].round(5) == trades["entry_price"]).all()
    assert any(round(p, 4) != p for p in trades["entry_price"])


def expected_round_trips(rsi):
    """Entries of the quick start's rule, walked by hand: flat and RSI under 30 enters, long and RSI
    over 70 leaves. A Long while long and a Close_all while flat do nothing."""
    long, entries = False, 0
    for r in rsi:
        if not long and r < 30:
            long, entries = True, entries + 1
        elif long and r > 70:
            long = False
    return entries


def test_quick_start_trades_every_rsi_crossing(tmp_path, monkeypatch):
    import talib

    # A slow sine with noise crosses 30 and 70 many times: one round trip per swing.
    n = 1500
    t = np.arange(n)
    close = 1.10 + 0.01 * np.sin(t / 12) + np.random.default_rng(7).normal(0.0, 0.0004, n)
    df = pd.DataFrame({"Open": close, "High": close + 0.0005, "Low": close - 0.0005, "Close": close,
                       "Volume": 1.0}, index=pd.date_range("2024-01-01", periods=n, freq="h", name="Date"))
    df.to_csv(tmp_path / "eurusd_1h.csv")
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(quick_start(), "README quick start", "exec"), scope)
    rsi = talib.RSI(pd.read_csv(tmp_path / "eurusd_1h.csv")["Close"].to_numpy(), 14)
    entries = expected_round_trips(rsi)
    assert entries >= 10
    assert len(scope["bt"].trades) == entries
def test_charts_section_runs_after_the_quick_start(tmp_path, monkeypatch):
    import pytest

    pytest.importorskip("bokeh")
    scope = run_quick_start(tmp_path, monkeypatch, 400)
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Charts"):]
    start = section.index("```python\n") + len("```python\n")
    shown = []
    monkeypatch.setattr(scope["tarvo"]._plot.Figure, "show", lambda self: shown.append(self))
    exec(compile(section[start:section.index("```", start)], "README charts", "exec"), scope)
    assert (tmp_path / "backtest.html").stat().st_size > 100_000 and len(shown) == 1
    assert list(scope["fig"].panes) == ["price", "volume", "indicator rsi 14", "equity", "position"]


def test_costs_and_orders_section_runs_as_worked_by_hand(capsys):
    import pytest

    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Costs and orders"):]
    start = section.index("```python\n") + len("```python\n")
    scope = {}
    exec(compile(section[start:section.index("```", start)], "README costs and orders", "exec"), scope)
    capsys.readouterr()
    first, second = scope["bt"].closed_trades[:2]
    # Bought 10 at bar 1's open 100, slipped 2 bp: 100.02; the 104.5 target (bar 2's high 105)
    # is a limit, which slippage never crosses. Fees 1 + 0.1 % of value on both fills.
    assert (first.entry.price, first.exit.price, first.exit.id) == (pytest.approx(100.02), 104.5, "take profit")
    assert first.fees == pytest.approx(2.0 + 0.001 * 10 * (100.02 + 104.5))
    assert first.pnl == pytest.approx(10 * (104.5 - 100.02) - first.fees)
    # The limit buy at 96 fills on bar 3 (low 95), clamped at its limit; the stop at 92 sells the
    # whole position on bar 4 (open 96, low 90) at 92 less slippage.
    assert (second.size, second.entry.price, second.exit.price) == (5.0, 96.0, pytest.approx(92 * 0.9998))
    assert scope["bt"].fees_paid == pytest.approx(sum(t.fees for t in scope["bt"].trades))


def test_portfolios_section_and_example_run(capsys, monkeypatch):
    import subprocess
    import sys

    monkeypatch.syspath_prepend(str(ROOT))
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Portfolios"):]
    start = section.index("```python\n") + len("```python\n")
    scope = {}
    exec(compile(section[start:section.index("```", start)], "README portfolios", "exec"), scope)
    pf = scope["pf"]
    assert len(pf.legs) == 50 and len(pf.equity_list) == len(pf.times)
    assert set(scope["tarvo"].trades_frame(pf)["leg"]) == {"S01", "S02", "S03"}
    assert pf.position("S03") < 0 < pf.position("S01")
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "portfolio.py")], capture_output=True, text=True,
                         check=True).stdout
    assert "final_equity" in out and out.count("10%") == 10  # ten legs held at the last rebalance
