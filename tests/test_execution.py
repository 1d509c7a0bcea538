"""Costs, conditional orders, brackets and margin: the API, its errors, and small hand-worked runs.

The rules bar by bar are held against an independent model in test_execution_properties.py and
against backtesting.py in test_execution_peer.py; here are the surfaces a user touches.
"""

import datetime as dt
import math
import pickle
import struct

import pytest

import tarvo
import tarvo_core as tc

S = tc.Signal
T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def store(rows):
    """Daily bars from (open, high, low, close) rows."""
    return tc.Ohlcv.from_bars([
        tc.OhlcvBar(T0 + dt.timedelta(days=i), T0 + dt.timedelta(days=i + 1), o, h, l, c, 1.0)
        for i, (o, h, l, c) in enumerate(rows)])


ROWS = [(100, 101, 99, 100), (100, 102, 98, 101), (101, 105, 100, 104), (104, 106, 95, 96), (96, 97, 90, 91),
        (91, 95, 90, 94)]


def backtest(rows=ROWS, capital=10_000.0, **settings):
    return tc.Backtest(tc.Ctx(store(rows), tc.Sym()), capital, **settings)


def closed(bt):
    return [(t.size, t.entry.fill_bar_index, t.entry.price, t.exit.fill_bar_index, t.exit.price, t.exit.id)
            for t in bt.closed_trades]


# --- errors: a clear ValueError at the call, nothing made ----------------------------------------

