"""The README's main command: the example backtest prints its trades, the report and the script."""
import math
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "examples" / "backtest.py"


def run_example(*args, cwd=ROOT):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    proc = subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, env=env, cwd=cwd)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stderr == b""
    return proc.stdout.decode()


def hourly_csv(path, hours):
    lines = ["open_time,open,high,low,close,volume"]
    for i in range(hours):
        c = 100 + 20 * math.sin(i / 40)
        lines.append(f"{1_699_992_000 + 3600 * i},{c - 0.5},{c + 1},{c - 1},{c},10")
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("args, bars", [((), "20000 bars of 1h"), (("CSV",), "2000 bars of 1h")])
def test_example_prints_the_report_and_the_script(tmp_path, args, bars):
    args = [str(hourly_csv(tmp_path / "bars.csv", 2000)) if a == "CSV" else a for a in args]
    out = run_example(*args, cwd=tmp_path)  # the chart, when drawn, is written there
    lines = out.splitlines()
    assert lines[0].startswith(bars)
    assert lines[1] == f"resampled to {int(bars.split()[0]) // 4} bars of 4h"

    closed = int(re.search(r"last trades \(of \d+, (\d+) closed\)", out).group(1))
    assert closed > 0
    # Trade lines carry times, and prices as they are: the generic instrument rounds nothing.
    trade_lines = [line for line in lines if line.lstrip().startswith(("long ", "short "))]
    assert trade_lines and all("+00:00" in line for line in trade_lines)
    if args:
        assert any(len(p.split(".")[-1]) > 2 for line in trade_lines for p in line.split()[3:4])
    assert f"| Total Closed Trades      | {closed} " in out
    summary = next(i for i, line in enumerate(lines) if line.startswith("┌"))
    assert lines[summary + 1].startswith("│ Net Profit ")
    chart = lines[summary + 5: summary + 21]
    assert all(0x2800 <= ord(c) <= 0x28FF for row in chart[:15] for c in row[:60])
    assert chart[15].split() == ["1", str(int(bars.split()[0]) // 4)]

    pine = lines[lines.index("//@version=5"):]
    assert pine[1].startswith('strategy("Strategy export", overlay=true, initial_capital=100000, ')
    assert pine[12].startswith('trades = array.from<Trade>(Trade.new(id="0", ')
    assert "\x1b" not in out


def test_example_writes_the_chart(tmp_path):
    pytest.importorskip("bokeh")
    out = run_example("--html", str(tmp_path / "chart.html"), str(hourly_csv(tmp_path / "bars.csv", 800)))
    assert out.splitlines()[-1] == f"chart: {tmp_path / 'chart.html'}"
    text = (tmp_path / "chart.html").read_text()
    assert "SMA crossover" in text and "sma 20" in text
