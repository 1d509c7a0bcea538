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

// Recursing steps over in[0, n), each result to out. Stops after the first na result (written as
// the canonical na) and returns how many steps it took. A function of its own with pointers that
// cannot alias (the inputs are already in their history, the results freshly grown), so that
// nothing but the average is carried from one step to the next: the loop then runs at the latency
// of its multiply and add, a few percent faster than the same loop inline.
[[gnu::noinline]] inline size_t ema_recurse_run(const double* __restrict in, double* __restrict out, size_t n,
                                                double& value, double alpha) {
  double v = value;
  size_t i = 0;
  for (; i < n; ++i) {
    v = ema_recurse(v, in[i], alpha);
    if (rt::is_na(v)) [[unlikely]] {
      out[i++] = rt::kNa;
      break;
    }
    out[i] = v;
  }
  value = v;
  return i;
}

// The steps for the newest n values of x, already appended to it, with their canonical results in
// out. Recursing steps run in the loop above, left for a seed step when a na input breaks the
// recursion.
inline void ema_steps_appended(EmaState& s, const rt::Series<double>& x, size_t n, int64_t length, double alpha,
                               double* out) {
  const double* h = x.data();
  const size_t base = x.size() - n;
  const double* in = h + base;
  EmaState at = s;  // a local copy stays in registers: the stores to out could alias s
  for (size_t i = 0; i < n;) {
    if (ema_recurses(at, length)) {
      const size_t done = ema_recurse_run(in + i, out + i, n - i, at.value, alpha);
      at.steps = at.steps + static_cast<int64_t>(done);
      i += done;
    } else {
      out[i] = rt::canonical(ema_next(at, in[i], [&] { return rt::ago(h, base + i, length); }, length, alpha));
      ++i;
    }
  }
  s = at;
}

// The steps for many values at once: each is appended to x (read in place when the run lends
// them) and stepped on, with its canonical result in out.
inline void ema_steps(EmaState& s, rt::Series<double>& x, std::span<const double> values, int64_t length, double alpha,
                      double* out) {
  x.extend_with(values);
  ema_steps_appended(s, x, values.size(), length, alpha, out);
}

}  // namespace tarvo::ind
