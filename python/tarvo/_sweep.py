"""Parameter sweeps: one strategy over every parameter set and every data set, on any executor.

The work is cut into chunks (one data set, many parameter sets each) so that a task costs far more
than its scheduling. Each data set reaches each worker once: in-process executors share the
objects, a process pool reads it from one temporary file per data set (and keeps it in a small
cache keyed by its content hash), and a Dask client scatters it once under a key of its own (so
sweeps that reuse a client, or run at once on it, never share or release each other's data) and
the workers fetch it from each other as their tasks need it. Other executors get the data set
with each chunk.

Failures stay local: a run that raises is an error row, a task lost with its worker (a dead
process, a lost Dask data set) is run again once, then its rows become error rows; the rest of the
frame is kept. An interrupt (Ctrl-C) cancels the queued tasks and returns at once; temporary files
are removed in every case.
"""

import collections
import collections.abc
import concurrent.futures as cf
import dataclasses
import hashlib
import itertools
import math
import numbers
import os
import atexit
import pickle
import sys
import tempfile
from typing import Any, Callable, Iterable, Mapping, Sequence
import threading
import time
import traceback

import tarvo_core

DATA_COLUMN = "data"
ERROR_COLUMN = "error"
TRACEBACK_COLUMN = "traceback"
_RESERVED = frozenset({DATA_COLUMN, ERROR_COLUMN, TRACEBACK_COLUMN})
# Each data set: one instrument's bars, or a universe of them under leg names.
_Pair = tuple[tarvo_core.Ohlcv, tarvo_core.Sym]
DataSets = Mapping[Any, "_Pair | Mapping[Any, _Pair]"]
# (row, figures, error text, traceback): figures, or the error that took their place.
_Row = tuple[int, "dict[str, Any] | None", "str | None", "str | None"]
# Tasks per worker: enough to balance uneven chunks, few enough that each stays large.
_TASKS_PER_WORKER = 8
# Tries at shipping a data set to a Dask cluster: a worker that dies during a scatter drops the
# scheduler's connection for it, and the next try lands on the workers left (or a replacement).
_SCATTER_TRIES = 4
_CACHE_SIZE = 16


@dataclasses.dataclass(frozen=True)
class _DataSet:
    """The bars and instrument of one data set, as a task receives them."""

    bars: tarvo_core.Ohlcv
    sym: tarvo_core.Sym

    def run(self, strategy: Callable[..., Any], params: dict[str, Any]) -> Any:
        return strategy(self.bars, self.sym, **params)


@dataclasses.dataclass(frozen=True)
class _Universe:
    """A universe of legs (for a portfolio strategy), shipped and cached as one data set."""

    legs: dict[Any, tuple[tarvo_core.Ohlcv, tarvo_core.Sym]]

    def run(self, strategy: Callable[..., Any], params: dict[str, Any]) -> Any:
        # A copy of the mapping per run: a strategy that edits it cannot reach the next run.
        return strategy(dict(self.legs), **params)


@dataclasses.dataclass(frozen=True)
class _FileRef:
    """A data set pickled once into a file that worker processes on this machine read once."""

    path: str
    digest: str


# Worker side: data sets read from files, by content hash, most recently used last.
_cache: collections.OrderedDict[str, object] = collections.OrderedDict()


def _resolve(ref: Any) -> Any:
    if not isinstance(ref, _FileRef):
        return ref
    data = _cache.get(ref.digest)
    if data is None:
        with open(ref.path, "rb") as f:
            data = pickle.load(f)
        _cache[ref.digest] = data
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    _cache.move_to_end(ref.digest)
    return data


def _figures(result: Any, reserved: Iterable[str]) -> dict[str, Any]:
    if hasattr(result, "items"):  # a dict, any mapping, or a pandas Series
        figures = dict(result.items())
    else:
        raise TypeError(f"the strategy returned {type(result).__name__!r}, expected a dict of figures")
    _check_names(figures, "figure", reserved, "a parameter or column")
    return figures


def _check_names(names: Iterable[Any], what: str, reserved: Iterable[str], holders: str) -> None:
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{what} names must be str, got {type(name).__name__!r}")
        if name in reserved:
            raise ValueError(f"{what} {name!r} has the name of {holders} of the sweep")


def _error_text(e: BaseException) -> str:
    return f"{type(e).__name__}: {e}"


