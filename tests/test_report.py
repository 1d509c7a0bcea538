import datetime as dt
import math
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tarvo_core as tc
from conftest import hour_bars, utc

NAN, INF = float("nan"), float("inf")
ROOT = pathlib.Path(__file__).resolve().parent.parent

METRICS_USD = """\
+--------------------------+----------+
| Metric                   | Value    |
+=====================================+
| Net Profit               | 0.00 USD |
|                          | 0.00%    |
|--------------------------+----------|
| Gross Profit             | 0.00 USD |
|                          | 0.00%    |
|--------------------------+----------|
| Gross Loss               | 0.00 USD |
|                          | 0.00%    |
|--------------------------+----------|
| Sharpe Ratio             | NaN      |
|--------------------------+----------|
| Sortino Ratio            | NaN      |
|--------------------------+----------|
| Profit Factor            | NaN      |
|--------------------------+----------|
| Open P/L                 | 0.00 USD |
|--------------------------+----------|
| Total Closed Trades      | 0        |
|--------------------------+----------|
| Number Winning Trades    | 0        |
|--------------------------+----------|
| Number Losing Trades     | 0        |
|--------------------------+----------|
| % Profitable             | NaN%     |
|--------------------------+----------|
| Avg Trade                | NaN USD  |
|--------------------------+----------|
| Avg Winning Trade        | NaN USD  |
|--------------------------+----------|
| Avg Losing Trade         | NaN USD  |
|--------------------------+----------|
| Ratio Avg Win / Avg Loss | NaN      |
+--------------------------+----------+
"""

METRICS_NO_CURRENCY = """\
+--------------------------+--------+
| Metric                   | Value  |
+===================================+
| Net Profit               | 0.00 ? |
|                          | 0.00%  |
|--------------------------+--------|
| Gross Profit             | 0.00 ? |
|                          | 0.00%  |
|--------------------------+--------|
| Gross Loss               | 0.00 ? |
|                          | 0.00%  |
|--------------------------+--------|
| Sharpe Ratio             | NaN    |
|--------------------------+--------|
| Sortino Ratio            | NaN    |
|--------------------------+--------|
| Profit Factor            | NaN    |
|--------------------------+--------|
| Open P/L                 | 0.00 ? |
|--------------------------+--------|
| Total Closed Trades      | 0      |
|--------------------------+--------|
| Number Winning Trades    | 0      |
|--------------------------+--------|
| Number Losing Trades     | 0      |
|--------------------------+--------|
| % Profitable             | NaN%   |
|--------------------------+--------|
| Avg Trade                | NaN ?  |
|--------------------------+--------|
| Avg Winning Trade        | NaN ?  |
|--------------------------+--------|
| Avg Losing Trade         | NaN ?  |
|--------------------------+--------|
| Ratio Avg Win / Avg Loss | NaN    |
+--------------------------+--------+
"""

# Two closed trades, +20 and -10, on 1000 of capital.
SUMMARY_PLAIN = """\
┌─────────────────┬─────────────────────┬──────────────┬───────────────┬───────────┐
│ Net Profit      ┆ Total Closed Trades ┆ % Profitable ┆ Profit Factor ┆ Avg Trade │
├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌┤
│ 10.00 USD 1.00% ┆ 2                   ┆ 50.00%       ┆ 2.000         ┆ 5.00 USD  │
└─────────────────┴─────────────────────┴──────────────┴───────────────┴───────────┘
"""


def sym(currency=None):
    s = tc.Sym()  # neither prices nor sizes are rounded
    s.currency = currency
    return s


def on_close(closes, signals, currency="USD", initial_capital=1000.0, start=utc(2024, 1, 1)):
    """Orders fill at the close of the bar they are given on: Size(q) on bar k trades q at closes[k]."""
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(len(closes), start=start, closes=closes)), sym(currency))
    bt = tc.Backtest(ctx, initial_capital, process_orders_on_close=True)
    bt.signal_list(signals)
    return bt


