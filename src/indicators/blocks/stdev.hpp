#pragma once
// The standard deviation of the window around its sma: population (divisor L) when biased,
// sample (L - 1) otherwise. Each use owns the sma state of its mean. A missing or na value in
// the window, or a na mean, makes the result na.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The steps for values base .. base + n - 1 of h, canonical results in out. Each step's sum is
// one chain of dependent additions as long as the window; four steps at a time run four chains
// side by side (each summed in its own order, as one step alone sums it), four times the
// additions per cycle once the windows lie inside the history.
inline void stdev_steps(StdevState& s, const double* h, size_t base, size_t n, int64_t length, bool biased,
                        double* out) {
  constexpr size_t kWays = 4;
  size_t i = 0;
  for (; i + kWays <= n && base + i + 1 >= static_cast<uint64_t>(length); i += kWays) {
    double neg_m[kWays];
    bool na[kWays];
    for (size_t k = 0; k < kWays; ++k) {
      const size_t t = base + i + k;
      const double m = sma_next(s.mean, h[t], rt::ago(h, t, length), length);
      na[k] = rt::is_na(m);
      neg_m[k] = -m;
    }
    // Two steps to a vector of two lanes (each lane its own step's sum, in its own order).
    using V2 = double __attribute__((vector_size(16)));
    using M2 = int64_t __attribute__((vector_size(16)));
    const V2 ma = {neg_m[0], neg_m[1]}, mb = {neg_m[2], neg_m[3]};
    const V2 tiny = {1e-10, 1e-10};
    const M2 abs_bits = {INT64_MAX, INT64_MAX};
    const auto square = [&](V2 x, V2 neg) {
      const V2 d = x + neg;
      const V2 ad = (V2)((M2)d & abs_bits);
      const V2 term = (V2)((M2)d & ~(M2)(ad <= tiny));  // 0.0 where |d| <= 1e-10; a na d stays na
      return term * term;
    };
    V2 va = {0.0, 0.0}, vb = {0.0, 0.0};
    const double* x0 = h + base + i;
    for (int64_t j = 0; j < length; ++j) {
      V2 xa, xb;
      std::memcpy(&xa, x0 - j, sizeof xa);
      std::memcpy(&xb, x0 - j + 2, sizeof xb);
      va = va + square(xa, ma);
      vb = vb + square(xb, mb);
    }
    const double a0 = va[0], a1 = va[1], a2 = vb[0], a3 = vb[1];
    const double acc[kWays] = {a0, a1, a2, a3};
    for (size_t k = 0; k < kWays; ++k) out[i + k] = na[k] ? rt::kNa : rt::canonical(stdev_of(acc[k], length, biased));
  }
  for (; i < n; ++i) out[i] = rt::canonical(stdev_at(s, h, base + i, length, biased));
}

// x must already hold this step's value.
inline double stdev_step(StdevState& s, const rt::Series<double>& x, int64_t length, bool biased) {
  return stdev_at(s, x.data(), x.size() - 1, length, biased);
}

}  // namespace tarvo::ind
