"""Every indicator gives the same bits however its bars are stepped: one `next` per bar, a list
`collect`, a buffer run (`collect_array`), the function of `tarvo.ta` over whole arrays, and a run
that picks up after some `next` steps. The data have na gaps (single ones and runs longer than a
window), ties in every window extreme and a run longer than one span of a bulk run (4096 bars);
every length argument takes each of 1, 2, 14 and 200."""
import inspect
import math
import types

import pytest

np = pytest.importorskip("numpy")

import tarvo  # noqa: E402
import tarvo_core as tc  # noqa: E402
from conftest import bits  # noqa: E402
from indicator_calls import kind  # noqa: E402
from tarvo import _arrays, _lib  # noqa: E402

N_BARS = 4500
RESUME_AT = 1000  # `next` steps before the run that picks up from them
LENGTHS = [1, 2, 14, 200]
CLASSES = [name for name in _lib.__all__ if name.startswith("Incr_fn_")]
# Arguments with no usable default: supertrend has no factor, and none of its bands without one.
FIXED = {"factor": 3.0}


def columns():
    """Prices on a grid of 0.5 (equal values in most windows), highs and lows around them, and na
    in every column: single gaps, a run of 250 (longer than the longest window) across the end of
    the first 4096-bar span, and a column that starts with na."""
    rng = np.random.default_rng(26)
    close = np.round(100.0 + np.cumsum(rng.normal(0.0, 1.0, N_BARS)) * 2.0) / 2.0
    open_ = np.round((close + rng.normal(0.0, 1.0, N_BARS)) * 2.0) / 2.0
    high = np.maximum(open_, close) + np.round(rng.uniform(0.0, 2.0, N_BARS) * 2.0) / 2.0
    low = np.minimum(open_, close) - np.round(rng.uniform(0.0, 2.0, N_BARS) * 2.0) / 2.0
    volume = np.round(rng.uniform(0.0, 1000.0, N_BARS))
    cols = {"open": open_, "high": high, "low": low, "close": close, "volume": volume}
    gaps = {"open": [0, 12, 3000], "high": [25, 26, 777], "low": [25, 60, 2001], "close": [9, 40, 41, 90, 2500],
            "volume": [0, 33, 70, 71]}
    for name, at in gaps.items():
        cols[name][at] = math.nan
    cols["close"][3950:4200] = math.nan
    cols["high"][1500:1520] = math.nan
    cols["close"][1200:1210] = 0.0  # a flat stretch: every value of the window ties
    return cols


@pytest.fixture(scope="module")
def data():
    cols = columns()
    store = tc.Ohlcv.from_pandas(types.SimpleNamespace(**cols))
    condition = [None if math.isnan(o) or math.isnan(c) else bool(c > o) for o, c in zip(cols["open"], cols["close"])]
    return store, cols, condition


def readable(name):
    """The function of tarvo.ta that runs the class `name` of _lib over whole inputs."""
    for cls_name in tarvo.ta.__all__:
        cls = getattr(tarvo.ta, cls_name)
        if isinstance(cls, type) and cls._def["generated"] == name:
            return getattr(tarvo.ta, cls._def["function"]), cls._def
    raise LookupError(name)


def arguments(cls, cols, condition, length):
    """The sources (as arrays, one per keyword) and the other arguments of a run."""
    sources, params = {}, {}
    for kw in [p for p in inspect.signature(cls.next).parameters if p != "self"]:
        name = kw.split("_", 2)[2]
        k = kind(kw)
        if k == "source":
            sources[kw] = cols["open"] if name == "source2" else cols["close"]
        elif k == "condition":
            sources[kw] = condition
        elif name in FIXED:
            params[kw] = FIXED[name]
        elif k == "length":
            params[kw] = length
    return sources, params


def as_floats(results, width):
    """Results of `next` as the float64 columns a buffer run gives (None as NaN, ints and bools
    as floats), one per element of a tuple result."""
    def f(v):
        return math.nan if v is None else float(v)

    if width is None:
        return [np.array([f(v) for v in results])]
    return [np.array([f(v[k]) for v in results]) for k in range(width)]


def same_bits(buffers, expected):
    got = [np.asarray(b, dtype="f8") for b in (buffers if isinstance(buffers, tuple) else (buffers,))]
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.shape == e.shape
        # na is the one quiet NaN everywhere: the bits agree exactly, na included.
        assert g.view("<u8").tolist() == e.view("<u8").tolist()


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("name", CLASSES)
def test_every_run_gives_the_bits_of_its_steps(data, name, length):
    store, cols, condition = data
    cls = getattr(_lib, name)
    sources, params = arguments(cls, cols, condition, length)
    lists = {kw: (v if isinstance(v, list) else v.tolist()) for kw, v in sources.items()}

    # One `next` per bar, and a second object that stops after RESUME_AT steps.
    ctx, resumed_ctx = tc.Ctx(store), tc.Ctx(store)
    ind, resumed = cls(ctx), cls(resumed_ctx)
    by_next = []
    for i in range(N_BARS):
        ctx.next()
        kwargs = {**{kw: col[i] for kw, col in lists.items()}, **params}
        by_next.append(ind.next(**kwargs))
        if i < RESUME_AT:
            resumed_ctx.next()
            assert bits([resumed.next(**kwargs)]) == bits(by_next[-1:])

    by_collect = cls(tc.Ctx(store)).collect(**lists, **params)
    assert bits(by_collect) == bits(by_next)

    width = len(by_next[0]) if isinstance(by_next[0], tuple) else None
    expected = as_floats(by_next, width)
    same_bits(_arrays.collect_array(cls(tc.Ctx(store)), **sources, **params), expected)
    rest = _arrays.collect_array(resumed, **sources, **params)
    same_bits(rest, [e[RESUME_AT:] for e in expected])

    function, d = readable(name)
    keyword = {a[0]: a for a in d["args"]}
    by_name = {kw.split("_", 2)[2]: v for kw, v in {**sources, **params}.items()}
    positional = [by_name[a] for a in keyword if keyword[a][1] in ("source", "condition")]
    named = {a: v for a, v in by_name.items() if keyword[a][1] not in ("source", "condition")}
    if d["reads"]:
        named["bars"] = store
    same_bits(function(*positional, **named), expected)


