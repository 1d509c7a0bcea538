"""Interactive charts of backtests and sweeps, drawn by bokeh in the browser.

Why bokeh: it writes one self-contained HTML file with its JavaScript inline (about 1.5 MB for
these charts, where plotly's single bundle alone is over 3 MB), draws lines and markers with
WebGL, and links the time axes of many panes natively. The charts use a small, long-stable part
of its API (figures, glyphs, hover tools, ``file_html`` with inline resources), and everything a
caller gets is tarvo's own `Figure`, so an upgrade of bokeh changes no caller's code.

Large data: no pane sends more than a few thousand points. The bars of the run are cut in C++
(``tarvo._ext.plot_candles`` and ``plot_extremes``) into at most ``resolution`` buckets of equal
bar count, each keeping the open, the high, the low and the close, and each line keeps the lowest
and the highest value of each bucket. A detail window of at most ``resolution`` bars (by default
the last bars of the run) is kept bar by bar, so zooming into it shows every bar and every swing;
elsewhere zooming shows the buckets. The window is shaded on the price pane and named in the
title. Call `plot` again with ``detail=(start, end)`` to bring another stretch into full detail.

Building blocks for other charts (walk-forward, optimisation): `require_bokeh`, `new_pane`,
`add_line`, `Cut`, `heatmap` and `Figure`; `register` adds a plotter for a result type.
"""

from __future__ import annotations

import html
import importlib
import math
import os
import pathlib
import tempfile
import webbrowser
from typing import Any, Callable, Sequence

import tarvo_core as tc

import tarvo._ext as _ext
from tarvo import _arrays

UP, DOWN, NEUTRAL = "#26a69a", "#ef5350", "#5c6bc0"
DEFAULT_RESOLUTION = 1500
_PRICE_HEIGHT, _PANE_HEIGHT, _SMALL_HEIGHT = 340, 160, 90
_LINE_COLORS = ("#1f77b4", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f")


def require_bokeh() -> Any:
    """The bokeh package, or an ImportError that names the extra that installs it."""
    try:
        importlib.import_module("numpy")
        return importlib.import_module("bokeh")
    except ImportError as e:
        raise ImportError("tarvo's charts need bokeh: pip install 'tarvo[plot]'") from e


def _bokeh(module: str, *names: str) -> Any:
    """Names from a bokeh module, imported by name: bokeh's large typed API stays out of a user's
    type check (it would slow mypy down by minutes and differs between bokeh releases)."""
    found = importlib.import_module(module)
    values = tuple(getattr(found, n) for n in names)
    return values[0] if len(values) == 1 else values


class Figure:
    """A chart: shows itself in a notebook, saves one offline HTML file, opens in a browser.

    ``layout`` is the bokeh layout, ``panes`` its figures by name, and ``points`` the number of
    points each pane's data sends to the browser.
    """

    def __init__(self, layout: Any, title: str, panes: dict[str, Any], points: dict[str, int]) -> None:
        self.layout = layout
        self.title = title
        self.panes = panes
        self.points = points

    def to_html(self) -> str:
        """The whole chart as one HTML document with bokeh's JavaScript inline (no network)."""
        file_html = _bokeh("bokeh.embed", "file_html")
        INLINE = _bokeh("bokeh.resources", "INLINE")

        html: str = file_html(self.layout, resources=INLINE, title=self.title)
        return html

    def save(self, path: str | os.PathLike[str]) -> pathlib.Path:
        """Writes the chart to ``path`` as one self-contained HTML file and returns the path."""
        path = pathlib.Path(path)
        path.write_text(self.to_html(), encoding="utf-8")
        return path

    def show(self) -> pathlib.Path:
        """Saves the chart to a temporary file and opens it in the default browser; returns the file."""
        fd, name = tempfile.mkstemp(prefix="tarvo-", suffix=".html")
        os.close(fd)
        path = self.save(name)
        webbrowser.open(path.resolve().as_uri())
        return path

    def _repr_html_(self) -> str:
        # A frame of the whole document: it needs no notebook extension, and no network either.
        height = sum(int(getattr(p, "height", 0) or 0) + 30 for p in self.panes.values()) + 40
        return (f'<iframe srcdoc="{html.escape(self.to_html(), quote=True)}" '
                f'style="width: 100%; height: {height}px; border: none"></iframe>')

    def __repr__(self) -> str:
        return f"<tarvo.plot Figure {self.title!r}: panes {', '.join(self.panes)}>"


# --- cutting --------------------------------------------------------------------------------


class Cut:
    """How the bars [lo, hi) reach the screen: runs of (lo, hi, buckets), in order.

    With more than ``resolution`` bars, the bars outside the detail window go in buckets of one
    common width (at most ``resolution`` buckets over the whole run) and the window (at most
    ``resolution`` bars) keeps one bucket per bar; with fewer, every bar is its own bucket.
    """

    def __init__(self, lo: int, hi: int, resolution: int, detail: tuple[int, int] | None) -> None:
        if isinstance(resolution, bool) or not isinstance(resolution, int) or resolution < 2:
            raise ValueError(f"resolution must be an int of at least 2, not {resolution!r}")
        n = hi - lo
        self.lo, self.hi, self.resolution = lo, hi, resolution
        self.cut = n > resolution
        if not self.cut:
            self.detail = (lo, hi)
            self.runs = [(lo, hi, n)] if n else []
            return
        if detail is None:
            d0, d1 = hi - resolution, hi
        else:
            if detail[0] >= detail[1]:
                raise ValueError(f"the detail window must start before it ends, not {detail}")
            d0, d1 = max(lo, detail[0]), min(hi, detail[1])
            if d0 >= d1:
                raise ValueError(f"the detail window {detail} holds no bar of the run [{lo}, {hi})")
            if d1 - d0 > resolution:  # a wide window is kept at the resolution, centred
                d0 = (d0 + d1 - resolution) // 2
                d1 = d0 + resolution
        self.detail = (d0, d1)
        width = math.ceil(n / resolution)
        self.runs = [(a, b, k) for a, b, k in ((lo, d0, math.ceil((d0 - lo) / width)), (d0, d1, d1 - d0),
                                               (d1, hi, math.ceil((hi - d1) / width))) if b > a]

    def extremes(self, values: Any, offset: int = 0) -> Any:
        """The bar indices a line keeps, in order; ``values[i]`` belongs to bar ``offset + i``."""
        import numpy as np

        parts = [np.asarray(_ext.plot_extremes(values, a - offset, b - offset, k)) for a, b, k in self.runs]
        return (np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)) + offset


