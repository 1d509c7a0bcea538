#pragma once
// The window sum: a running total of the last `length` values in which na counts as 0, with a
// warm-up that counts the non-na values of the whole history (not only those inside the window).
// Once the total is na it stays na. The sma rule is this sum divided by the length.
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

struct WindowSumState {
  int64_t count = 0;  // non-na inputs seen in all steps
  double sum = 0.0;   // running window sum; na for good once na
};

// Sum of the last `length` values of x; x must already hold this step's value.
inline double window_sum_step(WindowSumState& s, const rt::Series<double>& x, int64_t length) {
  const double x0 = x[0];
  if (!rt::is_na(x0)) s.count = s.count + 1;
  s.sum = s.sum + rt::nz(x0);
  s.sum = s.sum - rt::nz(x[length]);
  return s.count < length ? rt::kNa : s.sum;
}

}  // namespace tarvo::ind
