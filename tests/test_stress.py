"""One thread edits a shared store while others walk it bar by bar, collect, backtest, resample and
copy it. Each result must be consistent with some state of the store, or the documented
IndexError of a bar that has gone; nothing may crash, tear a bar or lose an edit. The walk runs
with the interpreter lock held throughout; the bulk runs (collect, signal_list, resample) may
release it while they compute, so both kinds of interleaving are exercised.

The work is bounded by a count of edits (STRESS_EDITS, default 10,000), not by time."""

import datetime as dt
import logging
import math
import os
import random
import re
import signal
import sys
import threading
import time

import pytest

import tarvo_core as tc
from tarvo import _lib

EDITS = int(os.environ.get("STRESS_EDITS", "10000"))
START = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
MISSING_BAR = re.compile(r"^bar index \d+ is out of range for a store of \d+ bars$")
Cum = _lib.Incr_fn_cum_8ced03
Sma = _lib.Incr_fn_sma_73aeaf
Wma = _lib.Incr_fn_wma_fb28a2


def make_bar(k):
    """Bar k; its fields are tied together, so a bar mixed from two bars shows."""
    t = START + dt.timedelta(hours=k)
    close = 100.0 + k
    return tc.OhlcvBar(t, t + dt.timedelta(hours=1), close - 0.5, close + 1.0, close - 1.0, close, 1.0)


def well_formed(bar):
    c = bar.close
    return (c == int(c) and bar.open == c - 0.5 and bar.high == c + 1.0 and bar.low == c - 1.0 and bar.volume == 1.0
            and bar.open_time == START + dt.timedelta(hours=c - 100.0)
            and bar.close_time == bar.open_time + dt.timedelta(hours=1))


class Editor:
    """Edits the store with a seeded mix of every editing method and counts its bars itself."""

    def __init__(self, store, seed):
        self.store, self.rng, self.count, self.k = store, random.Random(seed), len(store), len(store)

    def new_bars(self, n):
        self.k += n
        return [make_bar(self.k - n + i) for i in range(n)]

    def edit(self):
        s, rng = self.store, self.rng
        op = rng.choice(["push", "push_many", "pop", "shift", "sort", "reverse", "extend", "clear"])
        if op == "push":
            s.push(self.new_bars(1)[0])
            self.count += 1
        elif op == "push_many":
            n = rng.randint(1, 20)
            s.push_many(self.new_bars(n))
            self.count += n
        elif op in ("pop", "shift"):
            got = getattr(s, op)()
            assert (got is None) == (self.count == 0)
            self.count -= got is not None
        elif op == "sort":
            s.sort(rng.random() < 0.5)
        elif op == "reverse":
            s.reverse()
        elif op == "extend" and self.count < 200:
            s.extend(s.ref())  # doubles, through a second handle to the same store
            self.count *= 2
        elif op == "clear" and self.count > 300:
            s.clear()
            self.count = 0


def walk(store):
    ctx = tc.Ctx(store)
    sma = Sma(ctx)
    for _ in ctx:
        bar = ctx.bar
        assert well_formed(bar), bar
        sma.next(bar.close, 3)


def collect(store):
    # Each step adds one to the sum: whatever the store did, the results count 1, 2, 3, ...
    got = Cum(tc.Ctx(store)).collect([1.0] * 100_000)
    assert got == [float(i + 1) for i in range(len(got))]


def backtest(store):
    bt = tc.Backtest(tc.Ctx(store, tc.Sym.BTC_USD()))
    bt.signal_list([tc.Signal.Long(), None, tc.Signal.Short(), tc.Signal.Close_all()] * 500)
    assert not any(math.isnan(e) for e in bt.equity_list)
    # Fills happen at a bar's open or close: whole or half prices.
    events = [e for t in bt.trades for e in (t.entry, t.exit) if e is not None]
    assert all((e.price * 2) == int(e.price * 2) for e in events)


def resample(store):
    # One read of the whole store: pairs of bars, one volume each, add up to the bars it saw.
    groups = store.resample(tc.Timeframe.Ticks(2), False)
    volumes = groups.volume
    assert set(volumes) <= {1.0, 2.0}
    assert len(groups) == math.ceil(sum(volumes) / 2)


def copy_out(store):
    assert all(well_formed(b) for b in store.bars)
    n = len(store)
    assert all(well_formed(b) for b in store.tail(5).bars)
    assert store[n + 1000] is None


WORKERS = {"walk": walk, "collect": collect, "backtest": backtest, "resample": resample, "copy": copy_out}