def _bar_times(ohlcv: Any) -> Any:
    """The open times of the store's bars in milliseconds since the epoch (float64; NaN when absent)."""
    import numpy as np

    micros = np.asarray(_arrays.ohlcv_column(ohlcv, "open_time"))
    ms = micros / 1000.0
    ms[micros == np.iinfo(np.int64).min] = np.nan
    return ms


def _when(ms: float) -> str:
    import datetime as dt

    t = dt.datetime.fromtimestamp(ms / 1000.0, dt.timezone.utc)
    return t.strftime("%Y-%m-%d %H:%M:%S" if t.second or t.microsecond else "%Y-%m-%d %H:%M")


def _need_times(ms: Any, what: str) -> None:
    import numpy as np

    if np.isnan(ms).any():
        raise ValueError(f"plot needs the open time of every bar it draws ({what})")


# --- panes ----------------------------------------------------------------------------------


def new_pane(title: str | None, height: int, x_range: Any = None, **kw: Any) -> Any:
    """A pane on a time axis drawn with WebGL; pass the first pane's ``x_range`` to link it."""
    require_bokeh()
    figure = _bokeh("bokeh.plotting", "figure")

    opts: dict[str, Any] = dict(height=height, sizing_mode="stretch_width", x_axis_type="datetime",
                                output_backend="webgl", tools="xpan,xwheel_zoom,box_zoom,reset,save",
                                active_drag="xpan", active_scroll="xwheel_zoom", title=title)
    if x_range is not None:
        opts["x_range"] = x_range
    opts.update(kw)
    pane = figure(**opts)
    pane.toolbar.logo = None
    pane.xaxis.visible = True
    return pane


