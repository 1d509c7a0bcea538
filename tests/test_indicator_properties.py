"""Every indicator gives the same values one bar at a time (`next`), over all bars at once
(`collect`) and from arrays, on random stores with na prices and random parameters."""

import math
import random

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import tarvo
import tarvo_core as tc
from conftest import bits, exact, indicator_classes
from indicator_calls import keywords, kind, next_args_at, random_value, source_columns
from strategies import walks


def as_columns(results):
    """List results (floats, ints or None, bools, tuples) as float columns, na as NaN: the form of
    the array path's buffers."""
    rows = [r if isinstance(r, tuple) else (r,) for r in results]
    width = len(rows[0]) if rows else 1
    return [[math.nan if row[k] is None else float(row[k]) for row in rows] for k in range(width)]


ARRAYS = getattr(tarvo, "_arrays", None)


@pytest.mark.parametrize("cls", indicator_classes(), ids=lambda c: c.__name__)
@settings(max_examples=max(10, settings.default.max_examples // 4))  # a quarter each: there are many
@given(store=walks(max_size=40), seed=st.integers(0, 2**32 - 1))
def test_next_loop_equals_collect(cls, store, seed):
    rng = random.Random(seed)
    columns = source_columns(cls, store, rng, na_share=0.2)
    params = {kw: random_value(kw, rng, len(store)) for kw in keywords(cls) if kw not in columns}

    collected = cls(tc.Ctx(store)).collect(**params, **columns)

    ctx = tc.Ctx(store)
    one_by_one = cls(ctx)
    stepped = []
    for i in range(len(store)):
        ctx.next()
        stepped.append(one_by_one.next(**next_args_at(columns, params, i)))

    assert len(collected) == len(store)
    for i, (a, b) in enumerate(zip(collected, stepped, strict=True)):
        assert exact(a) == exact(b), f"bar {i}: collect {a!r}, next {b!r}"

    # Sources as arrays (conditions, which hold na as None, stay lists).
    arrays = {kw: col if kind(kw) == "condition" else np.asarray(col, dtype=np.float64) for kw, col in columns.items()}
    from_arrays = cls(tc.Ctx(store)).collect(**params, **arrays)
    assert bits(from_arrays) == bits(collected)

    if ARRAYS is not None and collected:  # results as float buffers
        buffers = ARRAYS.collect_array(cls(tc.Ctx(store)), **params, **arrays)
        buffers = buffers if isinstance(buffers, tuple) else (buffers,)
        for got, want in zip(buffers, as_columns(collected), strict=True):
            assert bits(np.asarray(got).tolist()) == bits(want)
