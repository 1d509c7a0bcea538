#pragma once
// The weighted window: weights L, L - 1, ..., 1 from the current value back, each scaled by L
// (the factor cancels in exact arithmetic but takes part in the rounding). na while the window
// reaches past the history or holds a na.
#include <cstddef>
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

inline double wma_weight(int64_t length, int64_t j) { return static_cast<double>((length - j) * length); }

// The window ending at value t of the history h (stored oldest first).
inline double wma_at(const double* h, size_t t, int64_t length) {
  // A window longer than the history holds a missing value, hence na; this also bounds the loop.
  if (length < 1 || static_cast<uint64_t>(length) > t + 1) return rt::kNa;  // no weights: 0 / 0
  const double* newest = h + t;
  double norm = 0.0;
  double acc = 0.0;
  for (int64_t j = 0; j < length; ++j) {
    const double w = wma_weight(length, j);
    norm = norm + w;
    acc = acc + w * newest[-j];
  }
  return acc / norm;
}

inline double wma_window(const rt::Series<double>& x, int64_t length) {
  return x.empty() ? rt::kNa : wma_at(x.data(), x.size() - 1, length);
}

// The windows ending at values base .. base + n - 1 of h, canonical results in out (wma.cpp).
void wma_windows(const double* h, size_t base, size_t n, int64_t length, double* out);

}  // namespace tarvo::ind
