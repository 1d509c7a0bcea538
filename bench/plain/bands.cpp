// Bollinger band width and %B, which TA-Lib does not compute: the sma of the source (na counts as
// 0, na until `length` non-na values) and `mult` population deviations around it.
#include <cmath>

#include "plain.hpp"

namespace {

using plain::kNa;
using plain::na;
using plain::nz;

struct Bands {
  double basis, upper, lower;
};

// Steps the bands over x, calling result(i, bands) for each value.
template <class Result>
void bollinger(const plain::In& in, Result&& result) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  const double mult = in.params[1];
  long count = 0;
  double sum = 0.0;
  for (size_t i = 0; i < in.n; ++i) {
    if (!na(x[i])) ++count;
    sum = sum + nz(x[i]);
    sum = sum - (static_cast<size_t>(len) <= i ? nz(x[i - len]) : 0.0);
    const double basis = count < len ? kNa : sum / static_cast<double>(len);
    double deviation = kNa;
    if (!na(basis) && static_cast<size_t>(len) <= i + 1) {
      const double neg_m = -basis;
      double acc = 0.0;
      for (long j = 0; j < len; ++j) {
        const double d = x[i - j] + neg_m;
        const double term = std::fabs(d) <= 1e-10 ? 0.0 : d;  // a flat window gives exactly 0
        acc = acc + term * term;
      }
      deviation = mult * std::sqrt(acc / static_cast<double>(len));
    }
    result(i, Bands{basis, basis + deviation, basis - deviation});
  }
}

}  // namespace

PLAIN_LOOP(bollinger_bands_pct_b) {
  const double* x = in.sources[0];
  bollinger(in, [&](size_t i, const Bands& b) { out[0][i] = (x[i] - b.lower) / (b.upper - b.lower); });
}

PLAIN_LOOP(bollinger_bands_width) {
  bollinger(in, [&](size_t i, const Bands& b) { out[0][i] = 100.0 * ((b.upper - b.lower) / b.basis); });
}