def no_trades(currency):
    return on_close([100.0, 101.0, 102.0], [None] * 3, currency)


def win_and_loss():
    """+2 × (110 - 100) = 20, then +1 × (95 - 105) = -10."""
    S = tc.Signal.Size
    return on_close([100.0, 110.0, 105.0, 95.0], [S(2.0), S(-2.0), S(1.0), S(-1.0)])


def shown(bt, capfd):
    capfd.readouterr()
    assert bt.display() is None
    out, err = capfd.readouterr()
    assert err == ""
    return out


def sections(text):
    """The metric table, the summary table and the chart of a report."""
    lines = text.splitlines(keepends=True)
    metrics_end = lines.index(lines[0], 1) + 1  # the metric table closes with its top line
    summary_end = next(i for i, line in enumerate(lines) if line.startswith("└")) + 1
    return "".join(lines[:metrics_end]), "".join(lines[metrics_end:summary_end]), lines[summary_end:]


def metric_values(table):
    """{metric name: value text, lines joined by newlines} from the metric table."""
    values, name = {}, None
    for line in table.splitlines():
        if not line.startswith("| "):
            continue
        left, right = (cell.strip() for cell in line[1:-1].split("|"))
        if left:
            name = left
            values[name] = right
        else:
            values[name] += "\n" + right
    return values


def test_declaration():
    methods = ["on_bar_open", "on_bar_close", "signal", "signal_list", "signal_dict", "skip", "to_pine", "display"]
    assert [n for n in tc.Backtest.__dict__ if n in methods] == methods
    assert tc.Backtest.to_pine.__text_signature__ == "($self)"
    assert tc.Backtest.display.__text_signature__ == "($self)"


# --- tables ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("currency, expected", [("USD", METRICS_USD), (None, METRICS_NO_CURRENCY)])
def test_metric_table_of_a_backtest_without_trades(capfd, currency, expected):
    metrics, _, _ = sections(shown(no_trades(currency), capfd))
    assert metrics == expected


@pytest.mark.parametrize("currency", ["€", "₿ BTC", ""])
def test_tables_stay_aligned_for_any_currency_text(capfd, currency):
    metrics, summary, _ = sections(shown(no_trades(currency), capfd))
    for table in (metrics, summary):
        assert len({len(line) for line in table.splitlines()}) == 1
    assert metric_values(metrics)["Avg Trade"] == f"NaN {currency}".rstrip()


def test_summary_table_without_colours_at_natural_width(capfd):
    text = shown(win_and_loss(), capfd)
    assert "\x1b" not in text
    _, summary, _ = sections(text)
    assert summary == SUMMARY_PLAIN


def round_trip(change, initial_capital=1000.0):
    """One contract bought at 100 and sold at 100 + change."""
    S = tc.Signal.Size
    return on_close([100.0, 100.0 + change], [S(1.0), S(-1.0)], initial_capital=initial_capital)


@pytest.mark.parametrize("make, expected", [
    # amounts and percentages round to 2 decimals; a loss that rounds to zero keeps its minus sign
    (lambda: round_trip(-0.001), {"Net Profit": "-0.00 USD\n-0.00%", "Gross Loss": "0.00 USD\n0.00%",
                              "Avg Trade": "-0.00 USD", "Avg Losing Trade": "0.00 USD", "% Profitable": "0.00%",
                              "Number Losing Trades": "1", "Profit Factor": "0.000"}),
    (lambda: round_trip(1234.5), {"Net Profit": "1234.50 USD\n123.45%", "Avg Winning Trade": "1234.50 USD",
                               "% Profitable": "100.00%", "Ratio Avg Win / Avg Loss": "NaN"}),
    # no capital: percentages of it are infinite, or NaN for 0 / 0
    (lambda: round_trip(5.0, initial_capital=0.0), {"Net Profit": "5.00 USD\ninf%", "Gross Loss": "0.00 USD\nNaN%"}),
    (lambda: round_trip(-5.0, initial_capital=0.0), {"Net Profit": "-5.00 USD\n-inf%", "Gross Loss": "5.00 USD\ninf%"}),
    (lambda: win_and_loss(), {"Gross Profit": "20.00 USD\n2.00%", "Gross Loss": "10.00 USD\n1.00%",
                              "Profit Factor": "2.000", "Ratio Avg Win / Avg Loss": "2.00",
                              "Total Closed Trades": "2", "Number Winning Trades": "1"}),
])
def test_metric_values(capfd, make, expected):
    values = metric_values(sections(shown(make(), capfd))[0])
    assert {k: values[k] for k in expected} == expected


