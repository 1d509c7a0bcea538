"""Tarvo: bars, a shared bar cursor, incremental indicators and backtests.

`tarvo_core` is the core extension module. The indicator module `_lib`, the array module `_arrays`
and the private module `_ext` (readable indicator classes, backtest figures) live in the same
shared library and are loaded from that very file, so all modules share one set of native types.

For notebooks: `tarvo.ta` (indicators by readable names over arrays and Series), `from_frame` (a
store from an Open/High/Low/Close/Volume frame), `to_frame` (a store as a frame), and `stats`,
`trades_frame` and `equity_series` (a backtest's results as pandas objects).
"""

import importlib.machinery
import importlib.util
import sys

import tarvo_core


def _load_extension(short):
    """A module of tarvo_core's shared library, loaded from that very file."""
    name = __name__ + "." + short
    if name in sys.modules:
        return sys.modules[name]
    origin = importlib.util.find_spec("tarvo_core").origin
    loader = importlib.machinery.ExtensionFileLoader(name, origin)
    spec = importlib.util.spec_from_file_location(name, origin, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module


def _version():
    from importlib import metadata

    try:
        return metadata.version(__name__)
    except metadata.PackageNotFoundError:
        # A source tree without an installed distribution: the version the library was built as,
        # in the form the distribution carries it ("0.0.1-dev.29" is "0.0.1.dev29").
        return tarvo_core._get_core_version().replace("-dev.", ".dev")


_lib = _load_extension("_lib")
_arrays = _load_extension("_arrays")
_ext = _load_extension("_ext")
__version__ = _version()

from tarvo import ta  # noqa: E402
from tarvo._frame import from_frame  # noqa: E402
from tarvo._results import equity_series, stats, trades_frame  # noqa: E402
from tarvo._optimize import OptimizeResult, optimize  # noqa: E402
from tarvo._sweep import sweep  # noqa: E402
from tarvo._walk_forward import WalkForwardResult, walk_forward  # noqa: E402
from tarvo.frame import to_frame  # noqa: E402

__all__ = ["_lib", "tarvo_core", "ta", "from_frame", "to_frame", "stats", "trades_frame", "equity_series", "sweep",
           "optimize", "OptimizeResult", "walk_forward", "WalkForwardResult"]