def add_line(pane: Any, times_ms: Any, values: Any, cut: Cut, *, label: str | None = None, color: str = NEUTRAL,
             name: str | None = None, step: bool = False, offset: int = 0) -> int:
    """Draws a line over the bars cut by ``cut``; the points sent. ``times_ms`` is indexed like the
    bars, ``values`` (float64) from bar ``offset`` on."""
    ColumnDataSource = _bokeh("bokeh.models", "ColumnDataSource")

    keep = cut.extremes(values, offset)
    source = ColumnDataSource({"x": times_ms[keep], "y": values[keep - offset]})
    kw: dict[str, Any] = dict(source=source, color=color, line_width=1.5, name=name)
    if label:
        kw["legend_label"] = label
    if step:
        pane.step("x", "y", mode="after", **kw)
    else:
        pane.line("x", "y", **kw)
    return len(keep)


def _candles(pane: Any, vol_pane: Any, ohlcv: Any, cut: Cut, times_ms: Any) -> int:
    import numpy as np
    ColumnDataSource, HoverTool = _bokeh("bokeh.models", "ColumnDataSource", "HoverTool")

    parts = [_ext.plot_candles(ohlcv, a, b, k) for a, b, k in cut.runs]
    c = {key: np.concatenate([np.asarray(p[key]) for p in parts]) for key in parts[0]}
    first = c["first"]
    start = times_ms[first]
    # A candle spans from its first bar's open to the next candle's (the last one: its bars' close).
    ends = np.empty_like(start)
    ends[:-1] = start[1:]
    last_close = c["end"][-1]
    if last_close != np.iinfo(np.int64).min:
        ends[-1] = last_close / 1000.0
    else:
        ends[-1] = start[-1] + (np.median(np.diff(start)) if len(start) > 1 else 60_000.0)
    up = c["close"] >= c["open"]
    data = {"x": (start + ends) / 2, "w": (ends - start) * 0.8, "t": start, "open": c["open"], "high": c["high"],
            "low": c["low"], "close": c["close"], "volume": c["volume"],
            "color": np.where(up, UP, DOWN), "bars": np.diff(np.append(first, cut.hi))}
    # A bucket's volume per bar, so that buckets and single bars compare on the volume pane.
    data["per_bar"] = data["volume"] / data["bars"]
    source = ColumnDataSource(data)
    pane.segment("x", "high", "x", "low", source=source, color="color", name="wicks")
    bodies = pane.vbar("x", "w", "open", "close", source=source, fill_color="color", line_color="color",
                       name="candles")
    pane.add_tools(HoverTool(renderers=[bodies], tooltips=[
        ("time", "@t{%F %T}"), ("bars", "@bars"), ("open", "@open{0.0[0000]}"), ("high", "@high{0.0[0000]}"),
        ("low", "@low{0.0[0000]}"), ("close", "@close{0.0[0000]}"), ("volume", "@volume{0.[00]}")],
        formatters={"@t": "datetime"}))
    if not np.isnan(c["volume"]).all():
        vol_pane.vbar("x", "w", 0, "per_bar", source=source, fill_color="color", line_color="color",
                      fill_alpha=0.5, name="volume")
    return len(first)


def _trades(pane: Any, bt: Any, times_ms: Any) -> int:
    import numpy as np
    ColumnDataSource, HoverTool = _bokeh("bokeh.models", "ColumnDataSource", "HoverTool")

    t = _ext.backtest_trades(bt)
    entry_bar = np.asarray(t["entry_bar"], dtype=np.int64)
    exit_bar = np.array([-1 if b is None else b for b in t["exit_bar"]], dtype=np.int64)
    closed = exit_bar >= 0
    size = np.asarray(t["size"], dtype=np.float64)
    pnl = np.asarray(t["pnl"], dtype=np.float64)
    long = np.asarray(t["direction"]) > 0
    n = len(entry_bar)
    data = {"x": times_ms[entry_bar] if n else np.zeros(0), "y": np.asarray(t["entry_price"], dtype=np.float64),
            "x1": np.where(closed, times_ms[np.where(closed, exit_bar, 0)], np.nan) if n else np.zeros(0),
            "y1": np.asarray(t["exit_price"], dtype=np.float64),
            "direction": np.where(long, "long", "short"), "size": np.abs(size), "pnl": pnl,
            "ret": np.asarray(t["return"], dtype=np.float64) * 100,
            "marker": np.where(long, "triangle", "inverted_triangle"),
            "color": np.where(pnl >= 0, UP, DOWN)}
    fees = t.get("fees")  # once the order book charges fees, the hover shows them
    tips = [("trade", "@direction @size{0.[0000]}"), ("entry", "@y{0.0[0000]}"), ("exit", "@y1{0.0[0000]}"),
            ("pnl", "@pnl{0.00} (@ret{0.00}%)")]
    if fees is not None:
        data["fees"] = np.asarray(fees, dtype=np.float64)
        tips.append(("fees", "@fees{0.00}"))
    source = ColumnDataSource(data)
    pane.segment("x", "y", "x1", "y1", source=source, color="color", line_width=2, line_dash="dashed",
                 name="trade_lines")
    entries = pane.scatter("x", "y", source=source, marker="marker", size=11, fill_color="color",
                           line_color="#263238", name="entries")
    exits = pane.scatter("x1", "y1", source=source, marker="circle", size=7, fill_color="white",
                         line_color="color", line_width=2, name="exits")
    pane.add_tools(HoverTool(renderers=[entries, exits], tooltips=tips))
    return n