@pytest.fixture
def fast_switching():
    # Hand the interpreter lock around far more often than usual, for more interleavings.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(old)


def test_edits_during_reads(fast_switching):
    store = tc.Ohlcv.from_bars([make_bar(k) for k in range(100)])
    editor = Editor(store, seed=17)
    done = threading.Event()
    failures, runs = [], {name: 0 for name in WORKERS}

    def work(name):
        handle = store.ref()  # each worker through its own handle of the one store
        while True:
            finishing = done.is_set()
            try:
                WORKERS[name](handle)
            except IndexError as e:
                if not MISSING_BAR.match(str(e)):
                    failures.append((name, repr(e)))
            except BaseException as e:  # noqa: BLE001 - reported below
                failures.append((name, repr(e)))
            runs[name] += 1
            if finishing:  # one more run after the last edit, on a quiet store
                return

    threads = [threading.Thread(target=work, args=(name,)) for name in WORKERS]
    for t in threads:
        t.start()
    try:
        for _ in range(EDITS):
            editor.edit()
    finally:
        done.set()
        for t in threads:
            t.join()

    assert failures == []
    assert len(store) == editor.count  # no edit lost
    assert all(n >= 2 for n in runs.values()), runs


# --- interrupts (Ctrl-C) during long runs ----------------------------------------------------------

@pytest.fixture
def sigint():
    """sigint(seconds): SIGINT to this process that many seconds from now, as a Ctrl-C would."""
    timers = []

    def send(seconds):
        t = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
        t.start()
        timers.append(t)

    yield send
    for t in timers:
        t.cancel()
        t.join()


def long_store(n):
    store = tc.Ohlcv.from_bars([make_bar(k) for k in range(1000)])
    while len(store) < n:
        store.extend(store.ref())
    return store


def test_ctrl_c_stops_a_long_collect_and_leaves_it_consistently_advanced(sigint):
    np = pytest.importorskip("numpy")
    store = long_store(1_000_000)
    x = np.arange(len(store), dtype=float)
    ctx = tc.Ctx(store)
    wma = Wma(ctx)
    sigint(0.2)
    with pytest.raises(KeyboardInterrupt):
        wma.collect(x, 20_000)  # a run of many seconds
    k = ctx.bar_index
    assert 0 <= k < len(store) - 1  # stopped on the way
    # The indicator and its cursor are where the steps so far left them: the next steps are those
    # of a run over the same bars that was never interrupted.
    fresh = Wma(tc.Ctx(store.slice(slice(0, k + 4)))).collect(x, 20_000)
    steps = []
    for j in range(1, 4):
        ctx.next()
        steps.append(wma.next(x[k + j], 20_000))
    assert steps == fresh[k + 1:]


def test_ctrl_c_stops_a_long_backtest_and_leaves_it_consistently_advanced(sigint):
    n = 100_000  # a trade opened on every bar: each bar costs more than the one before
    bt = tc.Backtest(tc.Ctx(long_store(n), tc.Sym.BTC_USD()))
    sigint(0.2)
    with pytest.raises(KeyboardInterrupt):
        bt.signal_list([tc.Signal.Size(1.0)] * n)
    done = len(bt.equity_list)
    assert 0 < done < n
    # Whole bars only: every signal given so far has filled at the next bar's open, but the last.
    assert len(bt.open_trades) == bt.position_size == done - 1
    bt.signal_list([None] * 2)  # and the run goes on from there
    assert len(bt.equity_list) == done + 2 and bt.position_size == done


def test_ctrl_c_stops_a_long_indicator_function(sigint):
    np = pytest.importorskip("numpy")
    from tarvo import ta

    sigint(0.2)
    with pytest.raises(KeyboardInterrupt):
        ta.wma(np.arange(1_000_000, dtype=float), length=20_000)


# Strategies of the sweeps below live at module level: worker processes import them by name.

def nap(bars, sym, a, marks):
    """Leaves a mark when it starts, then takes half a second."""
    with open(os.path.join(marks, str(a)), "w"):
        pass
    time.sleep(0.5)
    return {"a": a}


def dies_at_11(bars, sym, a):
    if a == 11:
        os._exit(3)  # the worker process dies
    return {"twice": 2 * a}


def describe(bars, sym, a, b=0):
    return {"bars": len(bars), "last_close": bars[-1].close, "score": 10 * a + b}


def slow_describe(bars, sym, a, b=0):
    time.sleep(0.05)
    return describe(bars, sym, a, b)


