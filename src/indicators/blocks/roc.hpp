#pragma once
// The rate of change: the percent change of x over `length` steps. na while the history is
// shorter than length + 1; a zero base gives an infinity, or na for 0 / 0.
#include <cstddef>
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

// The rate of change at value t of the history h (stored oldest first).
inline double roc_at(const double* h, size_t t, int64_t length) {
  const double base = rt::ago(h, t, length);
  const double e = 100.0 * (h[t] - base);
  return e / base;
}

// x must already hold this step's value.
inline double roc_of(const rt::Series<double>& x, int64_t length) { return roc_at(x.data(), x.size() - 1, length); }

}  // namespace tarvo::ind