@pytest.mark.parametrize("make, message", [
    (lambda: S.Size(1, stop_loss=105.0, take_profit=100.0), "stop_loss 105.0 must be below take_profit 100.0"),
    (lambda: S.Size(-1, stop_loss=95.0, take_profit=100.0), "take_profit 100.0 must be below stop_loss 95.0"),
    (lambda: S.Limit(2, 100.0, stop_loss=101.0), "stop_loss 101.0 must be below limit 100.0 for a long entry"),
    (lambda: S.Stop(-2, 100.0, take_profit=101.0), "take_profit 101.0 must be below stop 100.0 for a short entry"),
    (lambda: S.Long(stop_loss=float("nan")), "stop_loss must be a number, got NaN"),
    (lambda: S.Limit(1, float("nan")), "limit must be a finite price, got NaN"),
    (lambda: S.Stop(1, float("inf")), "stop must be a finite price, got inf"),
    (lambda: S.StopLimit(1, 10.0, float("nan")), "limit must be a finite price"),
    (lambda: S.Limit(0, 100.0), "size must be a finite non-zero number, got 0.0"),
    (lambda: S.Cash(0.0), "amount must be a finite non-zero number"),
    (lambda: S.Risk(0.01, 0.0), "stop_distance must be a finite number > 0, got 0.0"),
    (lambda: S.Risk(0.0, 1.0), "risk must be a finite non-zero number"),
    (lambda: S.Limit(1, 100.0, expiry=0), "expiry must be at least 1 bar, got 0"),
    (lambda: S.Size(1, stop_loss_pct=-0.1), "stop_loss_pct must be a finite number > 0"),
    (lambda: S.Long(stop_loss_pct=1.0), "stop_loss_pct must be below 1 for a long entry"),
    (lambda: S.Long(trail=0.0), "trail must be a finite number > 0"),
    (lambda: S.Size(1, stop_loss=90.0, stop_loss_pct=0.1), "give stop_loss or stop_loss_pct, not both"),
    (lambda: S.Limit(None, 100.0, take_profit=110.0), "an order that closes the position takes no stop_loss"),
    (lambda: backtest(commission=-0.001), "commission must be a finite number >= 0, got -0.001"),
    (lambda: backtest(commission_fixed=float("nan")), "commission_fixed must be a finite number >= 0"),
    (lambda: backtest(slippage=-1.0), "slippage must be a finite number >= 0"),
    (lambda: backtest(margin=0.0), "margin must be a finite number > 0, got 0.0"),
    (lambda: backtest(margin=float("nan")), "margin must be a finite number > 0, got NaN"),
    (lambda: backtest(maintenance_margin=-0.5), "maintenance_margin must be a finite number > 0"),
])
def test_bad_orders_and_settings_are_value_errors(make, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def test_size_zero_stays_a_valid_signal():
    bt = backtest()
    bt.signal_list([S.Size(0.0), S.Size(0.0, stop_loss=90.0), None])
    assert bt.trades == [] and bt.pending_orders == []


def test_new_settings_are_keyword_only():
    with pytest.raises(TypeError, match="positional"):
        tc.Backtest(tc.Ctx(store(ROWS), tc.Sym()), 1000.0, False, False, 0.001)


# --- order kinds, hand-worked ---------------------------------------------------------------------

def test_bracket_take_profit_and_commission():
    # Bought 10 at bar 1's open (100, fee 1.0); bar 2's high 105 reaches the 104.5 target
    # (fee 1.045); the stop at 97 is never reached.
    bt = backtest(commission=0.001)
    bt.signal_list([S.Size(10, stop_loss=97.0, take_profit=104.5), None, None])
    assert closed(bt) == [(10.0, 1, 100.0, 2, 104.5, "take profit")]
    t = bt.closed_trades[0]
    assert t.fees == pytest.approx(2.045) and t.pnl == pytest.approx(45.0 - 2.045)
    assert bt.fees_paid == pytest.approx(2.045) and bt.net_profit == pytest.approx(42.955)
    assert bt.equity == pytest.approx(10_000 + 42.955)


@pytest.mark.parametrize("signal, fill_bar, price", [
    # Given on bar 2, judged from bar 3 (open 104, high 106, low 95).
    (S.Limit(5, 96.0), 3, 96.0),          # the low reaches 96
    (S.Limit(5, 110.0), 3, 104.0),        # a limit above the open fills at the open
    (S.Stop(5, 105.0), 3, 105.0),         # the high reaches the stop
    (S.Stop(5, 103.0), 3, 104.0),         # opened through the stop: the open
    (S.StopLimit(5, 105.0, 106.0), 3, 105.0),  # triggered inside the bar, limit beyond the stop
    # Limit below the stop: triggered inside bar 3, but the low may have come before the high, so
    # not on that bar; from then on a limit at 100, which bar 4's open of 96 fills.
    (S.StopLimit(5, 105.0, 100.0), 4, 96.0),
])
def test_conditional_entry_fills(signal, fill_bar, price):
    bt = backtest()
    bt.signal_list([None, None, signal, None, None, None])
    trade = bt.trades[0]
    assert (trade.entry.fill_bar_index, trade.entry.price, trade.entry.order_bar_index) == (fill_bar, price, 2)


def test_expiry_and_cancel():
    bt = backtest()
    bt.signal_list([S.Limit(1, 50.0, expiry=2), S.Stop(1, 200.0)])
    assert [(o["type"], o["expiry"]) for o in bt.pending_orders] == [("limit", 2), ("stop", None)]
    bt.signal_list([None])  # bar 2: the limit may still fill (bars 1 and 2)
    assert len(bt.pending_orders) == 2
    bt.signal_list([None])  # bar 3: past its expiry
    assert [o["id"] for o in bt.pending_orders] == [1]
    assert bt.cancel(1) is True and bt.cancel(1) is False and bt.pending_orders == []
    assert bt.trades == []


def test_cancel_signal_and_last_order_id():
    bt = backtest()
    ids = []
    for i in bt:
        bt.signal(S.Limit(1, 10.0) if i == 0 else S.Cancel(0) if i == 1 else S.Hold())
        ids.append(bt.last_order_id)
        bt.on_bar_close()
    assert ids == [0, None, None, None, None, None] and bt.pending_orders == []


def test_limit_exit_of_the_whole_position():
    bt = backtest()
    bt.signal_list([S.Size(3), S.Limit(None, 104.0), None, None])
    assert closed(bt) == [(3.0, 1, 100.0, 2, 104.0, None)]
    assert bt.position_size == 0.0


def test_stop_loss_gap_fills_at_the_open():
    # Long from bar 1 at 100 with a stop at 97: bar 3 opens at 104 and falls to 95, so the stop
    # fills at 97; a stop at 105 (above the open) would fill at the open.
    bt = backtest()
    bt.signal_list([S.Size(1, stop_loss=97.0), None, None, None])
    assert closed(bt) == [(1.0, 1, 100.0, 3, 97.0, "stop loss")]


@pytest.mark.parametrize("driver", ["python", "signal_list"])
def test_levels_are_judged_on_the_tick_grid(driver):
    # Tick 1, a stop at 98.25: bar 2's low of 98.6 misses it; bar 3's 98.4 misses it too, but
    # is 98 on the grid, which reaches it. Between signals a run only watches the levels: it
    # judges them on the grid as the bar cycle does.
    rows = [(100, 101, 99, 100), (100, 101, 99.5, 100), (100, 101, 98.6, 100), (100, 101, 98.4, 100), (100, 101, 99, 100)]
    sym = tc.Sym()
    sym.min_tick = 1.0
    bt = tc.Backtest(tc.Ctx(store(rows), sym), 10_000.0)
    signals = [S.Size(1, stop_loss=98.25), None, None, None, None]
    if driver == "signal_list":
        bt.signal_list(signals)
    else:
        for b in bt:
            if signals[b]:
                bt.signal(signals[b])
            bt.on_bar_close()
    assert [(t.exit.fill_bar_index, t.exit.id) for t in bt.closed_trades] == [(3, "stop loss")]


def test_one_signal_object_on_many_bars_acts_as_copies_of_it():
    # A run keeps one copy of a spec that items share; each order still keeps its own state (a
    # stop-limit's trigger), so the shared object and fresh copies give the same ledger.
    def make(kind):
        return S.StopLimit(1, 101.5, 101.0, expiry=1) if kind == "a" else S.Size(-1, stop_loss=110.0)
    kinds = ["a", None, "a", "b", "a", None]
    shared = {"a": make("a"), "b": make("b")}
    runs = []
    for items in ([shared[k] if k else None for k in kinds], [make(k) if k else None for k in kinds]):
        bt = backtest()
        bt.signal_list(items)
        runs.append((closed(bt), [(t.size, t.entry.price) for t in bt.open_trades], bt.equity_list))
    assert runs[0] == runs[1]
    assert runs[0][0] or runs[0][1]  # something filled


def test_trailing_stop_follows_the_high():
    # Entry at bar 1's open of 100, trail 3: the whole bar follows the fill, so its high of 102
    # lifts the stop to 99; bar 2's 105 to 102; bar 3 (low 95) takes it out at 102.
    bt = backtest()
    bt.signal_list([S.Size(1, trail=3.0), None, None, None])
    assert closed(bt) == [(1.0, 1, 100.0, 3, 102.0, "trailing stop")]


@pytest.mark.parametrize("bar_path, exit_price, exit_id", [(False, 96.0, "stop loss"), (True, 105.0, "take profit")])
def test_stop_and_target_on_one_bar(bar_path, exit_price, exit_id):
    # Bar 3 reaches both 96 (stop) and 105 (target); it falls (close 96 < open 104), so its path
    # goes to the high first.
    bt = backtest(bar_path=bar_path)
    bt.signal_list([None, None, S.Size(1, stop_loss=96.0, take_profit=105.0), None])
    assert closed(bt) == [(1.0, 3, 104.0, 3, exit_price, exit_id)]


def test_slippage_moves_fills_against_the_trader_but_never_past_a_limit():
    bt = backtest(slippage=0.005)
    bt.signal_list([S.Size(1), None, S.Limit(-1, 103.0), None])
    entry, exit_ = bt.closed_trades[0].entry, bt.closed_trades[0].exit
    assert entry.price == pytest.approx(100.5)  # 100 * 1.005
    assert exit_.price == pytest.approx(104.0 * 0.995)  # sold at bar 3's open 104, slipped, above 103
    bt = backtest(slippage=0.05)
    bt.signal_list([S.Size(1), None, S.Limit(-1, 103.0), None])
    assert bt.closed_trades[0].exit.price == 103.0  # 104 * 0.95 would be below the limit


def test_cash_and_risk_sizing():
    bt = backtest()
    bt.signal_list([S.Cash(2_500.0), None])
    assert bt.open_trades[0].size == 25.0  # 2,500 at bar 0's close 100
    bt = backtest()
    bt.signal_list([S.Risk(0.01, 4.0), None, None, None])
    # 1 % of 10,000 over a 4.0 stop: 25 contracts, protected 4.0 under the 100 fill.
    assert closed(bt) == [(25.0, 1, 100.0, 3, 96.0, "stop loss")]


def test_margin_rejects_what_equity_cannot_carry():
    bt = backtest(capital=1_000.0, margin=1.0)
    bt.signal_list([S.Size(20), S.Size(5), None])
    assert bt.rejected_orders == [{"id": 0, "bar_index": 1, "reason": "insufficient margin"}]
    assert [t.size for t in bt.open_trades] == [5.0]  # 5 x 101 fits into 1,000
    s = tarvo.stats(bt)
    assert (s["rejected_orders"], s["margin_calls"]) == (1, 0)


def test_margin_call_closes_everything():
    # 2x leverage on 1,000: 20 at 100; bar 3's close of 96 leaves 920 against 0.5 x 20 x 96 = 960.
    bt = backtest(capital=1_000.0, margin=0.5, maintenance_margin=0.5)
    bt.signal_list([S.Size(20), None, None, None, None])
    assert closed(bt) == [(20.0, 1, 100.0, 3, 96.0, "margin call")]
    assert bt.margin_calls == 1 and bt.open_trades == []


def test_long_after_a_bracket_exit_re_enters():
    bt = backtest()
    bt.signal_list([S.Long(stop_loss_pct=0.03), None, None, S.Long(), None])
    assert [t.exit.id if t.exit else None for t in bt.trades] == [None, "stop loss"]


# --- results, report, export, pickling ----------------------------------------------------------

def test_results_show_fees_only_for_runs_with_costs():
    plain, costly = backtest(), backtest(commission=0.001, commission_fixed=1.0)
    for bt in (plain, costly):
        bt.signal_list([S.Size(10), None, S.Close_all(), None])
    assert "fees_paid" not in tarvo.stats(plain) and "fees" not in tarvo.trades_frame(plain)
    s, t = tarvo.stats(costly), tarvo.trades_frame(costly)
    # Entry: 1 + 0.001 x 10 x 100; exit at bar 3's open 104: 1 + 1.04.
    assert s["fees_paid"] == pytest.approx(4.04) and t["fees"].tolist() == pytest.approx([4.04])
    assert s["net_profit"] == pytest.approx(40.0 - 4.04) == t["pnl"].sum()
    assert list(s.index).index("fees_paid") == list(s.index).index("net_profit") + 1


def test_report_and_script_name_the_costs(capfd):
    bt = backtest(commission=0.001, slippage_ticks=2)
    bt.display()
    assert "Fees Paid" in capfd.readouterr().out
    assert "commission_type = strategy.commission.percent, commission_value = 0.1, slippage = 2" in bt.to_pine()
    backtest().display()
    assert "Fees Paid" not in capfd.readouterr().out
    mixed = backtest(commission=0.001, commission_min=1.0).to_pine()
    assert "commission_type" not in mixed and "// Costs of the backtest that the strategy settings cannot express" in mixed


@pytest.mark.parametrize("signal", [
    S.StopLimit(3, 10.0, 11.0, expiry=2, take_profit=20.0), S.Risk(0.02, 1.5, take_profit_pct=0.1),
    S.Limit(None, 5.0), S.Cancel(7), S.Long(trail_pct=0.05), S.Cash(-100.0),
])
def test_signals_pickle_with_their_orders(signal):
    a, b = backtest(), backtest()
    a.signal_list([signal, S.Size(1), None, None, None])
    b.signal_list([pickle.loads(pickle.dumps(signal)), S.Size(1), None, None, None])
    assert [t.to_dict() for t in a.trades] == [t.to_dict() for t in b.trades]
    assert a.pending_orders == b.pending_orders


def test_damaged_signal_bytes_are_refused():
    blob = bytearray(pickle.dumps(S.Limit(1, 100.0)))
    at = blob.find(struct.pack("<d", 100.0))  # the limit, the only 100.0 in the form
    assert at > 0
    blob[at:at + 8] = struct.pack("<d", math.nan)
    with pytest.raises(ValueError, match="limit must be a finite price"):
        pickle.loads(bytes(blob))


def test_trades_pickle_with_their_fees():
    bt = backtest(commission=0.01)
    bt.signal_list([S.Size(1), None, S.Close_all(), None])
    trade = bt.closed_trades[0]
    again = pickle.loads(pickle.dumps(trade))
    assert again.fees == trade.fees == pytest.approx(1.0 + 1.04) and again.pnl == trade.pnl


def test_nothing_new_set_gives_the_same_ledger_with_defaults_spelled_out():
    signals = [S.Long(), None, S.Close_all(), S.Short(), None, S.Close_all()]
    plain = backtest()
    spelled = backtest(commission=0.0, slippage=0.0, margin=None, bar_path=False)
    plain.signal_list(signals)
    spelled.signal_list(signals)
    assert [t.to_dict() for t in plain.trades] == [t.to_dict() for t in spelled.trades]
    assert plain.equity_list == spelled.equity_list
    assert all(t.fees == 0.0 for t in plain.trades) and math.isclose(plain.fees_paid, 0.0)


def test_a_trailing_stop_waits_for_the_bar_after_a_fill_at_the_close():
    # Short at bar 2's close of 100 with a trail of 0.25 (stop 100.25). Bar 2's low of 99.75 came
    # before the fill, so it moves nothing; bar 3 (high 100) stays below the stop. Both driving
    # forms agree.
    rows = [(100, 100, 100, 100), (100, 100, 100, 100), (100, 100, 99.75, 100), (100, 100, 100, 100)]
    signals = [None, None, S.Short(trail=0.25), None]
    bulk = backtest(rows, capital=300.0, process_orders_on_close=True)
    bulk.signal_list(signals)
    loop = backtest(rows, capital=300.0, process_orders_on_close=True)
    for i in loop:
        if signals[i] is not None:
            loop.signal(signals[i])
        loop.on_bar_close()
    for bt in (bulk, loop):
        assert bt.closed_trades == [] and [t.size for t in bt.open_trades] == [-3.0]


def test_a_stop_and_target_both_crossed_at_the_open_take_the_stop():
    # A short from bar 1's open of 99.75 (one tick of slippage: 99.5) with a target of 99.75 and a
    # trailing stop 0.25 above the fill: the flat bar sits on both levels, and the stop fills at
    # 99.75 plus a tick.
    rows = [(100, 100, 100, 100), (99.75, 99.75, 99.75, 99.75), (99.75, 99.75, 99.75, 99.75)]
    sym = tc.Sym()
    sym.min_tick = 0.25
    bt = tc.Backtest(tc.Ctx(store(rows), sym), 300.0, slippage_ticks=1.0)
    bt.signal_list([S.Size(-6, take_profit=99.75, trail=0.25), None, None])
    assert closed(bt) == [(-6.0, 1, 99.5, 1, 100.0, "trailing stop")]


def test_the_same_target_re_enters_after_a_margin_call():
    # Twice the equity long at 100 (20 contracts, 2x leverage); bar 3's close of 96 leaves 920
    # against a maintenance of 960, so everything closes there. The same Equity_pct(2.0) given on
    # that bar is a new target: 2 x 920 / 96 contracts at bar 4's open (which bar 4's close of 91
    # calls in again).
    bt = backtest(capital=1_000.0, margin=0.5, maintenance_margin=0.5)
    bt.signal_list([S.Equity_pct(2.0), None, None, S.Equity_pct(2.0), None])
    first, again = closed(bt)
    assert first == (20.0, 1, 100.0, 3, 96.0, "margin call")
    assert again[:3] == (pytest.approx(2 * 920 / 96), 4, 96.0) and again[5] == "margin call"
    assert bt.margin_calls == 2
