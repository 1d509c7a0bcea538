"""Tarvo: bars, a shared bar cursor, incremental indicators and backtests.

`tarvo_core` is the core extension module. The indicator module `_lib` and the array module
`_arrays` live in the same shared library and are loaded from that very file, so all modules share
one set of native types.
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


_lib = _load_extension("_lib")
_arrays = _load_extension("_arrays")

from tarvo._sweep import sweep  # noqa: E402
from tarvo.frame import to_frame  # noqa: E402

__all__ = ["_lib", "sweep", "tarvo_core", "to_frame"]
