"""Parameter sweeps: one strategy over every parameter set and every data set, on any executor.

The work is cut into chunks (one data set, many parameter sets each) so that a task costs far more
than its scheduling. Each data set reaches each worker once: in-process executors share the
objects, a process pool reads it from one temporary file per data set (and keeps it in a small
cache keyed by its content hash), and a Dask client broadcasts it to every worker with `scatter`.
Other executors get the data set with each chunk.
"""

import collections
import collections.abc
import concurrent.futures as cf
import dataclasses
import hashlib
import itertools
import math
import os
import pickle
import sys
import tempfile
from typing import Any, Callable, Iterable, Mapping, Sequence, cast

import tarvo_core

DATA_COLUMN = "data"
ERROR_COLUMN = "error"
_RESERVED = frozenset({DATA_COLUMN, ERROR_COLUMN})
# Tasks per worker: enough to balance uneven chunks, few enough that each stays large.
_TASKS_PER_WORKER = 8
_CACHE_SIZE = 16


@dataclasses.dataclass(frozen=True)
class _DataSet:
    """The bars and instrument of one data set, as a task receives them."""

    bars: tarvo_core.Ohlcv
    sym: tarvo_core.Sym


@dataclasses.dataclass(frozen=True)
class _FileRef:
    """A data set pickled once into a file that worker processes on this machine read once."""

    path: str
    digest: str


# One run's result: (row, figures, error).
_Row = tuple[int, "dict[str, Any] | None", "str | None"]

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


def _run_chunk(strategy: Callable[..., Any], ref: Any, rows: list[tuple[int, dict[str, Any]]]) -> list[_Row]:
    """Runs `strategy` on one data set for each (row, params); returns (row, figures, error)."""
    data = _resolve(ref)
    out: list[_Row] = []
    for row, params in rows:
        try:
            out.append((row, _figures(strategy(data.bars, data.sym, **params), params.keys() | _RESERVED), None))
        except Exception as e:  # noqa: BLE001 - a failing parameter set becomes an error row
            out.append((row, None, f"{type(e).__name__}: {e}"))
    return out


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


def _data_sets(data: Any) -> list[tuple[Any, _DataSet]]:
    if not isinstance(data, collections.abc.Mapping):
        raise TypeError(f"data must be a dict {{name: (Ohlcv, Sym)}}, got {type(data).__name__!r}")
    sets = []
    for name, pair in data.items():
        if not (isinstance(pair, tuple) and len(pair) == 2 and isinstance(pair[0], tarvo_core.Ohlcv)
                and isinstance(pair[1], tarvo_core.Sym)):
            raise TypeError(f"data[{name!r}] must be a pair (Ohlcv, Sym)")
        sets.append((name, _DataSet(*pair)))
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


class _Shipment:
    """How data sets reach the workers of one sweep; `close` removes what it made (also after a
    shipment that failed half-way)."""

    def __init__(self) -> None:
        self._paths: list[str] = []
        self._futures: list[Any] = []

    def ship(self, executor: Any, data_sets: list[tuple[Any, _DataSet]]) -> list[Any]:
        """The reference each task passes for each data set."""
        if executor is None or isinstance(executor, cf.ThreadPoolExecutor):
            return [d for _, d in data_sets]
        if isinstance(executor, cf.ProcessPoolExecutor):
            return [self._to_file(d) for _, d in data_sets]
        if _is_dask(executor):
            # Futures among a task's arguments reach it as their values, already on the worker.
            self._futures = executor._client.scatter([d for _, d in data_sets], broadcast=True)
            return list(self._futures)
        return [d for _, d in data_sets]

    def _to_file(self, data: _DataSet) -> _FileRef:
        blob = pickle.dumps(data, protocol=pickle.HIGHEST_PROTOCOL)
        fd, path = tempfile.mkstemp(prefix="tarvo-sweep-", suffix=".pickle")
        self._paths.append(path)
        with os.fdopen(fd, "wb") as f:
            f.write(blob)
        return _FileRef(path, hashlib.blake2b(blob, digest_size=16).hexdigest())

    def close(self) -> None:
        for path in self._paths:
            try:
                os.remove(path)
            except OSError:
                pass
        self._futures = []


