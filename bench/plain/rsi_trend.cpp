// connors_rsi, relative_volatility_index, supertrend and vortex_indicator.
#include <algorithm>
#include <vector>

#include "plain.hpp"

namespace {

using plain::kNa;
using plain::na;
using plain::nz;
using plain::na_max;
using plain::Ema;
using plain::true_range;

// Wilder's rsi of a series, one value per call.
struct Rsi {
  Ema up, down;
  std::vector<double> ups, downs;
  // The changes are kept as whole series because Ema::next reads the value leaving its window,
  // `len` steps back; n only sizes the reserve.
  explicit Rsi(long len, size_t n) : up{len, 1.0 / len}, down{len, 1.0 / len} { ups.reserve(n), downs.reserve(n); }
  // x0 is the current value, x1 the one before. The index comes from the vector's size, so call
  // this exactly once per bar, in order. An na on either side makes both changes na, which the
  // seed does not count: a clean series with len 14 first yields at i = 14.
  double next(double x0, double x1) {
    ups.push_back(na_max(x0 - x1, 0.0));
    downs.push_back(na_max(x1 - x0, 0.0));
    const size_t i = ups.size() - 1;
    const double u = up.next(ups, i), d = down.next(downs, i);
    // With u = 3 and d = 1 this is 100 - 100 / 4 = 75. A zero d gives 100 through infinity, but 0
    // / 0 stays na.
    return 100.0 - 100.0 / (1.0 + u / d);
  }
};

}  // namespace

PLAIN_LOOP(connors_rsi) {
  const double* x = in.sources[0];
  const long roc_len = in.length(2);
  Rsi price(in.length(0), in.n), streaks(in.length(1), in.n);
  std::vector<double> roc(in.n);
  double streak = 0.0, prev_streak = kNa;
  for (size_t i = 0; i < in.n; ++i) {
    const double x0 = x[i], x1 = i ? x[i - 1] : kNa;
    const double r1 = price.next(x0, x1);
    const double p = nz(streak);
    // Signed run length: 10, 11, 12, 11 gives -1, 1, 2, -1. Comparisons with na are false, so the
    // first bar falls through to the last branch and starts at -1.
    streak = x0 == x1 ? 0.0 : x0 > x1 ? (p <= 0.0 ? 1.0 : p + 1.0) : (p >= 0.0 ? -1.0 : p - 1.0);
    const double r2 = streaks.next(streak, prev_streak);
    prev_streak = streak;
    roc[i] = 100.0 * (x0 - x1) / x1;
    double rank = kNa;
    // Percent rank of this change among the roc_len before it, itself excluded. An na among them
    // is never counted but stays in the divisor. Earlier changes 1, -2, 3, 0.5 against a current 1
    // give 3 / 4, or 75.
    if (static_cast<long>(i) >= roc_len && !na(roc[i])) {
      const size_t m = std::min<size_t>(roc_len, i);
      long at_or_below = 0;
      for (size_t k = i - m; k < i; ++k) at_or_below += roc[k] <= roc[i];
      rank = static_cast<double>(at_or_below) / static_cast<double>(roc_len) * 100.0;
    }
    out[0][i] = (r1 + r2 + rank) / 3.0;
  }
}

