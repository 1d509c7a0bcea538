#pragma once
// The mean absolute deviation of the window around its sma. Each use owns the sma state of its
// mean. A missing or na value in the window, or a na mean, makes the result na.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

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

// The steps for many values at once: each is appended to x and stepped on, with its canonical
// result in out. The means come from the sma's bulk form (into out, then replaced); the sums of
// four steps run in one loop, each in its own order, so that their add chains overlap.
inline void dev_steps(DevState& s, rt::Series<double>& x, std::span<const double> values, int64_t length, double* out) {
  sma_steps(s.mean, x, values, length, out);
  const size_t n = values.size(), base = x.size() - n;
  const double* h = x.data();
  const double divisor = static_cast<double>(length);
  auto defined = [&](size_t i) { return !rt::is_na(out[i]) && static_cast<uint64_t>(length) <= base + i + 1; };
  size_t i = 0;
  for (; i < n && !defined(i); ++i) out[i] = rt::kNa;
  for (; i + 4 <= n && defined(i + 3); i += 4) {  // a mean stays defined from its first on, or na for good
    const double *x0 = h + base + i, *x1 = x0 + 1, *x2 = x0 + 2, *x3 = x0 + 3;
    const double m0 = out[i], m1 = out[i + 1], m2 = out[i + 2], m3 = out[i + 3];
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (int64_t j = 0; j < length; ++j) {
      a0 = a0 + std::fabs(x0[-j] - m0);
      a1 = a1 + std::fabs(x1[-j] - m1);
      a2 = a2 + std::fabs(x2[-j] - m2);
      a3 = a3 + std::fabs(x3[-j] - m3);
    }
    out[i] = rt::canonical(a0 / divisor), out[i + 1] = rt::canonical(a1 / divisor);
    out[i + 2] = rt::canonical(a2 / divisor), out[i + 3] = rt::canonical(a3 / divisor);
  }
  for (; i < n; ++i) {
    if (!defined(i)) {
      out[i] = rt::kNa;
      continue;
    }
    const double* newest = h + base + i;
    const double m = out[i];
    double acc = 0.0;
    for (int64_t j = 0; j < length; ++j) acc = acc + std::fabs(newest[-j] - m);
    out[i] = rt::canonical(acc / divisor);
  }
}

}  // namespace tarvo::ind