class _Progress:
    """Runs done, on stderr: a tqdm bar when tqdm is installed, else one line rewritten in place."""

    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.done, self._enabled = total, 0, enabled
        self._bar: Any = None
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


def _frame(data_sets: list[tuple[Any, _DataSet]], param_names: list[Any], param_sets: list[dict[str, Any]],
           rows: Sequence[tuple[dict[str, Any] | None, str | None]]) -> Any:
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    figure_names = list(dict.fromkeys(name for figures, _ in rows if figures for name in figures))
    records = []
    for k, (figures, error) in enumerate(rows):
        name = data_sets[k // len(param_sets)][0]
        record = {DATA_COLUMN: name, **param_sets[k % len(param_sets)], **(figures or {}), ERROR_COLUMN: error}
        records.append(record)
    columns = [DATA_COLUMN, *param_names, *figure_names, ERROR_COLUMN]
    return pd.DataFrame.from_records(records, columns=columns)


def sweep(strategy: Callable[..., Mapping[str, Any] | Any],
          grid: Mapping[str, Iterable[Any]] | Iterable[Mapping[str, Any]],
          data: Mapping[Any, tuple[tarvo_core.Ohlcv, tarvo_core.Sym]],
          executor: cf.Executor | str | None = None, progress: bool = True, chunksize: int | None = None) -> Any:
    """Runs `strategy` for every data set and every parameter set; one row per pair.

    strategy  a module-level function ``(bars, sym, **params) -> dict of figures`` (a pandas
              Series of figures works too). It must not change `bars`: runs share them.
    grid      a dict of lists (every combination, the last name varying fastest) or a list of dicts.
    data      a dict ``{name: (Ohlcv, Sym)}``.
    executor  None: a process pool over the machine's cores, shut down at the end; "serial": one
              run after another in this process; or any ``concurrent.futures.Executor``, such as a
              ``ThreadPoolExecutor``, a ``ProcessPoolExecutor`` or a Dask
              ``distributed.Client(...).get_executor()``.
    progress  show the runs done on stderr (a tqdm bar when tqdm is installed).
    chunksize parameter sets per task; by default about eight tasks per worker.

    Returns a pandas DataFrame: the columns "data" (the data set's name), one per parameter, one
    per figure and "error" (None, or the error of a run that raised: the other runs go on). Rows
    come data set by data set in the order of `data`, each in the order of the parameter sets,
    whatever executor runs them.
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
    pool = cast(cf.Executor, executor)  # what runs the tasks unless the run is serial
    rows: list[Any] = [None] * (len(data_sets) * len(param_sets))
    shipment = _Shipment()
    bar = None
    futures = []
    try:
        if serial and chunksize is None:
            chunksize = 1  # nothing to schedule: progress after every run
        workers = 1 if serial else _worker_count(executor)
        chunks = _chunks(len(param_sets), len(data_sets), workers, chunksize)
        refs = shipment.ship(None if serial else executor, data_sets)
        tasks = [(refs[s], [(s * len(param_sets) + i, param_sets[i]) for i in chunk])
                 for s in range(len(data_sets)) for chunk in chunks]
        if serial:
            bar = _Progress(len(rows), progress)
            for ref, task in tasks:
                _collect(rows, _run_chunk(strategy, ref, task), bar)
        else:
            futures = [pool.submit(_run_chunk, strategy, ref, task) for ref, task in tasks]
            bar = _Progress(len(rows), progress)  # after the submits, which may start processes
            for future in cf.as_completed(futures):
                _collect(rows, future.result(), bar)
    finally:
        for future in futures:
            future.cancel()
        if bar is not None:
            bar.close()
        if owned:
            pool.shutdown(wait=True, cancel_futures=True)
        shipment.close()
    return _frame(data_sets, param_names, param_sets, rows)


def _collect(rows: list[Any], results: list[_Row], bar: _Progress) -> None:
    for row, figures, error in results:
        rows[row] = (figures, error)
    bar.update(len(results))
