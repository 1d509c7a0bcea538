#pragma once
// The symmetric weighting of the last four values, weights 1, 2, 2, 1 over 6, summed in a fixed
// bracketed order; na until four values exist or when any of them is na.
#include <cstddef>

#include "runtime/series.hpp"

namespace tarvo::ind {

// x must already hold this step's value.
inline double swma_value(const rt::Series<double>& x) {
  const double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  return x0 / 6.0 + ((x1 + x1) / 6.0 + (x3 / 6.0 + (x2 + x2) / 6.0));
}

// The same at value t of the history h (stored oldest first).
inline double swma_at(const double* h, size_t t) {
  const double x0 = h[t], x1 = rt::ago(h, t, 1), x2 = rt::ago(h, t, 2), x3 = rt::ago(h, t, 3);
  return x0 / 6.0 + ((x1 + x1) / 6.0 + (x3 / 6.0 + (x2 + x2) / 6.0));
}

}  // namespace tarvo::ind
