#pragma once
// The ema core shared by ema (alpha 2 / (L + 1)), rma (alpha 1 / L) and the smoothed
// indicators. It seeds from the window average, then recurses; a na input breaks the
// recursion and the next step seeds again from the window sum kept since the last seed.
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

struct EmaState {
  int64_t steps = 0;
  int64_t count = 0;       // non-na inputs seen in seed steps
  double sum = 0.0;        // window sum, kept in seed steps only
  double value = rt::kNa;  // the last average
};

inline double ema_alpha(int64_t length) { return 2.0 / (static_cast<double>(length) + 1.0); }
inline double rma_alpha(int64_t length) { return 1.0 / static_cast<double>(length); }

// x must already hold this step's value.
inline double ema_step(EmaState& s, const rt::Series<double>& x, int64_t length, double alpha) {
  s.steps = s.steps + 1;
  const double x0 = x[0];
  if (s.steps < length || rt::is_na(s.value)) {
    if (!rt::is_na(x0)) s.count = s.count + 1;
    s.sum = s.sum + rt::nz(x0) - rt::nz(x[length]);
    s.value = s.count < length ? rt::kNa : s.sum / static_cast<double>(length);
  } else {
    // The two products first, then their sum; a na input makes the value na.
    const double kept = s.value * (1.0 - alpha);
    const double added = alpha * x0;
    s.value = kept + added;
  }
  return s.value;
}

}  // namespace tarvo::ind
