import inspect
import math

import pytest

import tarvo_core as tc

NAN = math.nan
INF = math.inf


def same(got, want):
    """Bit-level float equality that treats NaN as equal to NaN and tells -0.0 from 0.0."""
    if math.isnan(want):
        return math.isnan(got)
    return got == want and math.copysign(1.0, got) == math.copysign(1.0, want)


def ieee_div(a, b):
    """a / b with IEEE results for a zero divisor (Python raises instead)."""
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


def expectancy_ref(pnl):
    """Plain-Python reading of the expectancy rule, for lists the hand examples do not cover."""
    wins = sorted((v for v in pnl if v > 0), reverse=True)[:-1]
    losses = [v for v in pnl if not v > 0]
    w, l = len(wins), len(losses)
    t = w + l
    win_share, loss_share = (0.0, 1.0) if t == 0 else (w / t, l / t)
    avg_win = sum(wins, 0.0) / w if w else NAN
    avg_loss = sum(losses, 0.0) / l if l else NAN
    return ieee_div(avg_win * win_share + loss_share * avg_loss, abs(avg_loss))


CASES = [
    # expectancy: the smallest win is always left out
    ("expectancy", ([10.0, 5.0, -5.0],), 0.5),
    ("expectancy", ([10.0, -5.0],), NAN),  # only win dropped: NaN avg win x 0 share is NaN
    ("expectancy", ([],), NAN),
    ("expectancy", ([1.0, 2.0, 3.0],), NAN),  # no loss: avg loss is 0 / 0
    ("expectancy", ([5.0],), NAN),
    ("expectancy", ([6.0, 4.0, 2.0, -3.0, -1.0],), (5.0 * 0.5 + 0.5 * -2.0) / 2.0),
    ("expectancy", ((4.0, 2.0, 6.0, -2.0),), (5.0 * (2 / 3) + (1 / 3) * -2.0) / 2.0),  # any sequence
    ("expectancy", ([0.0, 6.0, 2.0],), INF),  # a zero result is a loss; its average 0 divides
    ("expectancy", ([4.0, 2.0, NAN],), NAN),  # NaN counts as a loss
    ("expectancy", ([-1.0, -3.0],), NAN),  # no kept win: NaN avg win, even at a 0 share
    ("expectancy_score", (0.5, 10.0), 5.0),
    ("expectancy_score", (INF, 0.0), NAN),
    ("pnl", (-2.0, 10.0, 12.0), -4.0),
    ("pnl", (3, 12, 10), -6.0),  # ints are taken as floats
    ("pnl", (INF, 10.0, 10.0), NAN),
    ("profit_factor", (10.0, 5.0), 2.0),
    ("profit_factor", (5.0, 0.0), NAN),
    ("profit_factor", (0.0, 0.0), NAN),
    ("profit_factor", (5.0, -0.0), NAN),
    ("profit_factor", (INF, 5.0), INF),
    ("profit_factor", (5.0, INF), 0.0),
    ("profit_factor", (NAN, 5.0), NAN),
    ("long_net_profit_ratio", (100.0, -50.0), 2.0),
    ("long_net_profit_ratio", (100.0, 50.0), -2.0),
    ("long_net_profit_ratio", (100.0, 0.0), NAN),
    ("win_rate", (3, 4), 0.75),
    ("win_rate", (0, 0), NAN),
    ("win_rate", (5, 0), NAN),
    ("win_rate", (2**64 - 1, 2**64 - 1), 1.0),
    ("avg_trade", (10.0, 4), 2.5),
    ("avg_trade", (10.0, 0), NAN),
    ("avg_trade", (0.0, 0), NAN),
    ("avg_winning_trade", (10.0, 2), 5.0),
    ("avg_winning_trade", (10.0, 0), NAN),
    ("avg_losing_trade", (5.0, 2), 2.5),
    ("avg_losing_trade", (5.0, 0), NAN),
    ("avg_win_loss_ratio", (10.0, 2.5), 4.0),
    ("avg_win_loss_ratio", (10.0, 0.0), NAN),
    ("avg_win_loss_ratio", (10.0, -0.0), NAN),
    ("avg_win_loss_ratio", (NAN, 2.0), NAN),
    ("sharpe_ratio", (0.1, 0.2, 0.02), (0.1 - 0.02) / 0.2),
    ("sharpe_ratio", (0.1, 0.0, 0.0), NAN),
    ("sharpe_ratio", (0.1, 0.0, 0.1), NAN),
    ("sharpe_ratio", (0.1, NAN, 0.0), NAN),
    ("sharpe_ratio", (INF, INF, 0.0), NAN),
    ("sharpe_ratio", (-0.1, 0.2, 0.0), -0.5),
    ("sortino_ratio", (0.05, 0.1, 0.0), 0.5),
    ("sortino_ratio", (0.05, 0.1, 0.01), (0.05 - 0.01) / 0.1),
    ("sortino_ratio", (0.05, 0.0, 0.0), NAN),
    ("sortino_ratio", (0.05, -0.0, 0.0), NAN),
    ("omega_ratio", (3.0, 2.0, 1.0), 1.0),
    ("omega_ratio", (1.0, 4.0, 1.0), 0.0),
    ("omega_ratio", (3.0, 0.0, 1.0), NAN),
    ("net_profit_pct", (50.0, 1000.0), 0.05),
    ("net_profit_pct", (50.0, 0.0), INF),
    ("net_profit_pct", (-50.0, 0.0), -INF),
    ("net_profit_pct", (0.0, 0.0), NAN),
    ("gross_profit_pct", (250.0, 1000.0), 0.25),
    ("gross_loss_pct", (100.0, 1000.0), 0.1),
    ("gross_loss_pct", (0.0, 0.0), NAN),
    ("long_net_profit_pct", (-50.0, 1000.0), -0.05),
    ("short_net_profit_pct", (30.0, 0.0), INF),
    ("short_net_profit_pct", (30.0, 200.0), 0.15),
    ("accuracy", (3.0, 1.0, 1.0, 5.0), 0.8),
    ("accuracy", (1.0, 2.0, 3.0, 4.0), 0.5),
    ("accuracy", (0.0, 0.0, 0.0, 0.0), NAN),
    ("precision", (3.0, 1.0), 0.75),
    ("precision", (0.0, 0.0), NAN),
    ("recall", (3.0, 1.0), 0.75),
    ("recall", (0.0, 0.0), NAN),
    ("f1", (0.5, 0.5), 0.5),
    ("f1", (0.75, 0.6), 2 * 0.75 * 0.6 / (0.75 + 0.6)),
    ("f1", (1.0, 0.0), 0.0),
    ("f1", (0.0, 0.0), NAN),
    ("f1", (0.5, -0.5), NAN),
]


