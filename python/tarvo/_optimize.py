"""Parameter search over `tarvo.sweep`: every set of a grid, a seeded random sample, or a
model-based (Bayesian) search whose trials run in batches on the sweep's executor.

The search itself never runs a strategy: it hands parameter sets to `tarvo.sweep` and reads the
figures back, so every executor that sweeps (threads, processes, Dask) optimises too, and the trials
come back as the sweep's own frame.
"""

from __future__ import annotations

import collections.abc
import concurrent.futures as cf
import dataclasses
import functools
import itertools
import math
import numbers
import random
from typing import Any, Callable, Mapping

import tarvo_core

from tarvo import _sweep

METHODS = ("grid", "random", "bayes")
# Trials the model proposes before it hears their results. Fixed, not the executor's width, so
# that a search gives the same trials on every executor.
BATCH = 8
# Random and model-based searches run this many parameter sets when max_tries is not given.
DEFAULT_TRIES = 100
# A finite space up to this size is listed in full (exact constraint checks, sampling without
# replacement); a larger one is drawn from.
_LISTED = 1_000_000
# Draws spent looking for a parameter set the constraint accepts, per set wanted.
_DRAWS_PER_SET = 100
_MIN_DRAWS = 10_000
# A function of a parameter set that is falsy for sets not to run.
_Constraint = Callable[[dict[str, Any]], object]
# What a search gives back: the parameter sets in trial order, the trials frame and their scores.
_Found = tuple[list[dict[str, Any]], Any, list[float]]


# --- the space -----------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class _Dim:
    """One parameter: a sequence of values (a list or a range), or a continuous (low, high)."""

    name: str
    values: Any = None  # a list or a range; None for a continuous parameter
    low: float = 0.0
    high: float = 0.0

    @property
    def continuous(self) -> bool:
        return self.values is None


def _is_number(x: Any) -> bool:
    return isinstance(x, numbers.Real) and not isinstance(x, bool)


def parse_space(space: Any, reserved: collections.abc.Set[str] = frozenset()) -> list[_Dim]:
    """The dimensions of `space`, checked: a dict of lists, ranges or (low, high) float tuples."""
    if not isinstance(space, collections.abc.Mapping):
        raise TypeError(f"space must be a dict of lists, ranges or (low, high) tuples, got {type(space).__name__!r}")
    if not space:
        raise ValueError("space is empty: give at least one parameter")
    dims = []
    for name, spec in space.items():
        if not isinstance(name, str):
            raise TypeError(f"parameter names must be str, got {type(name).__name__!r}")
        if name in reserved:
            raise ValueError(f"parameter {name!r} has a reserved name ({', '.join(sorted(reserved))})")
        if isinstance(spec, tuple):
            if len(spec) != 2 or not all(_is_number(x) and math.isfinite(x) for x in spec) or not spec[0] < spec[1]:
                raise ValueError(f"space[{name!r}]: a tuple is a continuous range (low, high) of finite numbers "
                                 f"with low < high, got {spec!r}")
            dims.append(_Dim(name, low=float(spec[0]), high=float(spec[1])))
            continue
        if isinstance(spec, range):
            values: collections.abc.Sequence[Any] = spec  # indexed lazily: a long range is never listed
        elif isinstance(spec, (str, bytes)) or not isinstance(spec, collections.abc.Iterable):
            raise TypeError(f"space[{name!r}] must be a list of values, a range or a (low, high) tuple, "
                            f"got {type(spec).__name__!r}")
        else:
            values = list(spec)
        if len(values) == 0:
            raise ValueError(f"space[{name!r}] is empty")
        dims.append(_Dim(name, values=values))
    return dims


def _size(dims: list[_Dim]) -> int | None:
    """The number of parameter sets of a finite space; None when a dimension is continuous."""
    if any(d.continuous for d in dims):
        return None
    return math.prod(len(d.values) for d in dims)


def _accepts(constraint: _Constraint | None, params: dict[str, Any]) -> bool:
    if constraint is None:
        return True
    return bool(constraint(dict(params)))


def _listed(dims: list[_Dim], constraint: _Constraint | None) -> list[dict[str, Any]]:
    """Every parameter set of a finite space that the constraint accepts, the last name fastest."""
    names = [d.name for d in dims]
    sets = (dict(zip(names, combo)) for combo in itertools.product(*(d.values for d in dims)))
    return [p for p in sets if _accepts(constraint, p)]


