"""Run first by the interpreter under tools/sanitize.sh (this directory is put on PYTHONPATH).

NumPy's module set-up (its ufunc and promoter tables) is never freed, by design. It is imported
here with leak tracking paused, so that a leak report at exit names only what the tests and the
library leave behind. Every other check of the sanitizer stays on meanwhile."""

import ctypes

_runtime = ctypes.CDLL(None)
_runtime.__lsan_disable()
try:
    import numpy  # noqa: F401
except ImportError:
    pass
finally:
    _runtime.__lsan_enable()
