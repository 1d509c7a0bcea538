"""Plain-Python evaluations of the shared indicator rules, written from their definitions, as
expected values for the tests."""
import math

NAN = float("nan")


def nz(x):
    return 0.0 if math.isnan(x) else x


def back(xs, i, k):
    """xs[i] read k steps back; na past the history."""
    return xs[i - k] if 0 <= k <= i else NAN


def div(a, b):
    if b == 0.0:
        return NAN if a == 0.0 or math.isnan(a) else math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def ref_sma(xs, n):
    return [s / n for s in ref_window_sum(xs, n)]


def ref_ema(xs, n, alpha):
    steps = count = 0
    total, value, out = 0.0, NAN, []
    for i, x in enumerate(xs):
        steps += 1
        if steps < n or math.isnan(value):
            count += not math.isnan(x)
            total = total + nz(x) - nz(back(xs, i, n))
            value = NAN if count < n else total / n
        else:
            value = value * (1 - alpha) + alpha * x
        out.append(value)
    return out


def na_max(a, b):
    return NAN if math.isnan(a) or math.isnan(b) else (a if a >= b else b)


def na_min(a, b):
    return NAN if math.isnan(a) or math.isnan(b) else (a if a <= b else b)


def ref_window_sum(xs, n):
    count, total, out = 0, 0.0, []
    for i, x in enumerate(xs):
        count += not math.isnan(x)
        total = total + nz(x)
        total = total - nz(back(xs, i, n))
        out.append(NAN if count < n else total)
    return out


def ref_stdev(xs, n, biased=True):
    out = []
    for i, m in enumerate(ref_sma(xs, n)):
        acc = 0.0
        for j in range(n):
            d = back(xs, i, j) + -m
            term = 0.0 if abs(d) <= 1e-10 else d
            acc = acc + term * term
        divisor = n if biased else n - 1
        out.append(math.sqrt(acc / divisor) if not math.isnan(acc) else NAN)
    return out


def ref_swma(xs):
    out = []
    for i in range(len(xs)):
        x0, x1, x2, x3 = (back(xs, i, k) for k in range(4))
        out.append(x0 / 6 + ((x1 + x1) / 6 + (x3 / 6 + (x2 + x2) / 6)))
    return out