def _draw(dims: list[_Dim], rng: random.Random) -> dict[str, Any]:
    return {d.name: rng.uniform(d.low, d.high) if d.continuous else d.values[rng.randrange(len(d.values))]
            for d in dims}


def _no_set_accepted(tried: int) -> ValueError:
    return ValueError(f"the constraint rejected every parameter set ({tried:,} tried): nothing to run")


def _key(params: dict[str, Any]) -> tuple[Any, ...]:
    """A parameter set as a dict key (values that cannot be hashed go by their repr)."""
    out = []
    for v in params.values():
        try:
            hash(v)
        except TypeError:
            v = ("unhashable", repr(v))
        out.append(v)
    return tuple(out)


def _random_sets(dims: list[_Dim], constraint: _Constraint | None, tries: int,
                 seed: int | None) -> list[dict[str, Any]]:
    """`tries` distinct parameter sets the constraint accepts, drawn with `seed` (fewer when the
    space holds fewer)."""
    rng = random.Random(seed)
    size = _size(dims)
    if size is not None and size <= _LISTED:
        listed = _listed(dims, constraint)
        if not listed:
            raise _no_set_accepted(size)
        return rng.sample(listed, min(tries, len(listed)))
    sets: dict[tuple[Any, ...], dict[str, Any]] = {}
    budget = max(_MIN_DRAWS, _DRAWS_PER_SET * tries)
    draws = 0
    while len(sets) < tries and draws < budget:
        draws += 1
        params = _draw(dims, rng)
        if _accepts(constraint, params):
            sets.setdefault(_key(params), params)
    if not sets:
        raise _no_set_accepted(draws)
    return list(sets.values())


def _check_some_set_accepted(dims: list[_Dim], constraint: _Constraint | None, seed: int | None) -> None:
    """Refuses, before anything runs, a constraint that no parameter set passes."""
    if constraint is None:
        return
    size = _size(dims)
    if size is not None and size <= _LISTED:
        if not _listed(dims, constraint):
            raise _no_set_accepted(size)
        return
    rng = random.Random(seed)
    for _ in range(_MIN_DRAWS):
        if _accepts(constraint, _draw(dims, rng)):
            return
    raise _no_set_accepted(_MIN_DRAWS)


# --- the objective ---------------------------------------------------------------------------------

@functools.lru_cache(maxsize=1)
def stats_figures() -> tuple[str, ...]:
    """The numeric figure names of `tarvo.stats`, read from the stats of a one-bar run."""
    import datetime

    from tarvo import _results

    t = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    bars = tarvo_core.Ohlcv.from_bars([tarvo_core.OhlcvBar(t, t + datetime.timedelta(days=1), 1.0, 1.0, 1.0, 1.0, 1.0)])
    s = _results.stats(tarvo_core.Backtest(tarvo_core.Ctx(bars, tarvo_core.Sym())))
    return tuple(name for name, v in s.items() if isinstance(v, numbers.Real))


@dataclasses.dataclass(frozen=True)
class Objective:
    """What a search ranks by: a figure name or a function of a run's figures, maximised or not."""

    target: str | Callable[[Any], float]
    maximize: bool

    @property
    def label(self) -> str:
        return self.target if isinstance(self.target, str) else getattr(self.target, "__name__", "objective")

    def value(self, figures: Any) -> float:
        """The objective of one run's figures (a row of the sweep), NaN when it has none."""
        try:
            v = figures[self.target] if isinstance(self.target, str) else self.target(figures)
            v = float(v)
        except (KeyError, TypeError, ValueError):
            return math.nan
        return v if math.isfinite(v) else math.nan

    def better(self, a: float, b: float) -> bool:
        """Whether score a beats score b (NaN never wins; ties keep the earlier)."""
        if math.isnan(a):
            return False
        return math.isnan(b) or (a > b if self.maximize else a < b)


DEFAULT_FIGURE = "sharpe_annual"


