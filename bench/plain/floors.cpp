// Plain loops of indicators that TA-Lib also computes, where TA-Lib's arithmetic differs from the
// library's (running sums instead of each window's own sum, a fused multiply-add, no log): the
// floor of the library's exact arithmetic, which the table shows beside TA-Lib's time.
#include <algorithm>
#include <cmath>
#include <vector>

#include "plain.hpp"

namespace {

using plain::Ema;
using plain::kNa;
using plain::na;
using plain::nz;

// The population (biased) or sample deviation of the `len` values ending at x[i] around `mean`,
// each deviation of at most 1e-10 counted as 0; na while the window reaches before x[0].
double deviation(const double* x, size_t i, long len, double mean, bool biased) {
  if (na(mean) || static_cast<size_t>(len) > i + 1) return kNa;
  double acc = 0.0;
  for (long j = 0; j < len; ++j) {
    const double d = x[i - j] + -mean;
    const double term = std::fabs(d) <= 1e-10 ? 0.0 : d;
    acc = acc + term * term;
  }
  return std::sqrt(acc / static_cast<double>(biased ? len : len - 1));
}

// The sma rule: the window sum (na as 0) over len, na until len non-na values have been seen.
struct Sma {
  long len, count = 0;
  double sum = 0.0;
  double step(const double* x, size_t i) {
    if (!na(x[i])) ++count;
    sum = sum + nz(x[i]);
    sum = sum - (static_cast<size_t>(len) <= i ? nz(x[i - len]) : 0.0);
    return count < len ? kNa : sum / static_cast<double>(len);
  }
};

}  // namespace

PLAIN_LOOP(stdev) {
  const double* x = in.sources[0];
  Sma mean{in.length(0)};
  const bool biased = in.params[1] != 0.0;
  for (size_t i = 0; i < in.n; ++i) out[0][i] = deviation(x, i, mean.len, mean.step(x, i), biased);
}

PLAIN_LOOP(bollinger_bands) {
  const double* x = in.sources[0];
  Sma basis{in.length(0)};
  const double mult = in.params[1];
  for (size_t i = 0; i < in.n; ++i) {
    const double b = basis.step(x, i);
    const double d = mult * deviation(x, i, basis.len, b, true);
    out[0][i] = b + d, out[1][i] = b - d;
  }
}

PLAIN_LOOP(absolute_price_oscillator) {
  const double* x = in.sources[0];
  Ema fast(std::min(in.length(0), in.length(1))), slow(std::max(in.length(0), in.length(1)));
  for (size_t i = 0; i < in.n; ++i) {
    const double f = fast.next(x, i);
    out[0][i] = f - slow.next(x, i);
  }
}

// Chained emas of one length: ema k reads ema k - 1's values (their history for its seeds).
PLAIN_LOOP(dema) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  Ema a(len), b(len);
  std::vector<double> e1(in.n);
  for (size_t i = 0; i < in.n; ++i) {
    const double v1 = e1[i] = a.next(x, i);
    out[0][i] = (v1 + v1) - b.next(e1, i);
  }
}

PLAIN_LOOP(tema) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  Ema a(len), b(len), c(len);
  std::vector<double> e1(in.n), e2(in.n);
  for (size_t i = 0; i < in.n; ++i) {
    const double v1 = e1[i] = a.next(x, i);
    const double v2 = e2[i] = b.next(e1, i);
    out[0][i] = (3.0 * v1 - 3.0 * v2) + c.next(e2, i);
  }
}

// 10,000 times the one-step change of a triple ema of the source's log.
PLAIN_LOOP(trix) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  Ema a(len), b(len), c(len);
  std::vector<double> logs(in.n), e1(in.n), e2(in.n);
  double previous = kNa;
  for (size_t i = 0; i < in.n; ++i) logs[i] = std::log(x[i]);
  for (size_t i = 0; i < in.n; ++i) {
    e1[i] = a.next(logs, i);
    e2[i] = b.next(e1, i);
    const double t = c.next(e2, i);
    out[0][i] = 10000.0 * (t - previous);
    previous = t;
  }
}

// Wilder's average (rma) of the true range.
PLAIN_LOOP(atr) {
  const long len = in.length(0);
  Ema rma(len, 1.0 / static_cast<double>(len));
  std::vector<double> ranges(in.n);
  for (size_t i = 0; i < in.n; ++i) {
    ranges[i] = plain::true_range(in, i);
    out[0][i] = rma.next(ranges, i);
  }
}
