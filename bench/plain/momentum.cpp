// relative_vigor_index and bull_bear_power (TA-Lib computes neither).
#include <vector>

#include "plain.hpp"

namespace {

// The window sum rule: na counts as 0, na until `len` non-na values have been seen in all.
struct WindowSum {
  long count = 0;
  double sum = 0.0;
  double next(double x0, double leaving, long len) {
    if (!plain::na(x0)) ++count;
    sum = sum + plain::nz(x0);
    sum = sum - plain::nz(leaving);
    return count < len ? plain::kNa : sum;
  }
};

double swma(double x0, double x1, double x2, double x3) {
  return x0 / 6.0 + ((x1 + x1) / 6.0 + (x3 / 6.0 + (x2 + x2) / 6.0));
}

}  // namespace

// The swma of close - open over the swma of high - low, each summed over `length` bars; the
// swmas are na for the first three bars.
PLAIN_LOOP(relative_vigor_index) {
  const long len = in.length(0);
  const size_t n = in.n;
  std::vector<double> num(n), den(n);
  double b1 = plain::kNa, b2 = plain::kNa, b3 = plain::kNa, s1 = plain::kNa, s2 = plain::kNa, s3 = plain::kNa;
  WindowSum num_sum, den_sum;
  for (size_t i = 0; i < n; ++i) {
    const double b0 = in.close[i] - in.open[i], s0 = in.high[i] - in.low[i];
    num[i] = swma(b0, b1, b2, b3);
    den[i] = swma(s0, s1, s2, s3);
    b3 = b2, b2 = b1, b1 = b0, s3 = s2, s2 = s1, s1 = s0;
    const bool full = i >= static_cast<size_t>(len);
    const double sn = num_sum.next(num[i], full ? num[i - len] : plain::kNa, len);
    const double sd = den_sum.next(den[i], full ? den[i - len] : plain::kNa, len);
    out[0][i] = sn / sd;
  }
}

// (high - ema) + (low - ema) with the ema of the close: seeded from the window average once
// `length` values have been seen, then recursing; a na input breaks the recursion and the next
// bar seeds again from the window sum kept in seed steps.
PLAIN_LOOP(bull_bear_power) {
  const long len = in.length(0);
  const double alpha = 2.0 / (static_cast<double>(len) + 1.0);
  const double* close = in.close;
  long steps = 0, count = 0;
  double sum = 0.0, ema = plain::kNa;
  for (size_t i = 0; i < in.n; ++i) {
    const double x = close[i];
    ++steps;
    if (steps < len || plain::na(ema)) {
      if (!plain::na(x)) ++count;
      sum = sum + plain::nz(x) - plain::nz(i >= static_cast<size_t>(len) ? close[i - len] : plain::kNa);
      ema = count < len ? plain::kNa : sum / static_cast<double>(len);
    } else {
      ema = ema * (1.0 - alpha) + alpha * x;
    }
    out[0][i] = (in.high[i] - ema) + (in.low[i] - ema);
  }
}
