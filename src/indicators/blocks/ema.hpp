#pragma once
// The ema core shared by ema (alpha 2 / (L + 1)), rma (alpha 1 / L) and the smoothed
// indicators. It seeds from the window average, then recurses; a na input breaks the
// recursion and the next step seeds again from the window sum kept since the last seed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/series.hpp"

namespace tarvo::ind {

struct EmaState {
  int64_t steps = 0;
  int64_t count = 0;       // non-na inputs seen in seed steps
  double sum = 0.0;        // window sum, kept in seed steps only
  double value = rt::kNa;  // the last average
};

inline double ema_alpha(int64_t length) { return 2.0 / (static_cast<double>(length) + 1.0); }
inline double rma_alpha(int64_t length) { return 1.0 / static_cast<double>(length); }

// The two products first, then their sum; a na input makes the value na.
inline double ema_recurse(double value, double x0, double alpha) {
  const double kept = value * (1.0 - alpha);
  const double added = alpha * x0;
  return kept + added;
}

// One step on plain values: x0 is this step's input, leaving() the input `length` steps ago
// (read only by seed steps).
template <class Leaving>
double ema_next(EmaState& s, double x0, Leaving&& leaving, int64_t length, double alpha) {
  s.steps = s.steps + 1;
  if (s.steps < length || rt::is_na(s.value)) {
    if (!rt::is_na(x0)) s.count = s.count + 1;
    s.sum = s.sum + rt::nz(x0) - rt::nz(leaving());
    s.value = s.count < length ? rt::kNa : s.sum / static_cast<double>(length);
  } else {
    s.value = ema_recurse(s.value, x0, alpha);
  }
  return s.value;
}

// Whether the next step recurses rather than seeds.
inline bool ema_recurses(const EmaState& s, int64_t length) { return s.steps + 1 >= length && !rt::is_na(s.value); }

// x must already hold this step's value.
inline double ema_step(EmaState& s, const rt::Series<double>& x, int64_t length, double alpha) {
  return ema_next(s, x[0], [&] { return x[length]; }, length, alpha);
}

// The steps for many values at once: each is appended to x and stepped on, with its canonical
// result in out, in one pass. Recursing steps run in a loop of their own, left for a seed step
// when a na input breaks the recursion.
inline void ema_steps(EmaState& s, rt::Series<double>& x, std::span<const double> values, int64_t length, double alpha,
                      double* out) {
  const size_t n = values.size();
  double* fresh = x.extend(n);
  const double* h = x.data();
  const size_t base = x.size() - n;
  EmaState at = s;  // a local copy stays in registers: the stores to out could alias s
  for (size_t i = 0; i < n;) {
    if (ema_recurses(at, length)) {
      for (; i < n; ++i) {
        const double x0 = fresh[i] = values[i];
        at.steps = at.steps + 1;
        at.value = ema_recurse(at.value, x0, alpha);
        if (rt::is_na(at.value)) [[unlikely]] {
          out[i++] = rt::kNa;
          break;
        }
        out[i] = at.value;
      }
    } else {
      const double x0 = fresh[i] = values[i];
      out[i] = rt::canonical(ema_next(at, x0, [&] { return rt::ago(h, base + i, length); }, length, alpha));
      ++i;
    }
  }
  s = at;
}

}  // namespace tarvo::ind