def scan_offset(history, length, steps, highest):
    """The window extreme by a plain scan from the newest value back: None in warm-up (fewer steps
    than the length), 0 for a na newest value, else the offset of the best value, the older of
    equal ones, na values skipped."""
    if steps < length:
        return None
    best, offset = history[-1], 0
    if math.isnan(best):
        return 0
    for j in range(1, min(length, len(history))):
        v = history[-1 - j]
        if (v >= best) if highest else (v <= best):
            best, offset = v, j
    return offset


@pytest.mark.parametrize("highest", [True, False], ids=["highestbars", "lowestbars"])
def test_extreme_offsets_follow_the_scan_when_the_length_changes(highest):
    # The length is an argument of every step: runs of short lengths let older candidates go,
    # a longer one afterwards needs them back. Values on a coarse grid tie often; signed zeros tie.
    rng = np.random.default_rng(5)
    values = (np.round(rng.normal(0.0, 2.0, 3000)) / 2.0).tolist()
    for i in rng.choice(3000, 300, replace=False):
        values[i] = math.nan
    values[100:160] = [math.nan] * 60
    values[500:506] = [0.0, -0.0, 0.0, -0.0, 0.0, -0.0]
    lengths = [int(v) for v in np.repeat(rng.choice([1, 2, 3, 14, 40, 90, 200, 10**12], 60), 50)]
    cls = _lib.Incr_fn_highestbars_056f39 if highest else _lib.Incr_fn_lowestbars_34667a
    ctx = tc.Ctx(tc.Ohlcv.from_pandas(types.SimpleNamespace(close=np.zeros(len(values)))))
    ind = cls(ctx)
    got, expected = [], []
    for i, (x, length) in enumerate(zip(values, lengths)):
        ctx.next()
        got.append(ind.next(x, length))
        offset = scan_offset(values[: i + 1], length, i + 1, highest)
        expected.append(None if offset is None else -offset)
    assert got == expected


@pytest.mark.parametrize("length", [2, 14])
@pytest.mark.parametrize("name", CLASSES)
def test_steps_after_a_run_continue_as_after_steps(data, name, length):
    # A run leaves every history as its steps would: bars pushed after it step on from there.
    _, cols, condition = data
    cls = getattr(_lib, name)
    n = 4200
    head = {k: v[:n] for k, v in cols.items()}
    sources, params = arguments(cls, cols, condition, length)
    lists = {kw: (v if isinstance(v, list) else v.tolist()) for kw, v in sources.items()}

    def stepped(bulk):
        store = tc.Ohlcv.from_pandas(types.SimpleNamespace(**head))
        ctx = tc.Ctx(store)
        ind = cls(ctx)
        out = []
        if bulk:
            _arrays.collect_array(ind, **{kw: v[:n] if isinstance(v, list) else v[:n] for kw, v in sources.items()},
                                  **params)
        else:
            for i in range(n):
                ctx.next()
                ind.next(**{kw: col[i] for kw, col in lists.items()}, **params)
        for i in range(n, n + 30):
            store.push(tc.OhlcvBar(open=cols["open"][i], high=cols["high"][i], low=cols["low"][i],
                                   close=cols["close"][i], volume=cols["volume"][i]))
            ctx.next()
            out.append(ind.next(**{kw: col[i] for kw, col in lists.items()}, **params))
        return out

    assert bits(stepped(True)) == bits(stepped(False))


def readable_class(name):
    for cls_name in tarvo.ta.__all__:
        cls = getattr(tarvo.ta, cls_name)
        if isinstance(cls, type) and cls._def["generated"] == name:
            return cls
    raise LookupError(name)


def short_source_classes():
    """Classes whose run can end one source within a span while others go on: those that read bars
    and take a source, and those with two sources."""
    out = []
    for name in CLASSES:
        d = readable_class(name)._def
        n_sources = sum(a[1] == "source" for a in d["args"])
        if n_sources >= 2 or (n_sources and d["reads"]):
            out.append(name)
    return out


@pytest.mark.parametrize("name", short_source_classes())
def test_a_source_that_ends_within_a_run_reads_na_after_its_end(data, name):
    # A run over a fresh indicator reads its input arrays in place; a source that ends within the
    # second span goes on as na from there, exactly as the steps read it.
    store, cols, condition = data
    cls = getattr(_lib, name)
    sources, params = arguments(cls, cols, condition, 14)
    first = next(kw for kw in sources if kind(kw) == "source")
    sources[first] = np.ascontiguousarray(sources[first][:4200])
    lists = {kw: (v if isinstance(v, list) else v.tolist()) for kw, v in sources.items()}
    ctx = tc.Ctx(store)
    ind, by_next = cls(ctx), []
    for i in range(N_BARS):
        ctx.next()
        by_next.append(ind.next(**{kw: col[i] for kw, col in lists.items() if i < len(col)}, **params))
    width = len(by_next[0]) if isinstance(by_next[0], tuple) else None
    fast = readable_class(name)
    named = {kw.split("_", 2)[2]: v for kw, v in {**sources, **params}.items()}
    got = fast._over_bars(store, **named) if fast._def["reads"] else fast._over(**named)
    same_bits(got, as_floats(by_next, width))
