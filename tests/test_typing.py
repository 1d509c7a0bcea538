"""The type stubs: generated from the binding's tables and in step with them, accepted by mypy's
stubtest against the runtime modules, and good enough for mypy to check a user's script."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarvo
import tarvo_core

pytest.importorskip("mypy")

REPO = pathlib.Path(__file__).resolve().parent.parent
STUBS = REPO / "python"


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """MYPYPATH with the stubs as the source tree holds them (the top-level module's stub package
    as a plain stub file, since mypy looks for -stubs packages only among installed ones)."""
    core = tmp_path_factory.mktemp("core")
    shutil.copy(STUBS / "tarvo_core-stubs" / "__init__.pyi", core / "tarvo_core.pyi")
    # The modules under test, wherever this run imports them from (an install or a build tree).
    runtime = {str(pathlib.Path(tarvo_core.__file__).parent), str(pathlib.Path(tarvo.__file__).parent.parent)}
    return dict(os.environ, MYPYPATH=os.pathsep.join([str(core), str(STUBS)]), PYTHONPATH=os.pathsep.join(runtime))


def run(args, env, cwd):
    return subprocess.run([sys.executable, *args], env=env, cwd=cwd, capture_output=True, text=True)


def test_stubs_are_generated_from_the_current_tables(mypy_env, tmp_path):
    result = run([str(REPO / "tools" / "gen_stubs.py"), "--check"], mypy_env, tmp_path)
    assert result.returncode == 0, result.stderr


def test_stubtest_accepts_the_stubs(mypy_env, tmp_path):
    result = run(["-m", "mypy.stubtest", "tarvo_core", "tarvo._lib", "tarvo.ta"], mypy_env, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


USER_SCRIPT = """
    import numpy as np
    import tarvo
    import tarvo_core as tc
    from tarvo import ta

    closes = np.linspace(100.0, 120.0, 200)
    bars = tc.Ohlcv.from_bars([tc.OhlcvBar(None, None, c, c, c, c, 1.0) for c in closes])
    fast = ta.sma(closes, length=10)
    slow = ta.ema(closes.tolist(), length=30)
    step: float = ta.Sma(tc.Ctx(bars)).next(1.0, length=3)
    signals: list[tc.Signal | None] = [tc.Signal.Long() if f > s else None for f, s in zip(fast, slow)]
    bt = tc.Backtest(tc.Ctx(bars, tc.Sym()), initial_capital=10_000.0)
    bt.signal_list(signals)
    figures = tarvo.stats(bt)
    trades = tarvo.trades_frame(bt)
    version: str = tarvo.__version__
    total: float = bt.net_profit + bt.equity_list[-1]
"""

BAD_SCRIPT = """
    import tarvo_core as tc
    from tarvo import ta

    ta.sma([1.0, 2.0], lenght=3)
    bt = tc.Backtest(tc.Ctx(), initial_capital="many")
    name: str = bt.net_profit
"""


@pytest.mark.parametrize("script, errors", [
    (USER_SCRIPT, []),
    (BAD_SCRIPT, ['Unexpected keyword argument "lenght"', '"initial_capital"', 'has type "float"']),
])
def test_mypy_checks_user_scripts(mypy_env, tmp_path, script, errors):
    path = tmp_path / "user.py"
    path.write_text(textwrap.dedent(script))
    result = run(["-m", "mypy", "--no-incremental", str(path)], mypy_env, tmp_path)
    if not errors:
        assert result.returncode == 0, result.stdout
    for error in errors:
        assert error in result.stdout, result.stdout


STRICT_SCRIPT = """
    import datetime as dt

    import numpy as np
    import tarvo
    import tarvo_core as tc
    from tarvo import ta


    def strategy(bars: tc.Ohlcv, sym: tc.Sym, length: int) -> dict[str, float]:
        close = np.asarray(bars.close)
        fast = ta.sma(close, length=length)
        bt = tc.Backtest(tc.Ctx(bars, sym))
        bt.run_signals(close > fast, close < fast)
        return {"net_profit": bt.net_profit}


    def run(frame: object) -> None:
        bars = tarvo.from_frame(frame, timeframe="1h", naive_utc=True, adjusted=False)
        same = tarvo.from_frame(frame, timeframe=dt.timedelta(hours=1))
        back = tarvo.to_frame(bars)
        entries = np.ones(len(bars), dtype=bool)
        signals: list[tc.Signal | None] = tarvo.signals(entries, exits=None, short_entries=None)
        bt = tc.Backtest(tc.Ctx(same, tc.Sym()), initial_capital=10_000.0)
        bt.signal_list(signals)
        figures = tarvo.stats(bt)
        trades = tarvo.trades_frame(bt)
        equity = tarvo.equity_series(bt)
        grid = {"length": [5, 10]}
        table = tarvo.sweep(strategy, grid, {"x": (bars, tc.Sym())}, executor="serial", progress=False, chunksize=1)
        text: str = repr(bt) + tarvo.__version__ + tc.__version__
        print(back, figures, trades, equity, table, text)
"""


def test_mypy_strict_reports_nothing_from_tarvo(mypy_env, tmp_path):
    path = tmp_path / "user.py"
    path.write_text(textwrap.dedent(STRICT_SCRIPT))
    result = run(["-m", "mypy", "--strict", "--no-incremental", str(path)], mypy_env, tmp_path)
    assert result.returncode == 0, result.stdout