def test_open_profit_and_ratios_with_three_decimals(capfd):
    # Bought 1 at 100, marked at 103: equity 1000, 1003 -> returns [0.003]; Sharpe NaN (one return).
    # Equity 1000, 1003, 1001.5 -> returns [0.003, -0.0014955...]; Sharpe from the population variance.
    bt = on_close([100.0, 103.0, 101.5], [tc.Signal.Size(1.0), None, None])
    r = [3 / 1000, (1001.5 - 1003) / 1003]
    mean = sum(r) / 2
    sharpe = mean / math.sqrt(sum((x - mean) ** 2 for x in r) / 2)
    values = metric_values(sections(shown(bt, capfd))[0])
    assert values["Open P/L"] == "1.50 USD"
    assert values["Sharpe Ratio"] == f"{sharpe:.3f}"
    assert values["Sortino Ratio"] == "NaN"  # a single negative return


# --- colours and width ----------------------------------------------------------------------------

SCRIPT = """
import tarvo_core as tc, datetime as dt
t0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
def run(closes, sizes):
    bars = [tc.OhlcvBar(t0 + dt.timedelta(hours=i), t0 + dt.timedelta(hours=i + 1), c, c, c, c, 1.0)
            for i, c in enumerate(closes)]
    s = tc.Sym(); s.currency = "USD"
    bt = tc.Backtest(tc.Ctx(tc.Ohlcv.from_bars(bars), s), 1000.0, process_orders_on_close=True)
    bt.signal_list([tc.Signal.Size(q) for q in sizes])
    bt.display()
run([100.0, 110.0, 105.0, 95.0], [2.0, -2.0, 1.0, -1.0])   # +20, -10
run([100.0, 90.0], [1.0, -1.0])                            # -10
"""
SGR = re.compile(r"\x1b\[[0-9;]*m")


def child_env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def run_in_terminal(script, columns):
    import fcntl
    import pty
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, env=child_env())
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal reports EIO once the child has closed it
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    assert proc.wait() == 0, proc.stderr.read().decode()
    proc.stderr.close()
    return b"".join(chunks).decode().replace("\r\n", "\n")


def summary_lines(text):
    return [line for line in text.splitlines() if line[:1] in ("┌", "│", "├", "└")]


# natural widths of the two summary tables: 6 borders + 17+21+14+15+11, and 19+21+14+15+12
@pytest.mark.parametrize("columns, widths", [
    (100, (100, 100)),  # spread over the terminal
    (40, (84, 87)),     # narrower than the tables: natural width
    (0, (84, 87)),      # a terminal that reports no size: natural width
])
def test_display_on_a_terminal_is_bold_coloured_and_spans_its_width(columns, widths):
    text = run_in_terminal(SCRIPT, columns)
    summary = summary_lines(text)
    assert len(summary) == 10
    assert [len(SGR.sub("", line)) for line in summary] == [widths[0]] * 5 + [widths[1]] * 5
    cells = [[c.strip() for c in re.split("[│┆]", line)[1:-1]] for line in summary if line.startswith("│")]
    bold = re.compile(r"\x1b\[1(;\d+)?m")
    assert all(bold.match(cell) for row in cells for cell in row)

    def colour(cell):
        return SGR.match(cell).group()

    green, red, white = "\x1b[1;32m", "\x1b[1;31m", "\x1b[1;37m"
    # net profit > 0, closed trades, win rate 0.5, profit factor 2 > 1, average trade
    assert [colour(c) for c in cells[1]] == [green, white, white, green, white]
    assert SGR.sub("", cells[1][0]) == "10.00 USD 1.00%"
    # net profit < 0, win rate 0 < 0.5, profit factor 0 < 1
    assert [colour(c) for c in cells[3]] == [red, white, red, red, white]
    # the metric table stays plain
    assert not any(SGR.search(line) for line in text.splitlines() if line.startswith(("+", "|")))


