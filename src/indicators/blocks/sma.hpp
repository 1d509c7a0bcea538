#pragma once
// The sma rule: a running window sum in which na inputs count as 0, with a warm-up that counts
// the non-na inputs of the whole history. After warm-up a na inside the window lowers the
// average instead of making it na.
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

struct SmaState {
  int64_t count = 0;  // non-na inputs seen in all steps
  double sum = 0.0;   // running window sum; na for good once na
};

// Average of the last `length` values of x; x must already hold this step's value.
inline double sma_step(SmaState& s, const rt::Series<double>& x, int64_t length) {
  const double x0 = x[0];
  if (!rt::is_na(x0)) s.count = s.count + 1;
  s.sum = s.sum + rt::nz(x0);
  s.sum = s.sum - rt::nz(x[length]);
  return s.count < length ? rt::kNa : s.sum / static_cast<double>(length);
}

}  // namespace tarvo::ind
