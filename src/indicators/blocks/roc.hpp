#pragma once
// The rate of change: the percent change of x over `length` steps. na while the history is
// shorter than length + 1; a zero base gives an infinity, or na for 0 / 0.
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

// x must already hold this step's value.
inline double roc_of(const rt::Series<double>& x, int64_t length) {
  const double base = x[length];
  const double e = 100.0 * (x[0] - base);
  return e / base;
}

}  // namespace tarvo::ind