def test_display_into_a_pipe_has_no_colours_and_natural_width():
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, env=child_env(), check=True).stdout
    text = out.decode()
    assert "\x1b" not in text
    assert summary_lines(text)[:5] == SUMMARY_PLAIN.splitlines()


@pytest.mark.parametrize("prelude, error", [
    ("import os\nos.close(1)\n", "OSError"),
    ("import os\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\n", "BrokenPipeError"),
])
def test_display_reports_a_failed_write(prelude, error):
    script = prelude + "try:\n" + "".join("    " + line + "\n" for line in SCRIPT.strip().splitlines()) + \
        "except OSError as e:\n    import sys\n    sys.stderr.write(type(e).__name__)\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, env=child_env())
    assert proc.stderr.decode().endswith(error)


def test_display_bypasses_sys_stdout():
    script = "import sys, io\nsys.stdout = io.StringIO()\n" + SCRIPT
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, env=child_env(), check=True).stdout
    assert out.decode().count("| Metric ") == 2


# --- chart ----------------------------------------------------------------------------------------


def chart_dots(chart_lines):
    """The set of (x, y) dots of the braille rows (y from the top) and the rows' label texts."""
    dots, labels = set(), []
    order = [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2), (0, 3), (1, 3)]  # bit i -> (dx, dy)
    for row, line in enumerate(chart_lines[:15]):
        cells, label = line.rstrip("\n")[:60], line.rstrip("\n")[60:]
        assert all(0x2800 <= ord(c) <= 0x28FF for c in cells), line
        for col, c in enumerate(cells):
            for bit, (dx, dy) in enumerate(order):
                if (ord(c) - 0x2800) >> bit & 1:
                    dots.add((2 * col + dx, 4 * row + dy))
        labels.append(label.strip())
    return dots, labels


def frame(dots):
    """Frame dots drawn every other dot along the four edges."""
    return {(x, y) for x, y in dots if (y in (0, 59) and x % 2 == 0) or (x in (0, 119) and y % 2 == 0)}


def stepped_equity():
    """120 bars: net equity 1000 for 30 bars, 1500 after a +500 sale, 700 after a -800 sale."""
    closes = [1000.0] * 120
    closes[30], closes[77] = 1500.0, 200.0
    signals = [None] * 120
    signals[0], signals[30], signals[31], signals[77] = (tc.Signal.Size(q) for q in (1.0, -1.0, 1.0, -1.0))
    bt = on_close(closes, signals)
    assert bt.net_equity_list == [1000.0] * 30 + [1500.0] * 47 + [700.0] * 43
    return bt


def test_chart_places_extremes_on_the_edge_rows_and_labels_the_range(capfd):
    chart = sections(shown(stepped_equity(), capfd))[2]
    assert len(chart) == 16
    dots, labels = chart_dots(chart)
    # 120 points over 120 dots: point k sits in dot column k; the range 700..1500 spans dot rows 59..0
    assert {(x, 0) for x in range(30, 77)} <= dots
    assert {(x, 59) for x in range(77, 120)} <= dots
    assert {(x, 59 - round(300 / 800 * 59)) for x in range(0, 30)} <= dots  # 1000 -> row 37
    top = {x for x, y in dots - frame(dots) if y == 0}
    assert top == {x for x in range(30, 77) if x % 2}
    assert labels[0] == "1500.0" and labels[14] == "700.0" and labels[1:14] == [""] * 13
    assert chart[15].split() == ["1", "120"]
    assert len(chart[15].rstrip("\n")) == 60


