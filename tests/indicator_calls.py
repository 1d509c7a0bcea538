"""Calling any indicator class without knowing it: each keyword of `next`/`collect` is
`_NNNNN_<name>`, and the name says what the argument takes."""

import inspect
import random

SOURCES = {"src", "source1", "source2"}
CONDITIONS = {"condition"}
FLAGS = {"handle_na", "centered", "biased"}
FLOATS = {"factor", "mult", "atr_coeff"}
INTEGERS = {"divisor"}  # any int; everything else is a length (at least 1)


def script_name(keyword):
    return keyword.split("_", 2)[2]


def kind(keyword):
    name = script_name(keyword)
    for kinds, label in ((SOURCES, "source"), (CONDITIONS, "condition"), (FLAGS, "flag"), (FLOATS, "float"),
                         (INTEGERS, "integer")):
        if name in kinds:
            return label
    return "length"


def keywords(cls):
    return [p for p in inspect.signature(cls.next).parameters if p != "self"]


def random_value(keyword, rng, n_bars):
    """A parameter value for a non-source keyword (sources are drawn per bar by the caller)."""
    k = kind(keyword)
    if k == "flag":
        return rng.random() < 0.5
    if k == "float":
        return rng.choice([0.5, 1.0, 2.0, 3.0, 1e4])
    if k == "integer":
        return rng.choice([-3, 0, 1, 7, 10_000])
    return rng.randint(1, max(2, n_bars))


def default_params(cls):
    """Concrete parameters for every non-source keyword: lengths 3, flags True, floats 2.0."""
    fixed = {"flag": True, "float": 2.0, "integer": 3, "length": 3}
    return {kw: fixed[kind(kw)] for kw in keywords(cls) if kind(kw) in fixed}


def source_columns(cls, store, rng=None, na_share=0.0):
    """One input column per source keyword: the store's closes (or bools for a condition), with
    a share of them replaced by na."""
    rng = rng or random.Random(0)
    closes = store.close
    out = {}
    for kw in keywords(cls):
        k = kind(kw)
        if k == "source":
            shift = 0.0 if script_name(kw) != "source2" else 0.5
            out[kw] = [float("nan") if rng.random() < na_share else c + shift for c in closes]
        elif k == "condition":
            out[kw] = [None if rng.random() < na_share else c > 100.0 for c in closes]
    return out


def collect_args(cls, store, params, rng=None, na_share=0.0):
    return {**params, **source_columns(cls, store, rng, na_share)}


def next_args_at(columns, params, i):
    """The keywords of `next` for bar i, read from the source columns of `collect`."""
    return {**params, **{kw: col[i] for kw, col in columns.items()}}
