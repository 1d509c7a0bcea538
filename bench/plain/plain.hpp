#pragma once
// What a plain loop of bench/plain/ sees: the bars and sources of one call as the benchmark passes
// them, and the helpers every loop needs. A loop is the indicator's arithmetic written straight
// over the arrays, with the library's rules (na inputs, warm-up, seeding) and a fresh output per
// result, and none of the indicator protocol's per-bar bookkeeping: the floor a bulk run is
// measured against. bench/all_indicators.py compiles every file here into one shared library and
// calls `plain_<function>` beside the tarvo.ta function of that name.
#include <cmath>
#include <cstddef>
#include <limits>

namespace plain {

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();
inline bool na(double x) { return std::isnan(x); }
inline double nz(double x) { return std::isnan(x) ? 0.0 : x; }
// max of the script: na when either is na.
inline double na_max(double a, double b) { return na(a) || na(b) ? kNa : (a >= b ? a : b); }

struct In {
  size_t n;
  const double *open, *high, *low, *close, *volume;
  // The function's sources in argument order (a condition as 1.0 / 0.0), then its other
  // arguments in order: lengths, multipliers, flags as 1.0 / 0.0.
  const double* const* sources;
  const double* params;
  long length(size_t k) const { return static_cast<long>(params[k]); }
};

// The true range of bar i: high - low where the bar before is missing or has a na field.
inline double true_range(const In& in, size_t i) {
  const double h = in.high[i], l = in.low[i];
  if (i == 0 || na(in.high[i - 1]) || na(in.low[i - 1]) || na(in.close[i - 1])) return h - l;
  const double pc = in.close[i - 1];
  return na_max(na_max(h - l, std::fabs(h - pc)), std::fabs(l - pc));
}

// The library's ema core: the window average (na as 0) once `len` non-na inputs have been seen,
// then the recursion; a na average seeds again from the window. alpha 2 / (len + 1) by default
// (1 / len makes it Wilder's rma).
struct Ema {
  long len;
  double alpha;
  long steps = 0, count = 0;
  double sum = 0.0, value = kNa;

  explicit Ema(long len) : Ema(len, 2.0 / (static_cast<double>(len) + 1.0)) {}
  Ema(long len, double alpha) : len(len), alpha(alpha) {}

  // x0 this step's input, leaving the one `len` steps back (na before there is one).
  double step(double x0, double leaving) {
    ++steps;
    if (steps < len || na(value)) {
      if (!na(x0)) ++count;
      sum = sum + nz(x0) - nz(leaving);
      value = count < len ? kNa : sum / static_cast<double>(len);
    } else {
      value = value * (1.0 - alpha) + alpha * x0;
    }
    return value;
  }
  // The step on x[i], x holding the inputs so far.
  template <class Values>
  double next(const Values& x, size_t i) {
    return step(x[i], i >= static_cast<size_t>(len) ? x[i - static_cast<size_t>(len)] : kNa);
  }
};

}  // namespace plain

// A loop of the tarvo.ta function NAME, writing its results (in the order the function returns
// them) to out[0], out[1], ...
#define PLAIN_LOOP(NAME) extern "C" void plain_##NAME(const plain::In& in, double* const* out)
