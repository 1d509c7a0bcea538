"""Tarvo: bars, a shared bar cursor, incremental indicators and backtests.

`tarvo_core` is the core extension module. The indicator module `_lib`, the array module `_arrays`
and the private module `_ext` (readable indicator classes, backtest figures) live in the same
shared library and are loaded from that very file, so all modules share one set of native types.

For notebooks: `tarvo.ta` (indicators by readable names over arrays and Series), `from_frame` (a
store from an Open/High/Low/Close/Volume frame), `to_frame` (a store as a frame), `signals`
(boolean entries and exits as signals), `stats`, `trades_frame` and `equity_series` (a backtest's
or a portfolio's results as pandas objects), `positions_frame` (a portfolio's positions per step),
and `plot` and `plot_sweep` (interactive charts, with the extra `tarvo[plot]`).
"""

import importlib.machinery as _machinery
import importlib.util as _util
import sys as _sys
import types as _types

import tarvo_core


def _load_extension(short: str) -> _types.ModuleType:
    """A module of tarvo_core's shared library, loaded from that very file."""
    name = __name__ + "." + short
    if name in _sys.modules:
        return _sys.modules[name]
    origin = _util.find_spec("tarvo_core").origin  # type: ignore[union-attr]
    assert origin is not None
    loader = _machinery.ExtensionFileLoader(name, origin)
    spec = _util.spec_from_file_location(name, origin, loader=loader)
    assert spec is not None
    module = _util.module_from_spec(spec)
    _sys.modules[name] = module
    loader.exec_module(module)
    return module


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version(__name__)
    except metadata.PackageNotFoundError:
        # A source tree without an installed distribution: the version the library was built as.
        return str(tarvo_core.__version__)


_lib = _load_extension("_lib")
_arrays = _load_extension("_arrays")
_ext = _load_extension("_ext")
__version__ = _version()

from tarvo import ta  # noqa: E402
from tarvo._frame import from_frame  # noqa: E402
from tarvo._plot import plot, plot_sweep  # noqa: E402
from tarvo._portfolio import signal_frame  # noqa: E402
from tarvo._results import equity_series, positions_frame, stats, trades_frame  # noqa: E402
from tarvo._signals import signals  # noqa: E402
from tarvo._optimize import OptimizeResult, optimize  # noqa: E402
from tarvo._sweep import sweep  # noqa: E402
from tarvo._walk_forward import WalkForwardResult, walk_forward  # noqa: E402
from tarvo.frame import to_frame  # noqa: E402

__all__ = ["_lib", "tarvo_core", "ta", "from_frame", "to_frame", "stats", "trades_frame", "equity_series",
           "positions_frame", "signal_frame", "sweep", "signals", "plot", "plot_sweep", "optimize", "OptimizeResult",
           "walk_forward", "WalkForwardResult"]


def __dir__() -> list[str]:
    """The public names only: what tab completion offers."""
    return sorted({*__all__, "__version__"})