def test_chart_draws_the_zero_axis_when_equity_crosses_zero(capfd):
    # 100 of capital, then a loss of 300: net equity 100, 100, -200
    bt = on_close([400.0, 400.0, 100.0], [tc.Signal.Size(1.0), None, tc.Signal.Size(-1.0)], initial_capital=100.0)
    dots, labels = chart_dots(sections(shown(bt, capfd))[2])
    zero_row = 59 - round(200 / 300 * 59)
    assert {(x, zero_row) for x in range(0, 120, 2)} <= dots
    assert labels[0] == "100.0" and labels[14] == "-200.0"


@pytest.mark.parametrize("bars, top, bottom, last", [(0, "NaN", "NaN", "1"), (1, "1000.0", "1000.0", "1")])
def test_chart_with_fewer_than_two_points_keeps_frame_and_labels(capfd, bars, top, bottom, last):
    bt = on_close([100.0] * bars, [None] * bars)
    chart = sections(shown(bt, capfd))[2]
    dots, labels = chart_dots(chart)
    assert frame(dots) == {(x, y) for x in range(0, 120, 2) for y in (0, 59)} | {
        (x, y) for x in (0, 119) for y in range(0, 60, 2)}
    assert len(dots - frame(dots)) == bars
    assert (labels[0], labels[14]) == (top, bottom)
    assert chart[15].split() == ["1", last]


def test_display_of_nan_equity_entries(capfd):
    # Orders fill on the close, but no close event ran: the equity entries stay NaN.
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(3)), sym("USD"))
    bt = tc.Backtest(ctx, process_orders_on_close=True)
    for _ in bt:
        pass
    metrics, _, chart = sections(shown(bt, capfd))
    assert metric_values(metrics)["Sharpe Ratio"] == "NaN"
    dots, labels = chart_dots(chart)
    assert dots == frame(dots) and labels[0] == "NaN"


# --- Pine Script export ---------------------------------------------------------------------------

PINE_TAIL = [
    "open_time_ms = time",
    "",
    "for i = 0 to array.size(trades) - 1",
    "    item = array.get(trades, i)",
    "    qty = math.abs(item.size)",
    "",
    "    if item.entry_open_time_ms == open_time_ms",
    "        _dir = item.size > 0 ? strategy.long : strategy.short",
    "        strategy.order(id=item.id, direction=_dir, qty=qty)",
    "",
    "    if item.exit_open_time_ms == open_time_ms",
    "        _dir = item.size > 0 ? strategy.short : strategy.long",
    "        strategy.order(id=item.id, direction=_dir, qty=qty)",
    "    ",
]
TIME_LINE = re.compile(r"// Generated at (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{3}|\d{6}|\d{9}))?Z")


def homepage():
    tomllib = pytest.importorskip("tomllib")
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["urls"]["Homepage"]


def example_backtest():
    """Orders at 2023-11-14 22:13:20 UTC (bar 0) and one hour later (bar 1), size 1.5, filled at the
    next open; then an order on bar 3 that opens a trade still open at the end."""
    ctx = tc.Ctx(tc.Ohlcv.from_bars(hour_bars(5, start=utc(2023, 11, 14, 22, 13, 20))), sym())
    bt = tc.Backtest(ctx)
    S = tc.Signal.Size
    bt.signal_list([S(1.5), S(-1.5), None, S(2.0), None])
    return bt


