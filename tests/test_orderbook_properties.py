"""Invariants of the order book over random signal streams, on random instruments and prices."""
import datetime as dt
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

import tarvo_core as tc

NAN = float("nan")
BUILT_IN = ["BTC_USD", "DOGE_USD", "ETH_USD", "SOL_USD"]


def random_sym(min_tick, min_qty, price_scale):
    s = tc.Sym()
    s.min_tick, s.min_qty, s.price_scale = min_tick, min_qty, price_scale
    return s


instruments = st.one_of(
    st.sampled_from(BUILT_IN).map(lambda name: getattr(tc.Sym, name)()),
    st.builds(
        random_sym,
        # Ticks up to 1 on prices of at least 1 keep every rounded price positive.
        min_tick=st.one_of(st.just(NAN), st.sampled_from([0.0001, 0.01, 0.25, 1.0]), st.floats(0.001, 1.0)),
        min_qty=st.one_of(st.just(NAN), st.sampled_from([1e-6, 0.0001, 0.001, 0.5, 1.0]), st.floats(1e-6, 2.0)),
        price_scale=st.one_of(st.sampled_from([1.0, 10.0, 100.0, 1000.0, 1e6]), st.integers(1, 10**6).map(float)),
    ),
)

# (constructor, arguments): a Signal object tells nothing of its kind, the test needs to know it.
signals = st.one_of(
    st.tuples(st.just("Size"), st.floats(-5.0, 5.0)),  # fractional sizes, finer than six decimals too
    st.tuples(st.just("Size"), st.sampled_from([0.5, 1.0, -1.0, 0.1, 0.2, -0.3, 0.123457, 1e-6])),
    st.tuples(st.just("Equity_pct"), st.floats(-1.5, 1.5)),
    st.sampled_from(["Long", "Short", "Close_all", "Hold"]).map(lambda name: (name,)),
)


def make_signal(recipe):
    return getattr(tc.Signal, recipe[0])(*recipe[1:])


prices = st.floats(1.0, 500.0)


@st.composite
def runs(draw):
    """(gaps, bars): with gaps, opens and closes may be missing, but never bar 0's close, so that
    every signal is sized on a known price."""
    gaps = draw(st.booleans())
    price = st.one_of(prices, st.just(NAN)) if gaps else prices
    bars = draw(st.lists(st.tuples(price, price, st.lists(signals, max_size=3)), min_size=1, max_size=25))
    if math.isnan(bars[0][1]):
        bars[0] = (bars[0][0], 100.0, bars[0][2])
    return gaps, bars


def store(opens, closes):
    t0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    return tc.Ohlcv.from_bars([
        tc.OhlcvBar(t0 + dt.timedelta(hours=i), t0 + dt.timedelta(hours=i + 1), o, max(o, c), min(o, c), c, 1.0)
        for i, (o, c) in enumerate(zip(opens, closes))])


def python_loop(bt, given_on_bar):
    next(bt)
    for recipe in given_on_bar:
        bt.signal(make_signal(recipe))
    bt.on_bar_close()
    return given_on_bar


def native_loop(bt, given_on_bar):
    # One item per bar: the first signal of the bar, if any.
    placed = given_on_bar[:1]
    bt.signal_list([make_signal(placed[0]) if placed else None])
    return placed


@pytest.mark.parametrize("on_close", [False, True])
@pytest.mark.parametrize("run_bar", [python_loop, native_loop], ids=["python", "signal_list"])
@given(instrument=instruments, run=runs())
def test_book_invariants(on_close, run_bar, instrument, run):
    gaps, bars = run
    bt = tc.Backtest(tc.Ctx(store([b[0] for b in bars], [b[1] for b in bars]), instrument),
                     process_orders_on_close=on_close)
    has_step = not math.isnan(instrument.min_qty)
    flat_after = set()  # bars after whose cycle a lone Close_all has filled
    for b, (_, _, given_on_bar) in enumerate(bars):
        placed = run_bar(bt, given_on_bar)
        if placed == [("Close_all",)]:
            flat_after.add(b if on_close else b + 1)

        open_sizes = [t.size for t in bt.open_trades]
        assert abs(bt.position_size - math.fsum(open_sizes)) < 5e-7
        assert bt.net_profit == sum(t.pnl for t in bt.closed_trades)
        assert not any(math.isnan(e) for e in bt.equity_list)
        if has_step and not gaps and b in flat_after:
            assert open_sizes == [] and bt.position_size == 0.0

    # Prices are at least one tick: a fill at 0 would be a missing price read as a price.
    events = [e for t in bt.trades for e in (t.entry, t.exit) if e is not None]
    assert all(e.price > 0.0 for e in events)
    # In the plain bar cycle an order fills on the next open, or on the close of its own bar; a
    # missing price only makes it wait.
    lag = 0 if on_close else 1
    assert all(e.order_bar_index + lag == e.fill_bar_index or gaps and e.order_bar_index + lag < e.fill_bar_index
               for e in events)