def _indicator_items(indicators: Any, size: int) -> list[tuple[str, Any, str]]:
    import numpy as np

    if indicators is None:
        return []
    if not isinstance(indicators, dict):
        raise TypeError(f"indicators must be a dict of name: values or (values, 'price' | 'pane'), "
                        f"not {type(indicators).__name__}")
    items = []
    for name, spec in indicators.items():
        where = "price"
        if isinstance(spec, tuple):
            if len(spec) != 2 or spec[1] not in ("price", "pane"):
                raise ValueError(f"indicator {name!r}: expected (values, 'price') or (values, 'pane')")
            spec, where = spec
        values = np.asarray(getattr(spec, "to_numpy", lambda: spec)(), dtype=np.float64)
        if values.ndim != 1 or len(values) != size:
            raise ValueError(f"indicator {name!r}: expected one value per bar of the store ({size}), "
                             f"got shape {values.shape}")
        items.append((str(name), np.ascontiguousarray(values), where))
    return items


def _bar_index(ohlcv: Any, when: Any) -> int:
    import numpy as np
    import datetime as dt

    if isinstance(when, (int, np.integer)) and not isinstance(when, bool):
        return int(when)
    if hasattr(when, "to_pydatetime"):
        when = when.to_pydatetime()
    if not isinstance(when, dt.datetime) or when.tzinfo is None:
        raise TypeError(f"detail bounds are bar indices or time-zone-aware datetimes, not {when!r}")
    ms = _bar_times(ohlcv)
    return int(np.searchsorted(ms, when.timestamp() * 1000.0, side="left"))


# --- plotters -------------------------------------------------------------------------------

_PLOTTERS: dict[type, Callable[..., Figure]] = {}


def register(kind: type, plotter: Callable[..., Figure]) -> None:
    """Makes `plot` draw results of ``kind`` with ``plotter(result, **options)``."""
    _PLOTTERS[kind] = plotter


def plot(result: Any, *, indicators: dict[str, Any] | None = None, resolution: int = DEFAULT_RESOLUTION,
         detail: tuple[Any, Any] | None = None, title: str | None = None) -> Figure:
    """An interactive chart of a backtest or a portfolio: linked panes on one time axis.

    Panes: candles with the trades (entry markers, exit markers and a dashed line between them,
    green for a profit and red for a loss; hovering a marker shows direction, size, prices and
    pnl), volume, indicators in panes of their own, equity with its drawdown below the running
    peak shaded, and the position size. ``indicators`` maps a label to values aligned to the
    store's bars (an array, Series or list), drawn on the price pane, or to ``(values, "pane")``
    for a pane of its own (``(values, "price")`` is the default).

    A `Portfolio` draws its total equity with the drawdown, each leg's contribution (its profit,
    fees deducted) and each leg's weight (its position's value over the equity) step by step: the
    legs of the largest contributions one by one, the others summed into one line; ``detail``
    then counts steps.

    ``resolution`` bounds the buckets per pane; ``detail`` is the window kept bar by bar, as
    ``(start, end)`` bar indices of the store or aware datetimes (by default the last bars). Returns
    a `Figure`: ``.save(path)`` writes one offline HTML file, ``.show()`` opens it, and a notebook
    shows it inline. Needs the extra ``pip install 'tarvo[plot]'``.
    """
    require_bokeh()
    for kind, plotter in _PLOTTERS.items():
        if isinstance(result, kind):
            return plotter(result, indicators=indicators, resolution=resolution, detail=detail, title=title)
    kinds = " or ".join(k.__name__ for k in _PLOTTERS)
    raise TypeError(f"plot draws a {kinds}, not {type(result).__name__}")