def objective(maximize: str | Callable[[Any], float] | None,
              minimize: str | Callable[[Any], float] | None) -> Objective:
    """The objective of `maximize` or `minimize`; a given `minimize` replaces the default maximize."""
    if minimize is not None and maximize == DEFAULT_FIGURE:
        maximize = None
    if maximize is not None and minimize is not None:
        raise ValueError("give maximize or minimize, not both")
    target, up = (maximize, True) if minimize is None else (minimize, False)
    if target is None:
        raise ValueError("give a figure to maximize or minimize")
    if isinstance(target, str):
        figures = stats_figures()
        if target not in figures:
            raise ValueError(f"unknown figure {target!r}: give a numeric figure of tarvo.stats "
                             f"({', '.join(figures)}) or a function of a run's figures")
    elif not callable(target):
        raise TypeError(f"{'maximize' if up else 'minimize'} must be a figure name or a callable, "
                        f"got {type(target).__name__!r}")
    return Objective(target, up)


# --- running -------------------------------------------------------------------------------------

def figures_of(result: Any) -> Any:
    """A strategy's result as sweep takes it: a Backtest becomes its `tarvo.stats`."""
    if isinstance(result, tarvo_core.Backtest):
        from tarvo import _results

        return _results.stats(result)
    return result


def run_strategy(strategy: Callable[..., Any], *data: Any, **params: Any) -> Any:
    """Runs the strategy on a data set, (bars, sym) or a universe's legs, and hands the sweep its
    figures (module level: pools send it by name)."""
    return figures_of(strategy(*data, **params))