def _run_chunk(strategy: Callable[..., Any], ref: Any, rows: list[tuple[int, dict[str, Any]]]) -> list[_Row]:
    """Runs `strategy` on one data set for each (row, params); returns (row, figures, error, traceback)."""
    data = _resolve(ref)
    out: list[_Row] = []
    for row, params in rows:
        try:
            out.append((row, _figures(data.run(strategy, params), params.keys() | _RESERVED), None, None))
        except Exception as e:  # noqa: BLE001 - a failing parameter set becomes an error row
            out.append((row, None, _error_text(e), traceback.format_exc()))
    return out


def _failed_chunk(rows: list[tuple[int, dict[str, Any]]], e: BaseException) -> list[_Row]:
    """The rows of a task that did not come back (its worker died, its data was lost)."""
    text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
    return [(row, None, _error_text(e), text) for row, _ in rows]


def _parameter_sets(grid: Any) -> tuple[list[Any], list[dict[str, Any]]]:
    """The parameter names (the grid's, in order) and the list of parameter sets."""
    if isinstance(grid, collections.abc.Mapping):
        names = list(grid)
        values = []
        for name in names:
            options = grid[name]
            if isinstance(options, (str, bytes)) or not isinstance(options, collections.abc.Iterable):
                raise TypeError(f"grid[{name!r}] must be a list of values, got {type(options).__name__!r}")
            values.append(list(options))
        sets = [dict(zip(names, combo)) for combo in itertools.product(*values)]
    elif isinstance(grid, collections.abc.Iterable) and not isinstance(grid, (str, bytes)):
        sets = [dict(p) if isinstance(p, collections.abc.Mapping) else _not_params(p) for p in grid]
        names = list(dict.fromkeys(name for params in sets for name in params))
    else:
        raise TypeError(f"grid must be a dict of lists or a list of dicts, got {type(grid).__name__!r}")
    _check_names(names, "parameter", _RESERVED, "a column")
    return names, sets


def _not_params(item: Any) -> dict[str, Any]:
    raise TypeError(f"each parameter set must be a dict, got {type(item).__name__!r}")


def _is_pair(value: Any) -> bool:
    return (isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], tarvo_core.Ohlcv)
            and isinstance(value[1], tarvo_core.Sym))


def _data_sets(data: Any) -> list[tuple[Any, _DataSet | _Universe]]:
    if not isinstance(data, collections.abc.Mapping):
        raise TypeError(f"data must be a dict {{name: (Ohlcv, Sym)}}, got {type(data).__name__!r}")
    sets: list[tuple[Any, _DataSet | _Universe]] = []
    for name, value in data.items():
        if _is_pair(value):
            sets.append((name, _DataSet(*value)))
        elif isinstance(value, collections.abc.Mapping) and value:
            for leg, pair in value.items():
                if not _is_pair(pair):
                    raise TypeError(f"data[{name!r}][{leg!r}] must be a pair (Ohlcv, Sym)")
            sets.append((name, _Universe(dict(value))))
        else:
            raise TypeError(f"data[{name!r}] must be a pair (Ohlcv, Sym) or a non-empty dict of them (a universe)")
    return sets


def _is_dask(executor: Any) -> bool:
    return type(executor).__module__.startswith("distributed") and hasattr(executor, "_client")