def test_pine_text_of_an_open_and_a_closed_trade():
    bt = example_backtest()
    before = dt.datetime.now(dt.timezone.utc)
    text = bt.to_pine()
    after = dt.datetime.now(dt.timezone.utc)
    lines = text.split("\n")
    assert len(lines) == 27
    assert lines[:2] == [
        "//@version=5",
        'strategy("Strategy export", overlay=true, initial_capital=1000, '
        "default_qty_type = strategy.percent_of_equity, default_qty_value = 100)",
    ]
    m = TIME_LINE.fullmatch(lines[2])
    assert m, lines[2]
    *fields, fraction = m.groups()
    fraction = fraction or ""
    assert not fraction.endswith("000")  # the fewest of 3, 6 or 9 digits that are exact
    stamp = dt.datetime(*map(int, fields), int((fraction + "000000")[:6]), tzinfo=dt.timezone.utc)
    assert before.replace(microsecond=0) - dt.timedelta(seconds=1) <= stamp <= after
    assert lines[3:12] == [
        f"// by {homepage()} - The technical analysis framework",
        "",
        "",
        "type Trade",
        "    string id",
        "    int entry_open_time_ms",
        "    int exit_open_time_ms",
        "    float size",
        " " * 8,
    ]
    assert lines[12] == (
        "trades = array.from<Trade>("
        'Trade.new(id="0", entry_open_time_ms=1700010800000, exit_open_time_ms=na, size=2),'
        'Trade.new(id="1", entry_open_time_ms=1700000000000, exit_open_time_ms=1700003600000, size=1.5))'
    )
    assert lines[13:] == PINE_TAIL
    assert text.endswith("\n    ")


def test_pine_without_trades_never_enters_its_loop():
    # A loop from 0 to -1 would count down on the platform and read the empty array: the loop is
    # guarded and indented under it, the rest is the text of an export with trades.
    lines = no_trades("USD").to_pine().split("\n")
    assert lines[12] == "trades = array.new<Trade>()"
    assert lines[13:16] == PINE_TAIL[:2] + ["if array.size(trades) > 0"]
    assert lines[16:] == [("    " + line if line else line) for line in PINE_TAIL[2:-1]] + ["    "]


@pytest.mark.parametrize("capital, text", [
    (1000.0, "1000"), (0.5, "0.5"), (-2.25, "-2.25"), (0.1, "0.1"), (123456.789, "123456.789"),
    (1e20, "100000000000000000000"), (1e-7, "0.0000001"), (-0.0, "-0"),
    (NAN, "NaN"), (INF, "inf"), (-INF, "-inf"),
])
def test_pine_writes_numbers_in_shortest_form(capital, text):
    line = tc.Backtest(tc.Ctx(), initial_capital=capital).to_pine().split("\n")[1]
    assert f"initial_capital={text}," in line


def test_pine_times_are_those_of_the_order_bars_when_filling_on_close():
    start = utc(2023, 11, 14, 22, 13, 20)
    bt = on_close([100.0, 101.0, 102.0], [tc.Signal.Size(0.25), None, tc.Signal.Size(-0.25)], start=start)
    assert bt.to_pine().split("\n")[12] == (
        'trades = array.from<Trade>(Trade.new(id="0", entry_open_time_ms=1700000000000, '
        "exit_open_time_ms=1700007200000, size=0.25))"
    )


def bar_without_open_time():
    bars = hour_bars(2)
    bars[0] = tc.OhlcvBar(None, bars[0].close_time, 1.0, 1.0, 1.0, 1.0, 1.0)
    bt = tc.Backtest(tc.Ctx(tc.Ohlcv.from_bars(bars), sym()))
    bt.signal_list([tc.Signal.Size(1.0), None])  # order on bar 0, filled on bar 1
    return bt


def store_shrunk_under_open_trade():
    ohlcv = tc.Ohlcv.from_bars(hour_bars(5))
    bt = tc.Backtest(tc.Ctx(ohlcv, sym()))
    bt.signal_list([None, None, None, tc.Signal.Size(1.0), None])  # order on bar 3
    for _ in range(3):
        ohlcv.pop()  # the cursor shares the store
    return bt


@pytest.mark.parametrize("make, exc, message", [
    (bar_without_open_time, ValueError, "^bar 0 has no open time$"),
    (store_shrunk_under_open_trade, IndexError, "^bar index 3 is out of range for a store of 2 bars$"),
])
def test_pine_refuses_events_on_missing_bars(make, exc, message):
    bt = make()
    trades = [t.to_dict() for t in bt.trades]
    with pytest.raises(exc, match=message):
        bt.to_pine()
    assert [t.to_dict() for t in bt.trades] == trades
