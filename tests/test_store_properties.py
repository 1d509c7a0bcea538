"""Properties of the bar store: any sequence of edits matches the same edits on a plain list, and
resampling keeps the volume and never makes bars."""

import math

import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import tarvo_core as tc
from strategies import bar_lists, bars


def key(bar):
    """What a bar is, NaN included; its text shows every field exactly."""
    return str(bar)


def sort_key(bar):
    return (bar.open_time is not None, bar.open_time)


class StoreAgainstList(RuleBasedStateMachine):
    """A store and a list of bars take the same edits; the store's bars must equal the list's."""

    def __init__(self):
        super().__init__()
        self.store = tc.Ohlcv()
        self.model = []

    @rule(bar=bars())
    def push(self, bar):
        self.store.push(bar)
        self.model.append(bar)

    @rule(new=bar_lists(max_size=5))
    def push_many(self, new):
        self.store.push_many(new)
        self.model.extend(new)

    @rule(new=bar_lists(max_size=5), own=st.booleans())
    def extend(self, new, own):
        if own:  # by a second handle to the same store: doubles it
            self.store.extend(self.store.ref())
            self.model.extend(list(self.model))
        else:
            self.store.extend(tc.Ohlcv.from_bars(new))
            self.model.extend(new)

    @rule()
    def pop(self):
        got = self.store.pop()
        want = self.model.pop() if self.model else None
        assert (got and key(got)) == (want and key(want))

    @rule()
    def shift(self):
        got = self.store.shift()
        want = self.model.pop(0) if self.model else None
        assert (got and key(got)) == (want and key(want))

    @rule(ascending=st.booleans())
    def sort(self, ascending):
        self.store.sort(ascending)
        self.model.sort(key=sort_key, reverse=not ascending)  # stable in both directions

    @rule()
    def reverse(self):
        self.store.reverse()
        self.model.reverse()

    @precondition(lambda self: len(self.model) > 40)
    @rule()
    def clear(self):
        self.store.clear()
        self.model.clear()

    @rule(start=st.none() | st.integers(-50, 50), stop=st.none() | st.integers(-50, 50),
          step=st.none() | st.integers(1, 3))
    def slice(self, start, stop, step):
        lo, hi, _ = slice(start, stop).indices(len(self.model))
        assert [key(b) for b in self.store.slice(slice(start, stop, step)).bars] == [key(b) for b in self.model[lo:hi]]

    @rule(count=st.integers(0, 50))
    def head_tail(self, count):
        assert [key(b) for b in self.store.head(count).bars] == [key(b) for b in self.model[:count]]
        assert [key(b) for b in self.store.tail(count).bars] == [key(b) for b in self.model[max(0, len(self.model) - count):]]

    @rule(index=st.integers(-60, 60))
    def subscript(self, index):
        got = self.store[index]
        want = self.model[index] if -len(self.model) <= index < len(self.model) else None
        assert (got and key(got)) == (want and key(want))

    @invariant()
    def same_bars(self):
        assert len(self.store) == len(self.model)
        assert [key(b) for b in self.store.bars] == [key(b) for b in self.model]


StoreAgainstList.TestCase.settings = settings(stateful_step_count=20)
TestStoreAgainstList = StoreAgainstList.TestCase


# --- resampling ------------------------------------------------------------------------------

TF = tc.Timeframe
UNITS = ["Years", "Months", "Weeks", "Days", "Hours", "Minutes", "Seconds"]


def volume_sum(store):
    total = 0.0
    for v in store.volume:
        total += v
    return total


def same_float(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@given(src=bar_lists(), count=st.integers(0, 12))
def test_count_mode_keeps_volume_and_makes_no_bars(src, count):
    store = tc.Ohlcv.from_bars(src)
    for tf in (TF.Ticks(count), TF.Ranges(count)):
        out = store.resample(tf, False)
        assert len(out) == (len(src) if count == 0 else math.ceil(len(src) / count))
        assert same_float(volume_sum(out), volume_sum(store))


@pytest.mark.parametrize("align", [False, True])
@given(src=bar_lists(timed=True), unit=st.sampled_from(UNITS), count=st.integers(1, 6))
def test_time_modes_keep_volume_and_make_no_bars(align, src, unit, count):
    store = tc.Ohlcv.from_bars(src)
    out = store.resample(getattr(TF, unit)(count), align)
    assert len(out) <= len(src)
    assert (len(out) == 0) == (len(src) == 0)
    # Whole-number volumes: every order of summing gives the same total.
    assert same_float(volume_sum(out), volume_sum(store))
    assert [key(b) for b in store.bars] == [key(b) for b in src]  # the source is untouched
