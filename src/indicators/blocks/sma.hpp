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
// result in out, in one pass. Once the window lies inside the history and `length` non-na values
// have been seen (the count only grows), a step is the move and the division: the loop from there
// on does just that. The sum, the only source of a NaN other than na itself, stays NaN once NaN,
// so results need canonicalising only when it ends NaN.
inline void sma_steps(SmaState& s, rt::Series<double>& x, std::span<const double> values, int64_t length, double* out) {
  const size_t n = values.size();
  const double* h = x.extend_with(values);  // in place when the run lends its input
  const size_t base = x.size() - n;
  SmaState at = s;  // a local copy stays in registers: the stores to out could alias s
  size_t i = 0;
  for (; i < n && (base + i < static_cast<uint64_t>(length) || at.count < length); ++i) {
    const double x0 = values[i];
    out[i] = rt::canonical(sma_next(at, x0, rt::ago(h, base + i, length), length));
  }
  const size_t warm = i;
  const double divisor = static_cast<double>(length);
  const size_t back = static_cast<size_t>(length);
  for (; i < n; ++i) {
    const double x0 = values[i];
    window_sum_move(at, x0, h[base + i - back]);
    out[i] = at.sum / divisor;
  }
  if (rt::is_na(at.sum))
    for (size_t k = warm; k < n; ++k) out[k] = rt::canonical(out[k]);
  s = at;
}

}  // namespace tarvo::ind