SWEEP_DATA = {"short": (tc.Ohlcv.from_bars([make_bar(k) for k in range(30)]), tc.Sym.BTC_USD()),
              "long": (tc.Ohlcv.from_bars([make_bar(k) for k in range(500)]), tc.Sym.ETH_USD())}
SWEEP_GRID = {"a": list(range(6)), "b": [1, 2]}


@pytest.fixture
def sweep_tmp(tmp_path, monkeypatch):
    """The directory of the sweep's temporary files, which must be empty after it."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(tmp))
    return tmp


def test_ctrl_c_cancels_a_sweep_s_queued_runs_and_leaves_no_files(sigint, sweep_tmp, tmp_path):
    pytest.importorskip("pandas")
    import tarvo

    marks = tmp_path / "marks"
    marks.mkdir()
    sigint(1.0)
    with pytest.raises(KeyboardInterrupt):
        # 40 runs of half a second on the machine's cores: seconds of work queued.
        tarvo.sweep(nap, {"a": list(range(40)), "marks": [str(marks)]}, SWEEP_DATA, progress=False, chunksize=1)
    started = len(list(marks.iterdir()))
    time.sleep(1.0)  # nothing of the sweep runs on after it returned
    assert len(list(marks.iterdir())) == started < 80
    assert list(sweep_tmp.iterdir()) == []


def test_a_second_ctrl_c_during_the_sweep_s_clean_up_leaves_no_files(sweep_tmp, tmp_path):
    pytest.importorskip("pandas")
    import tarvo

    def in_sweep(frame):
        while frame is not None:
            if frame.f_code.co_name == "sweep" and frame.f_globals.get("__name__") == "tarvo._sweep":
                return True
            frame = frame.f_back
        return False

    def on_sigint(signum, frame):
        if in_sweep(frame):  # the interrupts meant for the sweep; any that comes later is dropped
            raise KeyboardInterrupt

    def twice():
        time.sleep(1.0)
        for _ in range(2):
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.005)

    marks = tmp_path / "marks"
    marks.mkdir()
    old = signal.signal(signal.SIGINT, on_sigint)
    sender = threading.Thread(target=twice)
    try:
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            tarvo.sweep(nap, {"a": list(range(40)), "marks": [str(marks)]}, SWEEP_DATA, progress=False,
                        chunksize=1)
    finally:
        sender.join()
        signal.signal(signal.SIGINT, old)
    assert list(sweep_tmp.iterdir()) == []


@pytest.mark.parametrize("own_pool", [False, True], ids=["caller's pool", "sweep's pool"])
def test_a_dead_worker_marks_its_rows_as_errors_and_the_frame_is_kept(own_pool, sweep_tmp, monkeypatch):
    pytest.importorskip("pandas")
    import concurrent.futures as cf

    import tarvo

    grid = {"a": list(range(12))}
    if own_pool:
        monkeypatch.setattr("tarvo._sweep._cores", lambda: 2)
        got = tarvo.sweep(dies_at_11, grid, {"short": SWEEP_DATA["short"]}, progress=False, chunksize=1)
    else:
        with cf.ProcessPoolExecutor(2) as pool:
            got = tarvo.sweep(dies_at_11, grid, {"short": SWEEP_DATA["short"]}, executor=pool, progress=False,
                              chunksize=1)
    rows = dict(zip(got["a"], zip(got["twice"], got["error"])))
    # Two workers run the tasks in order: when a=11 starts, a=0..9 have finished.
    assert all(not pd_isna(rows[a][0]) and rows[a][0] == 2 * a and pd_isna(rows[a][1]) for a in range(10)), rows
    assert pd_isna(rows[11][0]) and rows[11][1].startswith("BrokenProcessPool: ")
    assert pd_isna(rows[10][1]) or rows[10][1].startswith("BrokenProcessPool: ")
    assert got.loc[got["a"] == 11, "traceback"].iloc[0].startswith("Traceback (most recent call last):")
    assert list(sweep_tmp.iterdir()) == []


def pd_isna(x):
    import pandas as pd

    return bool(pd.isna(x))


# --- Dask: a reused client, concurrent sweeps, a worker lost midway ---------------------------------

@pytest.fixture(scope="module")
def dask_client(tmp_path_factory):
    """A local cluster of two worker processes whose standard error goes to a file, read by
    `quiet_stderr`. A stuck cluster ends the run with the stacks dumped instead of stalling it.
    Dask's own log is silenced (it reports the worker a test kills, at level ERROR): what must
    not show is output of the library or of Python itself (unraisable reports, thread errors)."""
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("pandas")
    import faulthandler

    log = tmp_path_factory.mktemp("dask") / "stderr"
    faulthandler.dump_traceback_later(240, exit=True)
    saved = os.dup(2)
    try:
        with open(log, "w") as f:
            os.dup2(f.fileno(), 2)  # the worker processes inherit it
            try:
                cluster = distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1,
                                                   host="127.0.0.1", dashboard_address=None,
                                                   worker_dashboard_address=None, silence_logs=logging.CRITICAL)
            finally:
                os.dup2(saved, 2)
        with cluster, distributed.Client(cluster, timeout=60) as client:
            client.stderr_log = log
            yield client
    finally:
        os.close(saved)
        faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def serial_sweep():
    pytest.importorskip("pandas")
    import tarvo

    return tarvo.sweep(describe, SWEEP_GRID, SWEEP_DATA, executor="serial", progress=False)


@pytest.fixture
def quiet_stderr(dask_client, capfd, monkeypatch):
    """Asserts that nothing but the sweep's progress line reached standard error, from this
    process or from the workers."""
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the plain progress line
    start = dask_client.stderr_log.stat().st_size
    yield
    err = capfd.readouterr().err
    with open(dask_client.stderr_log) as f:
        f.seek(start)
        err += f.read()
    assert re.sub(r"\rsweep: \d+/\d+ runs \(\d+%\)\n?", "", err) == ""


def test_ten_dask_sweeps_in_a_row_on_one_client(dask_client, serial_sweep, quiet_stderr):
    import pandas as pd

    import tarvo

    for _ in range(10):
        got = tarvo.sweep(describe, SWEEP_GRID, SWEEP_DATA, executor=dask_client.get_executor())
        pd.testing.assert_frame_equal(got, serial_sweep)


def test_two_dask_sweeps_at_once_on_one_client(dask_client, serial_sweep, quiet_stderr):
    import pandas as pd

    import tarvo

    results = {}

    def run(k):
        results[k] = tarvo.sweep(slow_describe, SWEEP_GRID, SWEEP_DATA, executor=dask_client.get_executor(),
                                 progress=False)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        pd.testing.assert_frame_equal(results[k], serial_sweep)


@pytest.mark.parametrize("drops", [1, 3])
def test_a_dask_sweep_ships_again_when_a_scatter_loses_its_connection(dask_client, serial_sweep, monkeypatch, drops):
    """A worker killed during a scatter makes the scheduler drop that connection."""
    import pandas as pd
    from distributed.comm.core import CommClosedError

    import tarvo

    real, calls = dask_client.scatter, []

    def flaky(*args, **kwargs):
        calls.append(1)
        if len(calls) <= drops:
            raise CommClosedError("in <TCP (closed) ConnectionPool.scatter>: Stream is closed")
        return real(*args, **kwargs)

    monkeypatch.setattr(dask_client, "scatter", flaky)
    monkeypatch.setattr("tarvo._sweep.time.sleep", lambda _: None)
    got = tarvo.sweep(describe, SWEEP_GRID, SWEEP_DATA, executor=dask_client.get_executor(), progress=False)
    pd.testing.assert_frame_equal(got, serial_sweep)
    assert len(calls) == drops + len(SWEEP_DATA)


def test_a_dask_sweep_whose_data_never_reaches_the_cluster_raises(dask_client, monkeypatch):
    from distributed.comm.core import CommClosedError

    import tarvo

    def down(*args, **kwargs):
        raise CommClosedError("Stream is closed")

    monkeypatch.setattr(dask_client, "scatter", down)
    monkeypatch.setattr("tarvo._sweep.time.sleep", lambda _: None)
    with pytest.raises(CommClosedError):
        tarvo.sweep(describe, SWEEP_GRID, SWEEP_DATA, executor=dask_client.get_executor(), progress=False)


def test_a_dask_sweep_survives_a_worker_killed_midway(dask_client, serial_sweep, quiet_stderr):
    import pandas as pd

    import tarvo

    pids = list(dask_client.run(os.getpid).values())
    killer = threading.Timer(0.5, os.kill, (pids[0], signal.SIGKILL))
    killer.start()
    try:
        got = tarvo.sweep(slow_describe, {"a": list(range(30)), "b": [1, 2]}, SWEEP_DATA,
                          executor=dask_client.get_executor(), progress=False, chunksize=2)
    finally:
        killer.join()
    want = tarvo.sweep(describe, {"a": list(range(30)), "b": [1, 2]}, SWEEP_DATA, executor="serial",
                       progress=False)
    pd.testing.assert_frame_equal(got, want)
    dask_client.wait_for_workers(2, timeout=60)  # the nanny has started a new one