PLAIN_LOOP(relative_volatility_index) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  const size_t window = static_cast<size_t>(len);
  Ema up{len, 2.0 / (len + 1.0)}, down{len, 2.0 / (len + 1.0)};
  std::vector<double> ups(in.n), downs(in.n);
  long count = 0;
  double sum = 0.0;
  for (size_t i = 0; i < in.n; ++i) {
    // The population deviation around the sma; deviations within 1e-10 count as 0.
    if (!na(x[i])) ++count;
    sum = sum + nz(x[i]);
    sum = sum - nz(i >= window ? x[i - window] : kNa);
    const double m = count < len ? kNa : sum / static_cast<double>(len);
    double sd = kNa;
    if (!na(m) && i + 1 >= window) {
      double acc = 0.0;
      for (size_t j = 0; j < window; ++j) {
        // The mean takes an na as 0, but here it passes through, so sd is na until that value
        // leaves the window.
        const double d = x[i - j] - m;
        const double t = std::fabs(d) <= 1e-10 ? 0.0 : d;
        acc = acc + t * t;
      }
      sd = std::sqrt(acc / static_cast<double>(len));
    }
    const double x1 = i ? x[i - 1] : kNa;
    // An unchanged bar puts sd in downs only. If the change is na, both tests fail and both series
    // get sd.
    ups[i] = x[i] - x1 <= 0.0 ? 0.0 : sd;
    downs[i] = x[i] > x1 ? 0.0 : sd;
    const double u = up.next(ups, i), d = down.next(downs, i);
    out[0][i] = 100.0 * (u / (u + d));
  }
}

PLAIN_LOOP(supertrend) {
  const double* x = in.sources[0];
  const double factor = in.params[0];
  const bool has_period = !na(in.params[1]);
  // The cast of an na to long is undefined, hence the placeholder length; atr then stays na and
  // direction 1.
  const long period = has_period ? in.length(1) : 1;
  Ema rma{period, 1.0 / period};
  std::vector<double> ranges(in.n);
  double lower = kNa, upper = kNa, trend = kNa, prev_atr = kNa;
  for (size_t i = 0; i < in.n; ++i) {
    ranges[i] = true_range(in, i);
    const double atr = has_period ? rma.next(ranges, i) : kNa;
    const double pl = nz(lower), pu = nz(upper), pc = i ? in.close[i - 1] : kNa;
    const double lo = x[i] - factor * atr, up = x[i] + factor * atr;
    // The lower band only rises until the previous close falls below it: with pl = 95 and lo = 93
    // it stays 95 for pc = 97 and drops to 93 for pc = 94. The upper band mirrors this.
    lower = lo > pl || pc < pl ? lo : pl;
    upper = up < pu || pc > pu ? up : pu;
    double direction;
    if (na(prev_atr)) direction = 1.0;
    else if (trend == pu) direction = in.close[i] > upper ? -1.0 : 1.0;
    else direction = in.close[i] < lower ? 1.0 : -1.0;
    trend = direction == -1.0 ? lower : upper;
    prev_atr = atr;
    out[0][i] = trend;
    out[1][i] = direction;
  }
}

PLAIN_LOOP(vortex_indicator) {
  const long len = in.length(0);
  const size_t window = static_cast<size_t>(len);
  // The true range as the library takes it: an atr of length 1, whose seeding after a na
  // differs from the plain range.
  Ema atr{1, 1.0};
  std::vector<double> plus(in.n), minus(in.n), raw(in.n), ranges(in.n);
  long count_plus = 0, count_minus = 0, count_range = 0;
  double sum_plus = 0.0, sum_minus = 0.0, sum_range = 0.0;
  // A running window sum with na as 0, a value once `len` non-na inputs have been seen.
  const auto move = [&](const std::vector<double>& v, size_t i, long& count, double& sum) {
    if (!na(v[i])) ++count;
    sum = sum + nz(v[i]);
    sum = sum - nz(i >= window ? v[i - window] : kNa);
    return count < len ? kNa : sum;
  };
  for (size_t i = 0; i < in.n; ++i) {
    // The first bar has no predecessor and is na here, though its range counts, so clean input
    // first yields at i = len.
    plus[i] = std::fabs(in.high[i] - (i ? in.low[i - 1] : kNa));
    minus[i] = std::fabs(in.low[i] - (i ? in.high[i - 1] : kNa));
    raw[i] = true_range(in, i);
    ranges[i] = atr.next(raw, i);
    const double p = move(plus, i, count_plus, sum_plus);
    const double m = move(minus, i, count_minus, sum_minus);
    const double t = move(ranges, i, count_range, sum_range);
    out[0][i] = p / t;
    out[1][i] = m / t;
  }
}