def check_executor(executor: Any) -> None:
    if isinstance(executor, str):
        if executor != "serial":
            raise ValueError(f"executor must be None, 'serial' or a concurrent.futures.Executor, got {executor!r}")
    elif executor is not None and not isinstance(executor, cf.Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor, got {type(executor).__name__!r}")


def _failed(error: Any) -> bool:
    """Whether a sweep row's error cell holds an error (pandas may show "none" as None or NaN)."""
    return isinstance(error, str)


class Runner:
    """Runs parameter sets through `tarvo.sweep` on one executor and scores them. With executor
    None it owns one process pool for the whole search (not one per batch)."""

    def __init__(self, strategy: Callable[..., Any], data: _sweep.DataSets | None,
                 objective: Objective, executor: cf.Executor | str | None, data_names: Any = None) -> None:
        if not callable(strategy):
            raise TypeError(f"strategy must be callable, got {type(strategy).__name__!r}")
        check_executor(executor)
        self.data: Any = data  # None until a walk-forward fold gives its window
        self.objective = objective
        self.task: Callable[..., Any] = functools.partial(run_strategy, strategy)
        self._owned = executor is None
        self._strategy = strategy
        self.executor: Any = executor

    def __enter__(self) -> Runner:
        if self._owned:
            import pickle

            try:
                pickle.dumps(self._strategy)
            except Exception as e:
                raise TypeError(f"a process pool needs a strategy defined at module level (it is sent to the "
                                f"workers by name): {e}") from None
            self.executor = cf.ProcessPoolExecutor(max_workers=_sweep._cores())
        return self

    def __exit__(self, *exc: object) -> None:
        if self._owned:
            self.executor.shutdown(wait=True, cancel_futures=True)

    def run(self, sets: list[dict[str, Any]], progress: bool) -> tuple[Any, list[float]]:
        """The sweep frame of `sets` (data set by data set) and each set's score: the mean of its
        objective over the data sets, NaN when a run failed or gave no number."""
        frame = _sweep.sweep(self.task, sets, self.data, executor=self.executor, progress=progress)
        n = len(sets)
        per_row = [math.nan if _failed(row[_sweep.ERROR_COLUMN]) else self.objective.value(row)
                   for _, row in frame.iterrows()]
        scores = []
        for i in range(n):
            values = per_row[i::n]
            scores.append(math.nan if any(math.isnan(v) for v in values) else math.fsum(values) / len(values))
        return frame, scores


# --- the searches --------------------------------------------------------------------------------

def _grid(runner: Runner, dims: list[_Dim], constraint: _Constraint | None, tries: int | None, seed: int | None,
          progress: bool) -> _Found:
    sets = _listed(dims, constraint)
    frame, scores = runner.run(sets, progress)
    return sets, frame, scores


def _random(runner: Runner, dims: list[_Dim], constraint: _Constraint | None, tries: int, seed: int | None,
            progress: bool) -> _Found:
    sets = _random_sets(dims, constraint, tries, seed)
    frame, scores = runner.run(sets, progress)
    return sets, frame, scores


def _optuna() -> Any:
    try:
        import optuna  # type: ignore[import-not-found,unused-ignore]
    except ImportError:
        raise ImportError("method='bayes' needs optuna: pip install 'tarvo[optimize]'") from None
    return optuna


def _suggest(trial: Any, dim: _Dim) -> Any:
    """The trial's value for one dimension. A list of numbers in ascending order (and a range) is
    searched by position, so the model sees neighbours as near; any other list is a category."""
    if dim.continuous:
        return trial.suggest_float(dim.name, dim.low, dim.high)
    values = dim.values
    ordered = isinstance(values, range) or all(_is_number(v) for v in values) and \
        all(a < b for a, b in zip(values, values[1:]))
    if ordered:
        return values[trial.suggest_int(dim.name, 0, len(values) - 1)]
    return values[trial.suggest_categorical(dim.name, list(range(len(values))))]


def _unseen(dims: list[_Dim], constraint: _Constraint | None, rng: random.Random,
            seen: collections.abc.Container[tuple[Any, ...]], fresh: collections.abc.Container[tuple[Any, ...]]
            ) -> dict[str, Any] | None:
    """A draw (indices for lists, values for continuous parameters) of a set the constraint accepts
    and no run has had; None when many draws find none."""
    for _ in range(_MIN_DRAWS):
        draw = {d.name: rng.uniform(d.low, d.high) if d.continuous else rng.randrange(len(d.values)) for d in dims}
        params = {d.name: draw[d.name] if d.continuous else d.values[draw[d.name]] for d in dims}
        key = _key(params)
        if key not in seen and key not in fresh and _accepts(constraint, params):
            return draw
    return None


def _bayes(runner: Runner, dims: list[_Dim], constraint: _Constraint | None, tries: int, seed: int | None,
           progress: bool) -> _Found:
    """Batches of sets proposed by optuna's TPE sampler, each batch one sweep. A proposal of a set
    already run is answered from the earlier run; when the model proposes such sets BATCH times
    in a batch, the rest of the batch is drawn at random among the sets not yet run (and told to
    the model as its own trials), so a converged model neither stalls nor reruns sets."""
    optuna = _optuna()
    size = _size(dims)
    room = tries if size is None else min(tries, len(_listed(dims, constraint)) if size <= _LISTED else size)
    rng = random.Random(seed)
    logger = optuna.logging.get_logger("optuna")
    level = logger.level
    logger.setLevel(optuna.logging.WARNING)  # the search reports through its own progress
    try:
        sampler = optuna.samplers.TPESampler(seed=seed, constant_liar=True)
        study = optuna.create_study(direction="maximize" if runner.objective.maximize else "minimize",
                                    sampler=sampler)
        fail = optuna.trial.TrialState.FAIL
        seen: dict[tuple[Any, ...], float] = {}  # parameter set -> score of its run
        sets: list[dict[str, Any]] = []
        frames: list[Any] = []
        scores: list[float] = []
        bar = _sweep._Progress(room, progress)
        try:
            exhausted = False
            while len(sets) < room and not exhausted:
                batch: list[tuple[Any, dict[str, Any]]] = []
                waiting: list[tuple[Any, tuple[Any, ...]]] = []
                fresh: set[tuple[Any, ...]] = set()
                stale = 0
                while len(batch) < min(BATCH, room - len(sets)):
                    if stale >= BATCH:
                        draw = _unseen(dims, constraint, rng, seen, fresh)
                        if draw is None:
                            exhausted = True
                            break
                        study.enqueue_trial(draw)
                    trial = study.ask()
                    params = {d.name: _suggest(trial, d) for d in dims}
                    key = _key(params)
                    if not _accepts(constraint, params):
                        study.tell(trial, state=fail)
                        stale += 1
                    elif key in seen:
                        _tell(study, trial, seen[key], fail)
                        stale += 1
                    elif key in fresh:
                        waiting.append((trial, key))  # told when the batch's run of it is back
                        stale += 1
                    else:
                        fresh.add(key)
                        batch.append((trial, params))
                if not batch:
                    for trial, _ in waiting:
                        study.tell(trial, state=fail)
                    break
                frame, batch_scores = runner.run([p for _, p in batch], False)
                for (trial, params), score in zip(batch, batch_scores):
                    seen[_key(params)] = score
                    _tell(study, trial, score, fail)
                for trial, key in waiting:
                    _tell(study, trial, seen[key], fail)
                sets += [p for _, p in batch]
                frames.append(frame)
                scores += batch_scores
                bar.update(len(batch))
        finally:
            bar.close()
    finally:
        logger.setLevel(level)
    return sets, _concat_by_data(frames, len(runner.data)), scores


def _tell(study: Any, trial: Any, score: float, fail: Any) -> None:
    if math.isnan(score):
        study.tell(trial, state=fail)
    else:
        study.tell(trial, score)


def _concat_by_data(frames: list[Any], n_data: int) -> Any:
    """Batch frames joined into one frame ordered as a single sweep orders it: data set by data
    set, each in trial order."""
    import pandas as pd  # type: ignore[import-untyped,unused-ignore]

    parts = []
    for d in range(n_data):
        for f in frames:
            per = len(f) // n_data
            parts.append(f.iloc[d * per:(d + 1) * per])
    columns = list(dict.fromkeys(c for f in frames for c in f.columns))
    # The sweep's own trailing columns (error, ...) stay last, in its order.
    tail = [c for c in frames[0].columns if c in _sweep._RESERVED and c != _sweep.DATA_COLUMN]
    columns = [c for c in columns if c not in tail] + tail
    return pd.concat(parts, ignore_index=True).reindex(columns=columns)


_SEARCHES: dict[str, Callable[..., _Found]] = {"grid": _grid, "random": _random, "bayes": _bayes}


@dataclasses.dataclass
class OptimizeResult:
    """The outcome of `tarvo.optimize`.

    best_params  the winning parameter set (a dict)
    best_stats   its figures: a pandas Series for one data set, a DataFrame indexed by data set
                 name for several
    best_score   its objective (the mean over the data sets)
    trials       every run as `tarvo.sweep` returns it: "data", one column per parameter, one per
                 figure, "error"; data set by data set, each in the order the search ran the sets
    scores       the objective of each parameter set, in trial order (NaN for a failed set)
    """

    best_params: dict[str, Any]
    best_stats: Any
    best_score: float
    trials: Any
    scores: list[float]
    objective: str
    maximize: bool

    def heatmap(self, x: str, y: str, title: str | None = None) -> Any:
        """The objective over parameters x and y as a `tarvo.plot` Figure: per cell the best score
        over the other parameters, the best set outlined; needs ``pip install 'tarvo[plot]'``."""
        from tarvo import _optimize_plots

        return _optimize_plots.heatmap(self, x, y, title)


def _check_tries(max_tries: Any, method: str) -> int | None:
    if max_tries is None:
        return None if method == "grid" else DEFAULT_TRIES
    if not isinstance(max_tries, numbers.Integral) or isinstance(max_tries, bool) or max_tries < 1:
        raise ValueError(f"max_tries must be a positive int, got {max_tries!r}")
    return int(max_tries)


def prepare(space: Mapping[str, Any], method: str, max_tries: int | None, constraint: _Constraint | None,
            seed: int | None, reserved: collections.abc.Set[str] = frozenset()) -> tuple[list[_Dim], int | None]:
    """Checks a search's arguments before anything runs; returns (dims, tries)."""
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")
    dims = parse_space(space, _sweep._RESERVED | reserved)
    tries = _check_tries(max_tries, method)
    if constraint is not None and not callable(constraint):
        raise TypeError(f"constraint must be callable, got {type(constraint).__name__!r}")
    if method == "grid":
        continuous = [d.name for d in dims if d.continuous]
        if continuous:
            raise ValueError(f"a grid needs lists or ranges: {', '.join(continuous)} "
                             f"{'is' if len(continuous) == 1 else 'are'} continuous (use method='random' or 'bayes')")
        size = _size(dims)
        assert size is not None  # no dimension is continuous
        if tries is not None and tries < size:
            raise ValueError(f"the grid has {size:,} parameter sets, more than max_tries={tries:,} "
                             f"(use method='random' or 'bayes' to run fewer)")
    if method == "bayes":
        _optuna()
    if seed is not None and not isinstance(seed, numbers.Integral):
        raise TypeError(f"seed must be an int, got {type(seed).__name__!r}")
    _check_some_set_accepted(dims, constraint, seed)
    return dims, tries


def search(runner: Runner, dims: list[_Dim], method: str, tries: int | None, constraint: _Constraint | None,
           seed: int | None, progress: bool) -> OptimizeResult:
    """Runs a prepared search and picks its best parameter set."""
    sets, frame, scores = _SEARCHES[method](runner, dims, constraint, tries, seed, progress)
    best = None
    for i, score in enumerate(scores):
        if best is None or runner.objective.better(score, scores[best]):
            best = i
    if best is None or math.isnan(scores[best]):
        errors = [e for e in frame[_sweep.ERROR_COLUMN] if _failed(e)]
        detail = f"; first error: {errors[0]}" if errors else ""
        if len(errors) < len(frame) and isinstance(runner.objective.target, str) \
                and runner.objective.target not in frame.columns:
            detail += f"; the strategy's figures have no {runner.objective.target!r}"
        raise RuntimeError(f"no run gave a number for {runner.objective.label!r} ({len(errors)} of "
                           f"{len(frame)} runs failed{detail})")
    n = len(sets)
    rows = frame.iloc[best::n]
    names = {d.name for d in dims} | _sweep._RESERVED
    figures = rows[[c for c in frame.columns if c not in names]]
    if len(rows) == 1:
        best_stats = figures.iloc[0].rename("stats")
    else:
        best_stats = figures.set_axis(list(rows[_sweep.DATA_COLUMN]), axis=0)
    return OptimizeResult(dict(sets[best]), best_stats, scores[best], frame, scores,
                          runner.objective.label, runner.objective.maximize)


def optimize(strategy: Callable[..., Any], space: Mapping[str, Any],
             data: _sweep.DataSets,
             maximize: str | Callable[[Any], float] | None = DEFAULT_FIGURE, method: str = "grid",
             max_tries: int | None = None, constraint: _Constraint | None = None,
             executor: cf.Executor | str | None = None, seed: int | None = 0, progress: bool = True, *,
             minimize: str | Callable[[Any], float] | None = None) -> OptimizeResult:
    """Finds the parameter set of `strategy` that scores best on `data`.

    strategy    a module-level function ``(bars, sym, **params)`` returning a ``tarvo_core.Backtest``
                (its figures are then `tarvo.stats` of it) or a dict of figures, as `tarvo.sweep`
                takes it.
    space       a dict: per parameter a list of values, a ``range`` of ints, or a ``(low, high)``
                tuple of floats for a continuous parameter (random and bayes only).
    data        as `tarvo.sweep`: ``{name: (Ohlcv, Sym)}``, or universes ``{name: {leg: (Ohlcv,
                Sym)}}`` for a portfolio strategy ``(legs, **params)``. With several data sets a
                parameter set scores the mean of its objective over them.
    maximize    a numeric figure name of `tarvo.stats`, or a function of one run's figures (a
                pandas Series) returning a number. `minimize` alike; given, it replaces the
                default `maximize`.
    method      "grid" runs every set; "random" draws `max_tries` distinct sets with `seed`;
                "bayes" lets optuna's TPE sampler propose sets, in batches of eight run on the
                executor, until `max_tries` sets have run (needs ``pip install 'tarvo[optimize]'``).
    max_tries   the number of parameter sets to run; default: the whole grid, or 100.
    constraint  a function of a parameter set (a dict) returning False for sets not to run,
                such as ``lambda p: p["fast"] < p["slow"]``.
    executor    None (a process pool over the machine's cores for the whole search), "serial",
                or any ``concurrent.futures.Executor`` (Dask's too), as for `tarvo.sweep`.
    seed        the seed of random and bayes: the same seed gives the same trials on every
                executor.
    progress    show the runs done on stderr.

    A run that raises, or gives no finite number for the objective, never wins. Ties keep the
    set that ran first, so a grid's best is the first row of the sweep sorted by the objective.
    Errors in the arguments (an unknown figure, an empty space, a constraint that rejects every
    set) raise ValueError before anything runs; a search in which no run gave a number raises
    RuntimeError naming the first error.
    """
    goal = objective(maximize, minimize)
    dims, tries = prepare(space, method, max_tries, constraint, seed)
    _sweep._data_sets(data)  # refused now, not after the first batch
    with Runner(strategy, data, goal, executor) as runner:
        return search(runner, dims, method, tries, constraint, seed, progress)
