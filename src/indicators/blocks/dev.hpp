#pragma once
// The mean absolute deviation of the window around its sma. Each use owns the sma state of its
// mean. A missing or na value in the window, or a na mean, makes the result na.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "indicators/blocks/lanes.hpp"
#include "indicators/blocks/sma.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

struct DevState {
  SmaState mean;
};

// x must already hold this step's value.
inline double dev_step(DevState& s, const rt::Series<double>& x, int64_t length) {
  const double m = sma_step(s.mean, x, length);
  if (rt::is_na(m) || length > static_cast<int64_t>(x.size())) return rt::kNa;
  const double* newest = x.newest();
  double acc = 0.0;
  for (int64_t j = 0; j < length; ++j) acc = acc + std::fabs(newest[-j] - m);
  return acc / static_cast<double>(length);
}

// dev_step for value t of the history h (stored oldest first).
inline double dev_at(SmaState& mean, const double* h, size_t t, int64_t length) {
  const double m = sma_next(mean, h[t], rt::ago(h, t, length), length);
  if (rt::is_na(m) || static_cast<uint64_t>(length) > t + 1) return rt::kNa;
  const double* newest = h + t;
  double acc = 0.0;
  for (int64_t j = 0; j < length; ++j) acc = acc + std::fabs(newest[-j] - m);
  return acc / static_cast<double>(length);
}

// The steps for values base .. base + n - 1 of h, canonical results in out. The sum of a step is
// a chain of dependent adds; once the windows lie inside the history, eight steps run at a time,
// two to a pair of lanes (see lanes.hpp), so that eight chains overlap.
inline void dev_steps(DevState& s, const double* h, size_t base, size_t n, int64_t length, double* out) {
  constexpr size_t kWays = 8;
  SmaState mean = s.mean;  // a local copy stays in registers: the stores to out could alias s
  const double divisor = static_cast<double>(length);
  const LaneBits abs_bits = {INT64_MAX, INT64_MAX};
  const auto deviation = [&](Lanes x, Lanes m) { return (Lanes)((LaneBits)(x - m) & abs_bits); };
  size_t i = 0;
  for (; i + kWays <= n && base + i + 1 >= static_cast<uint64_t>(length); i += kWays) {
    double m[kWays];
    for (size_t k = 0; k < kWays; ++k) {
      const size_t t = base + i + k;
      m[k] = sma_next(mean, h[t], rt::ago(h, t, length), length);
    }
    const Lanes m0 = {m[0], m[1]}, m1 = {m[2], m[3]}, m2 = {m[4], m[5]}, m3 = {m[6], m[7]};
    Lanes a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    const double* x0 = h + base + i;
    for (int64_t j = 0; j < length; ++j) {
      a0 = a0 + deviation(load_lanes(x0 - j), m0);
      a1 = a1 + deviation(load_lanes(x0 - j + 2), m1);
      a2 = a2 + deviation(load_lanes(x0 - j + 4), m2);
      a3 = a3 + deviation(load_lanes(x0 - j + 6), m3);
    }
    const double acc[kWays] = {a0[0], a0[1], a1[0], a1[1], a2[0], a2[1], a3[0], a3[1]};
    for (size_t k = 0; k < kWays; ++k) out[i + k] = rt::is_na(m[k]) ? rt::kNa : rt::canonical(acc[k] / divisor);
  }
  for (; i < n; ++i) out[i] = rt::canonical(dev_at(mean, h, base + i, length));
  s.mean = mean;
}

}  // namespace tarvo::ind
