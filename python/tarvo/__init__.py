"""Tarvo: bars, a shared bar cursor, incremental indicators and backtests.

`tarvo_core` is the core extension module. The indicator module `_lib` lives in the same shared
library and is loaded from that very file, so both modules share one set of native types.
"""

import importlib.machinery
import importlib.util
import sys

import tarvo_core


def _load_lib():
    name = __name__ + "._lib"
    if name in sys.modules:
        return sys.modules[name]
    origin = importlib.util.find_spec("tarvo_core").origin
    loader = importlib.machinery.ExtensionFileLoader(name, origin)
    spec = importlib.util.spec_from_file_location(name, origin, loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    loader.exec_module(module)
    return module


_lib = _load_lib()

from tarvo._sweep import sweep  # noqa: E402 - after _lib, which it does not need

__all__ = ["_lib", "sweep", "tarvo_core"]
