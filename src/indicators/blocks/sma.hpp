#pragma once
// The sma rule: the window sum divided by the length. After warm-up a na inside the window
// lowers the average instead of making it na.
#include <cstddef>
#include <cstdint>
#include <span>

#include "indicators/blocks/window_sum.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

using SmaState = WindowSumState;

inline double sma_next(SmaState& s, double x0, double leaving, int64_t length) {
  return window_sum_next(s, x0, leaving, length) / static_cast<double>(length);
}

// Average of the last `length` values of x; x must already hold this step's value.
inline double sma_step(SmaState& s, const rt::Series<double>& x, int64_t length) {
  return sma_next(s, x[0], x[length], length);
}

// The steps for many values at once: each is appended to x and stepped on, with its canonical
// result in out, in one pass.
inline void sma_steps(SmaState& s, rt::Series<double>& x, std::span<const double> values, int64_t length, double* out) {
  const size_t n = values.size();
  double* fresh = x.extend(n);
  const double* h = x.data();
  const size_t base = x.size() - n;
  SmaState at = s;  // a local copy stays in registers: the stores to out could alias s
  for (size_t i = 0; i < n; ++i) {
    const double x0 = fresh[i] = values[i];
    out[i] = rt::canonical(sma_next(at, x0, rt::ago(h, base + i, length), length));
  }
  s = at;
}

}  // namespace tarvo::ind