def _plot_backtest(bt: tc.Backtest, *, indicators: Any, resolution: int, detail: Any, title: str | None) -> Figure:
    import numpy as np
    BoxAnnotation = _bokeh("bokeh.models", "BoxAnnotation")

    series = _ext.backtest_series(bt)
    first = series["first_bar"]
    equity = np.asarray(series["equity"])
    lo, hi = first, first + len(equity)
    if hi == lo:
        raise ValueError("the backtest has run no bar yet: nothing to plot")
    ohlcv = bt.ctx.ohlcv
    items = _indicator_items(indicators, len(ohlcv))
    window = None if detail is None else (_bar_index(ohlcv, detail[0]), _bar_index(ohlcv, detail[1]))
    cut = Cut(lo, hi, resolution, window)
    ms = _bar_times(ohlcv)
    _need_times(ms[lo:hi], "the backtest's bars")

    name = title or "Backtest"
    caption = f"{name}: {hi - lo:,} bars"
    if cut.cut:
        caption += (f" in {sum(k for _, _, k in cut.runs):,} candles; every bar from {_when(ms[cut.detail[0]])} "
                    f"to {_when(ms[cut.detail[1] - 1])} (shaded)")
    price = new_pane(caption, _PRICE_HEIGHT)
    panes: dict[str, Any] = {"price": price}
    points: dict[str, int] = {}
    volume = new_pane(None, _SMALL_HEIGHT, price.x_range)
    volume.yaxis.axis_label = "volume / bar"
    points["price"] = _candles(price, volume, ohlcv, cut, ms)
    if volume.renderers:  # not when the bars carry no volume
        panes["volume"] = volume
        points["volume"] = points["price"]
    points["trades"] = _trades(price, bt, ms)
    if cut.cut:  # where the bars are whole
        price.add_layout(BoxAnnotation(left=ms[cut.detail[0]], right=ms[cut.detail[1] - 1], fill_alpha=0.06,
                                       fill_color=NEUTRAL, name="detail"))

    for k, (label, values, where) in enumerate(items):
        color = _LINE_COLORS[k % len(_LINE_COLORS)]
        if where == "price":
            points["price"] += add_line(price, ms, values, cut, label=label, color=color, name=f"indicator {label}")
        else:
            pane = new_pane(None, _PANE_HEIGHT, price.x_range)
            pane.yaxis.axis_label = label
            panes[f"indicator {label}"] = pane
            points[f"indicator {label}"] = add_line(pane, ms, values, cut, label=label, color=color, name=label)

    panes["equity"], points["equity"] = _equity_pane(ms, equity, cut, lo, price.x_range)

    pos_pane = new_pane(None, _SMALL_HEIGHT, price.x_range)
    pos_pane.yaxis.axis_label = "position"
    points["position"] = add_line(pos_pane, ms, np.asarray(series["position"]), cut, color="#546e7a",
                                  name="position", step=True, offset=lo)
    panes["position"] = pos_pane
    return _figure(panes, points, name)


def _equity_pane(ms: Any, equity: Any, cut: Cut, lo: int, x_range: Any, title: str | None = None) -> tuple[Any, int]:
    """Equity with the drawdown below its running peak shaded; the pane and the points it sends."""
    import numpy as np
    ColumnDataSource = _bokeh("bokeh.models", "ColumnDataSource")

    # The running peak (NaN-skipping only when there is a NaN: the plain maximum is far faster).
    peak = np.fmax.accumulate(equity) if np.isnan(equity).any() else np.maximum.accumulate(equity)
    pane = new_pane(title, _PANE_HEIGHT, x_range)
    pane.yaxis.axis_label = "equity"
    keep = cut.extremes(equity, lo)
    src = ColumnDataSource({"x": ms[keep], "equity": equity[keep - lo], "peak": peak[keep - lo]})
    pane.varea("x", "equity", "peak", source=src, fill_color=DOWN, fill_alpha=0.25, name="drawdown",
               legend_label="drawdown")
    pane.line("x", "peak", source=src, color="#90a4ae", line_dash="dotted", name="peak")
    pane.line("x", "equity", source=src, color=NEUTRAL, line_width=1.5, name="equity", legend_label="equity")
    return pane, len(keep)


