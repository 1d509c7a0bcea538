#pragma once
// The weighted window: weights L, L - 1, ..., 1 from the current value back, each scaled by L
// (the factor cancels in exact arithmetic but takes part in the rounding). na while the window
// reaches past the history or holds a na.
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

inline double wma_window(const rt::Series<double>& x, int64_t length) {
  // A window longer than the history holds a missing value, hence na; this also bounds the loop.
  if (length > static_cast<int64_t>(x.size())) return rt::kNa;
  if (length < 1) return rt::kNa;  // no weights: 0 / 0
  const double* newest = x.newest();
  double norm = 0.0;
  double acc = 0.0;
  for (int64_t j = 0; j < length; ++j) {
    const double w = static_cast<double>((length - j) * length);
    norm = norm + w;
    acc = acc + w * newest[-j];
  }
  return acc / norm;
}

}  // namespace tarvo::ind
