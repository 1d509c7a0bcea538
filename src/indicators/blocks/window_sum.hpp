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

// x0 enters the window and leaving (the value `length` steps ago) drops out.
inline void window_sum_move(WindowSumState& s, double x0, double leaving) {
  if (!rt::is_na(x0)) s.count = s.count + 1;
  s.sum = s.sum + rt::nz(x0);
  s.sum = s.sum - rt::nz(leaving);
}

// One step on plain values: the sum once `length` non-na values have been seen, else na.
inline double window_sum_next(WindowSumState& s, double x0, double leaving, int64_t length) {
  window_sum_move(s, x0, leaving);
  return s.count < length ? rt::kNa : s.sum;
}

// Sum of the last `length` values of x; x must already hold this step's value.
inline double window_sum_step(WindowSumState& s, const rt::Series<double>& x, int64_t length) {
  return window_sum_next(s, x[0], x[length], length);
}

}  // namespace tarvo::ind
