// Window statistics that TA-Lib does not compute: the mean absolute deviation around the sma.
#include <cmath>

#include "plain.hpp"

// The sma of the library (na counts as 0, na until `length` non-na values), then the deviations
// summed from the newest value back; na while the window reaches before the first value or holds
// a na.
PLAIN_LOOP(dev) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  long count = 0;
  double sum = 0.0;
  for (size_t i = 0; i < in.n; ++i) {
    if (!plain::na(x[i])) ++count;
    sum = sum + plain::nz(x[i]);
    sum = sum - (static_cast<size_t>(len) <= i ? plain::nz(x[i - len]) : 0.0);
    const double mean = count < len ? plain::kNa : sum / static_cast<double>(len);
    if (plain::na(mean) || static_cast<size_t>(len) > i + 1) {
      out[0][i] = plain::kNa;
      continue;
    }
    double acc = 0.0;
    for (long j = 0; j < len; ++j) acc = acc + std::fabs(x[i - j] - mean);
    out[0][i] = acc / static_cast<double>(len);
  }
}