@pytest.mark.parametrize("name, args, expected", CASES)
def test_values(name, args, expected):
    got = getattr(tc, name)(*args)
    assert type(got) is float
    assert same(got, expected), (got, expected)


@pytest.mark.parametrize(
    "pnl",
    [
        [3.0, 1.0, 2.0, -1.0, 0.0, -4.0],
        [0.1, 0.2, 0.3, -0.7, -0.1],
        [7.5, -2.25, 1.5, 1.5, -0.5, 3.0],  # equal smallest wins: only one is left out
        [-0.0, 2.0, 9.0],
    ],
)
def test_expectancy_matches_plain_reading(pnl):
    assert same(tc.expectancy(pnl), expectancy_ref(pnl))


SIGNATURES = {
    "expectancy": "(pnl)",
    "expectancy_score": "(expectancy, opportunity_bars)",
    "pnl": "(qty, entry_price, current_price)",
    "profit_factor": "(gross_profit, gross_loss)",
    "long_net_profit_ratio": "(long_net_profit, short_net_profit)",
    "win_rate": "(profitable_trades, total_trades)",
    "avg_trade": "(net_profit, closed_trades)",
    "avg_winning_trade": "(gross_profit, winning_trades)",
    "avg_losing_trade": "(gross_loss, losing_trades)",
    "avg_win_loss_ratio": "(avg_winning_trade, avg_losing_trade)",
    "sharpe_ratio": "(mean_returns, std_returns, risk_free_rate)",
    "sortino_ratio": "(mean_returns, negative_returns_stdev, risk_free_rate)",
    "omega_ratio": "(positive_returns_sum, negative_returns_sum, risk_free_rate)",
    "net_profit_pct": "(net_profit, initial_capital)",
    "gross_profit_pct": "(gross_profit, initial_capital)",
    "gross_loss_pct": "(gross_loss, initial_capital)",
    "long_net_profit_pct": "(long_net_profit, initial_capital)",
    "short_net_profit_pct": "(short_net_profit, initial_capital)",
    "accuracy": "(tp_count, fp_count, fn_count, tn_count)",
    "precision": "(tp_count, fp_count)",
    "recall": "(tp_count, fn_count)",
    "f1": "(precision, recall)",
}


def test_registered_in_order():
    names = [n for n in tc.__all__ if n in SIGNATURES]
    assert names == list(SIGNATURES)
    first = tc.__all__.index("_get_core_version")
    assert tc.__all__[first + 1 : first + 1 + len(SIGNATURES)] == list(SIGNATURES)


@pytest.mark.parametrize("name, sig", SIGNATURES.items())
def test_signature_and_keywords(name, sig):
    fn = getattr(tc, name)
    assert str(inspect.signature(fn)) == sig
    params = list(inspect.signature(fn).parameters)
    args = [[4.0, -1.0, 2.0]] if name == "expectancy" else [3, 2, 1, 5][: len(params)]
    positional = fn(*args)
    by_keyword = fn(**dict(reversed(list(zip(params, args)))))
    assert same(by_keyword, positional)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: tc.win_rate(-1, 3), OverflowError, "argument 'profitable_trades'"),
        (lambda: tc.win_rate(1, -3), OverflowError, "argument 'total_trades'"),
        (lambda: tc.win_rate(1, 2**64), OverflowError, "argument 'total_trades'"),
        (lambda: tc.avg_trade(1.0, -1), OverflowError, "argument 'closed_trades'"),
        (lambda: tc.avg_winning_trade(gross_profit=1.0, winning_trades=-2), OverflowError, "argument 'winning_trades'"),
        (lambda: tc.avg_losing_trade(1.0, -1), OverflowError, "argument 'losing_trades'"),
        (lambda: tc.avg_trade(1.0, 2.0), TypeError, "argument 'closed_trades'"),
        (lambda: tc.expectancy("10,-5"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: tc.expectancy(5.0), TypeError, "argument 'pnl'"),
        (lambda: tc.expectancy([1.0, "x"]), TypeError, "argument 'pnl'"),
        (lambda: tc.profit_factor("1", 2.0), TypeError, "argument 'gross_profit'"),
        (lambda: tc.f1(0.5), TypeError, "recall"),
        (lambda: tc.pnl(1.0, 2.0, 3.0, 4.0), TypeError, "positional"),
        (lambda: tc.precision(1.0, fp=2.0), TypeError, "fp"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()