def _cores() -> int:
    """The cores this process may run on (fewer than the machine's under an affinity mask)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def _worker_count(executor: Any) -> int:
    if _is_dask(executor):
        return max(1, int(sum(executor._client.nthreads().values())))
    return int(getattr(executor, "_max_workers", None) or _cores())


# Temporary files not yet removed, by any sweep of this process: removed at exit too, should an
# interrupt land inside a sweep's own clean-up.
_live_paths: set[str] = set()
_live_lock = threading.Lock()


def _remove(paths: Iterable[str]) -> None:
    for path in paths:
        try:
            os.remove(path)
        except OSError:
            pass
        with _live_lock:
            _live_paths.discard(path)


@atexit.register
def _remove_leftovers() -> None:
    with _live_lock:
        paths = list(_live_paths)
    _remove(paths)


def _scatter(client: Any, data: Any) -> Any:
    """`data` on the cluster, as a future; tried again when the connection drops during it."""
    for attempt in range(_SCATTER_TRIES):
        try:
            [future] = client.scatter([data], hash=False)
            return future
        except OSError:  # CommClosedError and Dask's TimeoutError among them
            if attempt == _SCATTER_TRIES - 1:
                raise
            time.sleep(0.2 * (attempt + 1))
    raise AssertionError("unreachable")


class _Shipment:
    """How data sets reach the workers of one sweep; `close` removes what it made (also after a
    shipment that failed half-way)."""

    def __init__(self, executor: Any, data_sets: list[tuple[Any, _DataSet | _Universe]]) -> None:
        self._executor = executor
        self._data_sets = data_sets
        self._paths: list[str] = []
        self._futures: list[Any] = []

    def ship(self, s: int) -> Any:
        """The reference each task passes for data set `s`; a later call ships it anew."""
        data, executor = self._data_sets[s][1], self._executor
        if isinstance(executor, cf.ProcessPoolExecutor):
            return self._to_file(data)
        if _is_dask(executor):
            # A key of its own (hash=False): a sweep that shipped the same data, on the same client,
            # may be releasing its key right now. No broadcast: the workers fetch the data from
            # each other as their tasks need it, through the scheduler's ordinary transfers.
            # Futures among a task's arguments reach it as their values, already on the worker.
            future = _scatter(executor._client, data)
            self._futures.append(future)
            return future
        return data

    def _to_file(self, data: _DataSet | _Universe) -> _FileRef:
        blob = pickle.dumps(data, protocol=pickle.HIGHEST_PROTOCOL)
        fd, path = tempfile.mkstemp(prefix="tarvo-sweep-", suffix=".pickle")
        self._paths.append(path)
        with _live_lock:
            _live_paths.add(path)
        with os.fdopen(fd, "wb") as f:
            f.write(blob)
        return _FileRef(path, hashlib.blake2b(blob, digest_size=16).hexdigest())

    def close(self) -> None:
        _remove(self._paths)
        self._futures = []


class _Progress:
    """Runs done, on stderr: a tqdm bar when tqdm is installed, else one line rewritten in place."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.done, self._bar, self._enabled = total, 0, None, enabled
        if not enabled:
            return
        try:
            from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
        except ImportError:
            self._write()
        else:
            self._bar = tqdm(total=total, desc="sweep", unit="run", file=sys.stderr)

    def _write(self) -> None:
        pct = 100 * self.done // self.total if self.total else 100
        sys.stderr.write(f"\rsweep: {self.done}/{self.total} runs ({pct}%)")
        sys.stderr.flush()

    def update(self, n: int) -> None:
        self.done += n
        if self._bar is not None:
            self._bar.update(n)
        elif self._enabled:
            self._write()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._enabled:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _chunks(n_params: int, n_sets: int, workers: int, chunksize: int | None) -> list[range]:
    """Ranges of parameter sets, each one task on one data set."""
    if chunksize is None:
        per_set = max(1, math.ceil(workers * _TASKS_PER_WORKER / max(1, n_sets)))
        chunksize = max(1, math.ceil(n_params / per_set))
    return [range(i, min(i + chunksize, n_params)) for i in range(0, n_params, chunksize)]


def _nullable_dtype(values: Any) -> Any:
    """The pandas dtype that keeps a figure's ints (or bools) as such beside missing values."""
    if all(isinstance(v, bool) for v in values):
        return "boolean"
    if all(isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in values):
        return "Int64"
    return None


