"""Charts of a search and of a walk-forward test, drawn with bokeh (the plot extra), imported only
when a chart is asked for."""

from __future__ import annotations

import math
from typing import Any


def _bokeh() -> Any:
    try:
        import bokeh.models  # type: ignore[import-not-found,unused-ignore]
        import bokeh.plotting  # type: ignore[import-not-found,unused-ignore]
    except ImportError:
        raise ImportError("charts need bokeh: pip install 'tarvo[plot]'") from None
    return bokeh


def heatmap_table(result: Any, x: str, y: str) -> Any:
    """The objective over parameters x (columns) and y (rows): per cell the best score of the
    sets with those two values (whatever the other parameters), NaN where no set scored."""
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    names = list(result.best_params)
    for name in (x, y):
        if name not in names:
            raise ValueError(f"no parameter {name!r}: the parameters are {', '.join(names)}")
    if x == y:
        raise ValueError("x and y must be two different parameters")
    sets = result.trials.iloc[:len(result.scores)]
    frame = pd.DataFrame({x: sets[x].to_numpy(), y: sets[y].to_numpy(), "score": result.scores})
    table = frame.pivot_table(index=y, columns=x, values="score", aggfunc="max" if result.maximize else "min",
                              dropna=False)
    return table.reindex(index=sorted(frame[y].unique()), columns=sorted(frame[x].unique()))


def heatmap(result: Any, x: str, y: str, title: str | None = None) -> Any:
    """A bokeh figure: one cell per (x, y) pair, coloured by the objective (grey where no run
    scored); the best set is outlined."""
    bokeh = _bokeh()
    table = heatmap_table(result, x, y)
    xs = [str(v) for v in table.columns]
    ys = [str(v) for v in table.index]
    cells = [(str(cx), str(cy), table.loc[cy, cx]) for cy in table.index for cx in table.columns]
    finite = [v for _, _, v in cells if not math.isnan(v)]
    low, high = (min(finite), max(finite)) if finite else (0.0, 1.0)
    mapper = bokeh.models.LinearColorMapper(palette="Viridis256", low=low, high=high if high > low else low + 1,
                                            nan_color="lightgrey")
    source = bokeh.models.ColumnDataSource({"x": [c[0] for c in cells], "y": [c[1] for c in cells],
                                            "score": [c[2] for c in cells]})
    fig = bokeh.plotting.figure(x_range=xs, y_range=ys, title=title or f"{result.objective} over {x} and {y}",
                                x_axis_label=x, y_axis_label=y, tools="hover,save,reset",
                                tooltips=[(x, "@x"), (y, "@y"), (result.objective, "@score")])
    fig.rect("x", "y", 1, 1, source=source, fill_color={"field": "score", "transform": mapper}, line_color=None,
             name="cells")
    fig.rect([str(result.best_params[x])], [str(result.best_params[y])], 1, 1, fill_alpha=0, line_color="red",
             line_width=2, name="best")
    fig.add_layout(bokeh.models.ColorBar(color_mapper=mapper), "right")
    return fig


def walk_forward_plot(result: Any, title: str | None = None) -> Any:
    """A bokeh figure of the stitched out-of-sample equity, a dashed line at the start of each
    fold's test window."""
    bokeh = _bokeh()
    equity = result.equity
    times = equity.index.tz_localize(None)  # bokeh draws naive times as they are (UTC)
    fig = bokeh.plotting.figure(x_axis_type="datetime", title=title or "out-of-sample equity",
                                y_axis_label="equity", tools="pan,xwheel_zoom,box_zoom,reset,save")
    fig.line(times, equity.to_numpy(), line_width=1.5, name="equity")
    for start in result.folds["test_start"]:
        fig.add_layout(bokeh.models.Span(location=start.tz_localize(None), dimension="height", line_dash="dashed",
                                         line_color="grey", name="fold"))
    return fig
