#pragma once
// The standard deviation of the window around its sma: population (divisor L) when biased,
// sample (L - 1) otherwise. Each use owns the sma state of its mean. A missing or na value in
// the window, or a na mean, makes the result na.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "indicators/blocks/sma.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

struct StdevState {
  SmaState mean;
};

// Deviations of at most 1e-10 count as 0, so that a window of equal values gives exactly 0
// despite the rounding of its mean; every larger deviation enters unchanged.
inline double squared_deviation(double x, double neg_m) {
  const double d = x + neg_m;
  const double term = rt::pick_bits(std::fabs(d) <= 1e-10, 0.0, d);  // a na d stays na
  return term * term;
}

inline double stdev_of(double acc, int64_t length, bool biased) {
  const int64_t divisor = biased ? length : length - 1;
  return std::sqrt(acc / static_cast<double>(divisor));
}

// The step for value t of the history h (stored oldest first).
inline double stdev_at(StdevState& s, const double* h, size_t t, int64_t length, bool biased) {
  const double m = sma_next(s.mean, h[t], rt::ago(h, t, length), length);
  if (rt::is_na(m) || static_cast<uint64_t>(length) > t + 1) return rt::kNa;
  const double* newest = h + t;
  const double neg_m = -m;
  double acc = 0.0;
  for (int64_t j = 0; j < length; ++j) acc = acc + squared_deviation(newest[-j], neg_m);
  return stdev_of(acc, length, biased);
}

// The steps for values base .. base + n - 1 of h, canonical results in out (stdev.cpp).
void stdev_steps(StdevState& s, const double* h, size_t base, size_t n, int64_t length, bool biased, double* out);

// x must already hold this step's value.
inline double stdev_step(StdevState& s, const rt::Series<double>& x, int64_t length, bool biased) {
  return stdev_at(s, x.data(), x.size() - 1, length, biased);
}

}  // namespace tarvo::ind