def _frame(data_sets: list[tuple[Any, _DataSet | _Universe]], param_names: list[Any], param_sets: list[dict[str, Any]],
           rows: Sequence[tuple[dict[str, Any] | None, str | None, str | None]]) -> Any:
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    figure_names = list(dict.fromkeys(name for figures, _, _ in rows if figures for name in figures))
    records = []
    for k, (figures, error, trace) in enumerate(rows):
        name = data_sets[k // len(param_sets)][0]
        record = {DATA_COLUMN: name, **param_sets[k % len(param_sets)], **(figures or {}),
                  ERROR_COLUMN: error, TRACEBACK_COLUMN: trace}
        records.append(record)
    columns = [DATA_COLUMN, *param_names, *figure_names, ERROR_COLUMN, TRACEBACK_COLUMN]
    frame = pd.DataFrame.from_records(records, columns=columns)
    for name in figure_names:
        # A figure some runs lack (failed rows) would turn a column of ints into floats.
        values = [figures[name] for figures, _, _ in rows if figures and name in figures]
        if len(values) < len(rows) and values and (dtype := _nullable_dtype(values)) is not None:
            frame[name] = pd.array([figures.get(name) if figures else None for figures, _, _ in rows], dtype=dtype)
    return frame


def sweep(strategy: Callable[..., Mapping[str, Any] | Any],
          grid: Mapping[str, Iterable[Any]] | Iterable[Mapping[str, Any]],
          data: "DataSets",
          executor: cf.Executor | str | None = None, progress: bool = True, chunksize: int | None = None) -> Any:
    """Runs `strategy` for every data set and every parameter set; one row per pair.

    strategy  a module-level function ``(bars, sym, **params) -> dict of figures`` (a pandas
              Series of figures works too). It must not change `bars`: runs share them.
    grid      a dict of lists (every combination, the last name varying fastest) or a list of dicts.
    data      a dict ``{name: (Ohlcv, Sym)}``; a value may also be a universe, a dict ``{leg: (Ohlcv,
              Sym)}``, which a strategy ``(legs, **params)`` receives whole (for a portfolio strategy:
              ``tarvo_core.Portfolio(legs, ...)``), shipped to each worker once like any data set.
    executor  None: a process pool over the machine's cores, shut down at the end; "serial": one
              run after another in this process; or any ``concurrent.futures.Executor``, such as a
              ``ThreadPoolExecutor``, a ``ProcessPoolExecutor`` or a Dask
              ``distributed.Client(...).get_executor()``.
    progress  show the runs done on stderr (a tqdm bar when tqdm is installed).
    chunksize parameter sets per task; by default about eight tasks per worker.

    Returns a pandas DataFrame: the columns "data" (the data set's name), one per parameter, one
    per figure, "error" (None, or ``"Type: message"`` of the exception of a run that raised: the
    other runs go on) and "traceback" (None, or that exception's whole traceback). A figure whose
    values are ints (or bools) keeps a nullable integer (boolean) dtype when some rows lack it.
    Rows come data set by data set in the order of `data`, each in the order of the parameter
    sets, whatever executor runs them.

    A task lost with its worker (a process that died, a Dask worker gone with the data) runs once
    more; lost again, its rows become error rows and the rest of the frame is kept. On an
    interrupt (KeyboardInterrupt) the queued tasks are cancelled and the sweep returns without
    waiting for the runs in progress (the processes of its own pool are ended). Temporary files
    are removed in every case.
    """
    if not callable(strategy):
        raise TypeError(f"strategy must be callable, got {type(strategy).__name__!r}")
    param_names, param_sets = _parameter_sets(grid)
    data_sets = _data_sets(data)
    serial = isinstance(executor, str)
    if serial and executor != "serial":
        raise ValueError(f"executor must be None, 'serial' or a concurrent.futures.Executor, got {executor!r}")
    if not serial and executor is not None and not isinstance(executor, cf.Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor, got {type(executor).__name__!r}")
    if chunksize is not None and (not isinstance(chunksize, int) or isinstance(chunksize, bool) or chunksize < 1):
        raise ValueError(f"chunksize must be a positive int, got {chunksize!r}")
    if executor is None or isinstance(executor, cf.ProcessPoolExecutor):
        try:
            pickle.dumps(strategy)
        except Exception as e:
            raise TypeError(f"a process pool needs a strategy defined at module level (it is sent to the "
                            f"workers by name): {e}") from None

    owned = executor is None
    if owned:
        executor = cf.ProcessPoolExecutor(max_workers=_cores())
    rows: list[Any] = [None] * (len(data_sets) * len(param_sets))
    shipment = _Shipment(None if serial else executor, data_sets)
    bar = None
    tasks = _Tasks(executor, owned, strategy, shipment)
    finished = False
    try:
        if serial and chunksize is None:
            chunksize = 1  # nothing to schedule: progress after every run
        workers = 1 if serial else _worker_count(executor)
        chunks = _chunks(len(param_sets), len(data_sets), workers, chunksize)
        work = [(s, [(s * len(param_sets) + i, param_sets[i]) for i in chunk])
                for s in range(len(data_sets)) for chunk in chunks]
        if serial:
            refs = [shipment.ship(s) for s in range(len(data_sets))]
            bar = _Progress(len(rows), progress)
            for s, task in work:
                _collect(rows, _run_chunk(strategy, refs[s], task), bar)
        else:
            tasks.submit_all(work)
            bar = _Progress(len(rows), progress)  # after the submits, which may start processes
            tasks.collect(rows, bar)
        finished = True
    finally:
        # Every step runs, even when one is interrupted (a second Ctrl-C): queued tasks cancelled
        # first, so none starts on data about to go, then the files, the bar and the pool.
        _run_all(tasks.cancel, shipment.close, bar.close if bar is not None else _nothing,
                 lambda: tasks.shutdown(wait=finished))
    return _frame(data_sets, param_names, param_sets, rows)


def _nothing() -> None:
    pass


def _run_all(*steps: Callable[[], Any]) -> None:
    """Runs every step, even after one raised; then raises the first error."""
    error = None
    for step in steps:
        try:
            step()
        except BaseException as e:  # noqa: BLE001 - raised below, after the other steps
            error = error or e
    if error is not None:
        raise error


class _Tasks:
    """The tasks of one sweep on an executor. A task lost with its worker (a dead pool process, a
    Dask task cancelled with its lost data) is submitted once more, to a new pool when the sweep
    owns the broken one, with its data shipped again; lost again, its rows become error rows."""

    def __init__(self, executor: Any, owned: bool, strategy: Callable[..., Any], shipment: _Shipment) -> None:
        self.executor, self.owned, self.strategy, self.shipment = executor, owned, strategy, shipment
        # data set -> reference, and how often it was shipped
        self.refs: dict[int, Any] = {}
        self.shipped: dict[int, Any] = {}
        self.pending: dict[Any, Any] = {}  # future -> (data set, task, attempt, shipping it used)
        self.pools: list[Any] = []  # pools this sweep made to replace a broken one it owned

    def submit_all(self, work: Any) -> None:
        for s, task in work:
            self._submit(s, task, 0)

    def _submit(self, s: int, task: Any, attempt: int) -> None:
        if s not in self.refs:
            self.refs[s] = self.shipment.ship(s)
            self.shipped[s] = self.shipped.get(s, 0) + 1
        future = self.executor.submit(_run_chunk, self.strategy, self.refs[s], task)
        self.pending[future] = (s, task, attempt, self.shipped[s])

    def collect(self, rows: Any, bar: Any) -> None:
        while self.pending:
            for future in cf.as_completed(list(self.pending)):
                s, task, attempt, shipped = self.pending.pop(future)
                try:
                    results = future.result()
                except (cf.CancelledError, cf.BrokenExecutor) as e:
                    lost: BaseException = e
                    if attempt == 0 and self._recover(s, shipped):
                        try:
                            self._submit(s, task, 1)
                            continue
                        except OSError as shipping:  # the data could not reach the cluster again
                            lost = shipping
                    results = _failed_chunk(task, lost)
                except Exception as e:  # noqa: BLE001 - the task's rows become error rows
                    results = _failed_chunk(task, e)
                _collect(rows, results, bar)

    def _recover(self, s: int, shipped: Any) -> Any:
        """Whether a lost task of data set `s` may run again (after shipping its data anew)."""
        if isinstance(self.executor, cf.ProcessPoolExecutor):
            if getattr(self.executor, "_broken", False):
                if not self.owned:
                    return False  # the caller's pool: not ours to replace
                self.executor.shutdown(wait=False, cancel_futures=True)
                self.executor = cf.ProcessPoolExecutor(max_workers=_cores())
                self.pools.append(self.executor)
            return True
        if _is_dask(self.executor):
            if shipped == self.shipped[s]:
                del self.refs[s]  # its data may be what was lost: the next submit ships it again
            return True
        return False

    def cancel(self) -> None:
        for future in self.pending:
            future.cancel()

    def shutdown(self, wait: bool) -> None:
        """Shuts down the pools the sweep owns; after an interrupt, without waiting for the
        runs in progress (their processes are ended)."""
        if not self.owned:
            return
        for pool in {id(p): p for p in [self.executor, *self.pools]}.values():
            processes = list((getattr(pool, "_processes", None) or {}).values())  # gone after shutdown
            pool.shutdown(wait=wait, cancel_futures=True)
            if not wait:
                for process in processes:
                    process.terminate()
                for process in processes:
                    process.join()


def _collect(rows: list[Any], results: list[_Row], bar: _Progress) -> None:
    for row, figures, error, trace in results:
        rows[row] = (figures, error, trace)
    bar.update(len(results))
