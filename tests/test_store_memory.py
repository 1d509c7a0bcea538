"""Resident memory of a store grown by many pushes: the column blocks it grows out of go back to
the system, so it holds about what a store built in one go holds (7 columns of 8 bytes)."""
import os
import subprocess
import sys
import textwrap

import pytest
from leakcheck import SANITIZED

GROW = textwrap.dedent("""
    import datetime as dt
    import tarvo_core as tc

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    t0 = dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc)
    chunk = [tc.OhlcvBar(t0 + dt.timedelta(minutes=i), t0 + dt.timedelta(minutes=i + 1), 1.0, 2.0, 0.5, 1.5, 3.0)
             for i in range(20_000)]
    store = tc.Ohlcv()
    store.push_many(chunk)  # the first block of each column, and the interpreter's own warm-up
    before, grown = resident(), len(store)
    for _ in range(99):
        store.push_many(chunk)
    print((resident() - before) / (len(store) - grown))
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident set from /proc")
@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocator keeps freed memory in quarantine")
def test_a_store_grown_by_pushes_holds_its_bars_and_little_more():
    out = subprocess.run([sys.executable, "-c", GROW], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    per_bar = float(out.stdout)
    assert per_bar <= 60.0, f"{per_bar:.1f} resident bytes per bar"