def _figure(panes: dict[str, Any], points: dict[str, int], name: str) -> Figure:
    """The panes stacked on their shared time axis, legends that hide a line on a click."""
    column = _bokeh("bokeh.layouts", "column")
    for p in panes.values():
        if p.legend:
            p.legend.location = "top_left"
            p.legend.click_policy = "hide"
    for p in list(panes.values())[:-1]:
        p.xaxis.major_label_text_font_size = "0pt"
    return Figure(column(*panes.values(), sizing_mode="stretch_width"), name, panes, points)


register(tc.Backtest, _plot_backtest)

# Legs drawn one by one in a portfolio's panes; the rest are summed into one line.
PORTFOLIO_LEGS = 8


def _plot_portfolio(pf: tc.Portfolio, *, indicators: Any, resolution: int, detail: Any,
                    title: str | None) -> Figure:
    """Total equity with its drawdown, each leg's contribution (its profit, fees deducted) and its
    weight (position value over equity) at every step; the legs of the largest contributions one
    by one, the others as one line."""
    import numpy as np

    if indicators:
        raise ValueError("a portfolio chart takes no indicators: its steps are no one leg's bars")
    s = _ext.portfolio_series(pf)
    equity = np.asarray(s["equity"])
    n = len(equity)
    if n == 0:
        raise ValueError("the portfolio has run no step yet: nothing to plot")
    ms = np.asarray(s["times"]) / 1000.0
    window = None if detail is None else tuple(_step_index(ms, when) for when in detail)
    cut = Cut(0, n, resolution, window)  # type: ignore[arg-type]
    profits, values = np.asarray(s["profits"]), np.asarray(s["values"])
    legs = list(s["legs"])
    order = np.argsort(-np.abs(profits[-1]), kind="stable")
    shown, rest = order[:PORTFOLIO_LEGS], order[PORTFOLIO_LEGS:]
    with np.errstate(invalid="ignore", divide="ignore"):
        weights = values / equity[:, None]

    name = title or "Portfolio"
    caption = f"{name}: {len(legs):,} legs, {n:,} steps"
    if cut.cut:
        caption += f"; every step from {_when(ms[cut.detail[0]])} to {_when(ms[cut.detail[1] - 1])}"
    panes: dict[str, Any] = {}
    points: dict[str, int] = {}
    panes["equity"], points["equity"] = _equity_pane(ms, equity, cut, 0, None, caption)
    x_range = panes["equity"].x_range
    for key, label, matrix in (("contribution", "contribution", profits), ("weights", "weight", weights)):
        pane = new_pane(None, _PRICE_HEIGHT * 2 // 3, x_range)
        pane.yaxis.axis_label = label
        points[key] = 0
        for k, j in enumerate(shown):
            points[key] += add_line(pane, ms, np.ascontiguousarray(matrix[:, j]), cut, label=legs[j],
                                    color=_LINE_COLORS[k % len(_LINE_COLORS)], name=f"{key} {legs[j]}")
        if len(rest):
            points[key] += add_line(pane, ms, np.ascontiguousarray(np.nansum(matrix[:, rest], axis=1)), cut,
                                    label=f"{len(rest)} other legs", color="#b0bec5", name=f"{key} others")
        # Many legs share a pane: a compact legend in two columns keeps the lines in view.
        pane.legend.label_text_font_size, pane.legend.spacing, pane.legend.ncols = "8pt", 0, 2
        pane.legend.label_height = pane.legend.glyph_height = 12
        panes[key] = pane
    return _figure(panes, points, name)


def _step_index(ms: Any, when: Any) -> int:
    """A step given as an index or an aware datetime (the first step at or after it)."""
    import datetime as dt

    import numpy as np

    if isinstance(when, dt.datetime):
        if when.tzinfo is None:
            raise ValueError("detail times must be aware datetimes")
        return int(np.searchsorted(ms, when.timestamp() * 1000.0))
    if isinstance(when, bool) or not isinstance(when, int):
        raise TypeError(f"detail bounds are step indices or aware datetimes, not {type(when).__name__}")
    return when


register(tc.Portfolio, _plot_portfolio)


# --- sweeps ---------------------------------------------------------------------------------


def heatmap(table: Any, x: str, y: str, value: str, title: str) -> tuple[Any, int]:
    """A heatmap pane of a pivoted frame (rows: y values, columns: x values) and its cell count."""
    import numpy as np
    ColorBar = _bokeh("bokeh.models", "ColorBar")
    ColumnDataSource, FactorRange, HoverTool, LinearColorMapper = _bokeh(
        "bokeh.models", "ColumnDataSource", "FactorRange", "HoverTool", "LinearColorMapper")
    figure = _bokeh("bokeh.plotting", "figure")

    xs = [str(v) for v in table.columns]
    ys = [str(v) for v in table.index]
    grid = table.to_numpy(dtype=np.float64)
    cx, cy = np.meshgrid(np.arange(len(xs)), np.arange(len(ys)))
    vals = grid.ravel()
    finite = vals[np.isfinite(vals)]
    low, high = (float(finite.min()), float(finite.max())) if len(finite) else (0.0, 1.0)
    Viridis256 = _bokeh("bokeh.palettes", "Viridis256")

    mapper = LinearColorMapper(palette=Viridis256, low=low, high=high if high > low else low + 1.0, nan_color="#d0d0d0")
    source = ColumnDataSource({"x": [xs[i] for i in cx.ravel()], "y": [ys[j] for j in cy.ravel()], "value": vals})
    pane = figure(x_range=FactorRange(factors=xs), y_range=FactorRange(factors=ys), title=title,
                  height=max(260, 40 * len(ys) + 90), sizing_mode="stretch_width", tools="save,reset",
                  toolbar_location="right")
    pane.toolbar.logo = None
    pane.rect("x", "y", 1, 1, source=source, fill_color={"field": "value", "transform": mapper}, line_color="white",
              name="cells")
    pane.add_layout(ColorBar(color_mapper=mapper, title=value), "right")
    pane.add_tools(HoverTool(tooltips=[(x, "@x"), (y, "@y"), (value, "@value{0.[0000]}")]))
    pane.xaxis.axis_label, pane.yaxis.axis_label = x, y
    pane.grid.visible = False
    return pane, len(vals)


def plot_sweep(frame: Any, x: str, y: str, value: str, *, agg: str | Callable[..., Any] = "mean",
               title: str | None = None) -> Figure:
    """A heatmap of ``value`` over the parameters ``x`` and ``y`` of a `tarvo.sweep` result.

    Rows whose ``error`` is set are left out; several rows on one cell (several data sets, or
    other parameters) are combined with ``agg`` (as pandas' ``pivot_table``, "mean" by default).
    A cell without a value is grey. Returns a `Figure`.
    """
    require_bokeh()
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"plot_sweep takes the DataFrame of tarvo.sweep, not {type(frame).__name__}")
    for col in (x, y, value):
        if col not in frame.columns:
            raise KeyError(f"no column {col!r}: the columns are {', '.join(map(str, frame.columns))}")
    if x == y:
        raise ValueError("x and y must be two different parameters")
    rows = frame if "error" not in frame.columns else frame[frame["error"].isna()]
    numbers = pd.to_numeric(rows[value], errors="coerce")
    table = pd.DataFrame({x: rows[x], y: rows[y], value: numbers}).pivot_table(
        index=y, columns=x, values=value, aggfunc=agg, dropna=False)
    table = table.reindex(index=sorted(frame[y].dropna().unique()), columns=sorted(frame[x].dropna().unique()))
    name = title or f"{value} over {x} and {y}"
    pane, cells = heatmap(table, x, y, value, name)
    return Figure(pane, name, {"heatmap": pane}, {"heatmap": cells})


__all__: Sequence[str] = ("plot", "plot_sweep", "Figure")
