#pragma once
// The standard deviation of the window around its sma: population (divisor L) when biased,
// sample (L - 1) otherwise. Each use owns the sma state of its mean. A missing or na value in
// the window, or a na mean, makes the result na.
#include <cmath>
#include <cstdint>

#include "indicators/blocks/sma.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

struct StdevState {
  SmaState mean;
};

// Deviations of at most 1e-10 count as 0, so that a window of equal values gives exactly 0
// despite the rounding of its mean; every larger deviation enters unchanged.
// x must already hold this step's value.
inline double stdev_step(StdevState& s, const rt::Series<double>& x, int64_t length, bool biased) {
  const double m = sma_step(s.mean, x, length);
  if (rt::is_na(m) || length > static_cast<int64_t>(x.size())) return rt::kNa;
  const double* newest = x.newest();
  const double neg_m = -m;
  double acc = 0.0;
  for (int64_t j = 0; j < length; ++j) {
    const double d = newest[-j] + neg_m;
    const double term = std::fabs(d) <= 1e-10 ? 0.0 : d;  // a na d stays na
    acc = acc + term * term;
  }
  const int64_t divisor = biased ? length : length - 1;
  return std::sqrt(acc / static_cast<double>(divisor));
}

}  // namespace tarvo::ind
