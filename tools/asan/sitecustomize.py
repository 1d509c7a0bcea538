"""Run first by every interpreter under tools/sanitize.sh (this directory is put on PYTHONPATH).

Reports go to files (tools/sanitize.sh prints them): pytest points the standard error at a
capture file, which a dying process takes with it. AddressSanitizer takes the path from its
options; the undefined-behaviour runtime, loaded beside it, only from this call.

NumPy's module set-up (its ufunc and promoter tables) is never freed, by design. It is imported
here with leak tracking paused, so that a leak report at exit names only what the tests and the
library leave behind. Every other check of the sanitizer stays on meanwhile.

Processes started from here on (tools that libraries call, such as git, and spawned workers)
inherit the preloaded runtime: they keep its memory checks but leave leak checking to the
interpreter that runs the suite."""

import ctypes
import os

_runtime = ctypes.CDLL(None)
# Processes started under the suite (workers, the scripts of exit tests) report to files of their
# own: an error there fails its test through the process's exit code, while a report cut short by
# the process ending around a daemon thread's forced unwind (which the sanitizer does not follow)
# is shown without failing the run.
_child = os.environ.get("TARVO_SANITIZER_CHILD") == "1"
if "TARVO_SANITIZER_REPORTS" in os.environ:
    _reports = os.environ["TARVO_SANITIZER_REPORTS"] + ("-children" if _child else "")
    ctypes.CDLL("libubsan.so.1").__sanitizer_set_report_path(_reports.encode())
    if not _child:
        os.environ["TARVO_SANITIZER_CHILD"] = "1"
        os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + f":log_path={_reports}-children"

os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

_runtime.__lsan_disable()
try:
    import numpy  # noqa: F401
except ImportError:
    pass
finally:
    _runtime.__lsan_enable()

# tqdm's monitor is a daemon thread that outlives the suite: its start-up state, still held at
# exit, would read as a leak. Progress bars work the same without it.
try:
    import tqdm
except ImportError:
    pass
else:
    tqdm.tqdm.monitor_interval = 0
