#pragma once
// The window sum: a running total of the last `length` values in which na counts as 0, with a
// warm-up that counts the non-na values of the whole history (not only those inside the window).
// Once the total is na it stays na. The sma rule is this sum divided by the length.
#include <cstddef>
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

// Two window sums of the same length stepped together over the newest n values of their
// histories (already appended; the first of them at a[base_a] and b[base_b]), with
// canonical(combine(sum a, sum b)) of each step in out. Both sums run in one loop so that their
// add chains overlap; once both windows lie inside their histories and both counts have reached
// the length (counts only grow), a step is the two moves and the combination.
template <class Combine>
void window_sum_pair_steps(WindowSumState& sa, const double* a, size_t base_a, WindowSumState& sb, const double* b,
                           size_t base_b, size_t n, int64_t length, Combine&& combine, double* out) {
  WindowSumState at_a = sa, at_b = sb;  // local copies stay in registers: the stores to out could alias them
  const uint64_t full = static_cast<uint64_t>(length);
  size_t i = 0;
  for (; i < n && (base_a + i < full || base_b + i < full || at_a.count < length || at_b.count < length); ++i) {
    const double x = window_sum_next(at_a, a[base_a + i], rt::ago(a, base_a + i, length), length);
    const double y = window_sum_next(at_b, b[base_b + i], rt::ago(b, base_b + i, length), length);
    out[i] = rt::canonical(combine(x, y));
  }
  const size_t back = static_cast<size_t>(length);
  for (; i < n; ++i) {
    window_sum_move(at_a, a[base_a + i], a[base_a + i - back]);
    window_sum_move(at_b, b[base_b + i], b[base_b + i - back]);
    out[i] = rt::canonical(combine(at_a.sum, at_b.sum));
  }
  sa = at_a, sb = at_b;
}

}  // namespace tarvo::ind
