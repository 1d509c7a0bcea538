import threading

import pytest

import tarvo_core as tc
from conftest import hour_bars, utc


def test_empty_cursor():
    ctx = tc.Ctx()
    assert len(ctx) == 0 and ctx.next() is None
    assert ctx.bar_index == 0 and ctx.is_initialized is False
    with pytest.raises(StopIteration, match="No more items"):
        next(ctx)
    with pytest.raises(IndexError, match="bar index 0 .* 0 bars"):
        ctx.bar
    ctx.skip(tc.CtxSkip.end())  # nothing to skip to: no change, no error
    assert ctx.bar_index == 0 and ctx.is_initialized is False
    assert str(ctx.sym) == "Sym(ticker_id=None, id=None, kind=Unknown)"
    assert len(ctx.ohlcv) == 0


def test_next_and_iteration(store3):
    ctx = tc.Ctx(store3)
    assert [ctx.next() for _ in range(5)] == [0, 1, 2, None, None]
    assert ctx.is_initialized and ctx.bar_index == 2
    assert list(tc.Ctx(store3)) == [0, 1, 2]
    ctx.reset()
    assert (ctx.bar_index, ctx.is_initialized) == (0, False)
    assert ctx.next() == 0


def test_bar_before_first_advance_is_bar_zero(store3):
    ctx = tc.Ctx(store3)
    assert ctx.bar.close == 100.0
    bar = ctx.bar
    bar.close = -1.0  # a copy: the store keeps its bar
    assert ctx.bar.close == 100.0 and store3[0].close == 100.0


def test_ref_shares_and_copy_does_not(store5):
    ctx = tc.Ctx(store5, tc.Sym.BTC_USD())
    shared, separate = ctx.ref(), ctx.copy()
    shared.next()
    shared.next()
    assert ctx.bar_index == 1 and ctx.is_initialized
    assert separate.bar_index == 0 and separate.is_initialized is False
    separate.next()
    assert ctx.bar_index == 1
    # A copy taken mid-walk starts where its origin stands, on the same bars.
    later = ctx.copy()
    assert (later.bar_index, later.is_initialized) == (1, True)
    store5.push(hour_bars(1)[0])
    assert len(separate) == len(ctx) == 6


def test_sym_is_copied_in_and_out(store3):
    sym = tc.Sym.BTC_USD()
    ctx = tc.Ctx(store3, sym)
    sym.min_tick = 5.0
    assert ctx.sym.min_tick == 1.0
    got = ctx.sym
    got.min_tick = 7.0
    assert ctx.sym.min_tick == 1.0


def test_store_is_shared_not_copied(store3):
    ctx = tc.Ctx(store3)
    assert list(ctx) == [0, 1, 2]
    assert ctx.next() is None
    store3.push(hour_bars(4)[3])
    assert ctx.next() == 3
    ctx.ohlcv.push(hour_bars(5)[4])
    assert len(store3) == 5 and ctx.next() == 4


def test_shrunk_store_makes_bar_fail(store3):
    ctx = tc.Ctx(store3)
    list(ctx)
    store3.clear()
    with pytest.raises(IndexError, match="bar index 2"):
        ctx.bar
    assert ctx.bar_index == 2


@pytest.mark.parametrize("skip, expected", [
    (tc.CtxSkip.bars(10), 4),
    (tc.CtxSkip.bars(1), 3),
    (tc.CtxSkip.bars(2**64 - 1), 4),
    (tc.CtxSkip.bar_index(1), 1),
    (tc.CtxSkip.bar_index(99), 4),
    (tc.CtxSkip.end(), 4),
    (tc.CtxSkip.open_time_eq(utc(2024, 1, 1, 3)), 3),
    (tc.CtxSkip.open_time_eq(utc(2024, 1, 1, 3, 30)), 4),  # no bar opens then: the last bar
    (tc.CtxSkip.open_time_geq(utc(2024, 1, 1, 0, 30)), 1),  # between bars 0 and 1: the later
    (tc.CtxSkip.open_time_geq(utc(2030, 1, 1)), 4),
])
def test_skip_from_bar_two(store5, skip, expected):
    ctx = tc.Ctx(store5)
    for _ in range(3):
        ctx.next()
    ctx.skip(skip)
    assert ctx.bar_index == expected and ctx.is_initialized
    assert ctx.next() == (expected + 1 if expected < 4 else None)


def test_skip_before_first_advance_keeps_next_at_zero(store5):
    ctx = tc.Ctx(store5)
    ctx.skip(tc.CtxSkip.bar_index(3))
    assert ctx.bar_index == 3 and ctx.is_initialized is False
    assert ctx.bar.close == 103.0
    assert ctx.next() == 0


def test_open_time_skips_take_first_match_in_stored_order():
    bars = hour_bars(4)
    # Stored order: 03:00, 01:00 (no open time), 01:00, 00:00.
    bars[1].open_time = None
    store = tc.Ohlcv.from_bars([bars[3], bars[1], tc.OhlcvBar(utc(2024, 1, 1, 1)), bars[0]])
    ctx = tc.Ctx(store)
    ctx.skip(tc.CtxSkip.open_time_eq(utc(2024, 1, 1, 1)))
    assert ctx.bar_index == 2
    ctx.skip(tc.CtxSkip.open_time_geq(utc(2024, 1, 1, 0)))
    assert ctx.bar_index == 0


@pytest.mark.parametrize("call, error, message", [
    (lambda: tc.Ctx(42), TypeError, "argument 'ohlcv': 'int' object cannot be converted to 'Ohlcv'"),
    (lambda: tc.Ctx(None, tc.Ohlcv()), TypeError, "argument 'sym': 'Ohlcv' object cannot be converted to 'Sym'"),
    (lambda: tc.Ctx().skip(3), TypeError, "argument 'skip'"),
    (lambda: tc.CtxSkip.bars(-1), OverflowError, "argument 'bars'"),
    (lambda: tc.CtxSkip.bar_index(1.5), TypeError, "argument 'bar_index'"),
    (lambda: tc.CtxSkip.open_time_eq(utc(2024, 1, 1).replace(tzinfo=None)), TypeError,
     "argument 'open_time': expected a datetime with non-None tzinfo"),
    (lambda: tc.CtxSkip(), TypeError, "No constructor defined for CtxSkip"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_read_only_properties():
    ctx = tc.Ctx()
    for name in ["bar_index", "bar", "is_initialized", "sym", "ohlcv"]:
        with pytest.raises(AttributeError):
            setattr(ctx, name, None)


def test_thread_binding(store3):
    ctx = tc.Ctx(store3)
    errors = []

    def use():
        for f in (ctx.next, lambda: len(ctx), lambda: ctx.bar_index, lambda: tc.Ctx.copy(ctx)):
            try:
                f()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert errors == ["PyCtx is unsendable, but sent to another thread"] * 4
    assert ctx.bar_index == 0 and ctx.is_initialized is False
