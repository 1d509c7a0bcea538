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

struct In {
  size_t n;
  const double *open, *high, *low, *close, *volume;
  // The function's sources in argument order (a condition as 1.0 / 0.0), then its other
  // arguments in order: lengths, multipliers, flags as 1.0 / 0.0.
  const double* const* sources;
  const double* params;
  long length(size_t k) const { return static_cast<long>(params[k]); }
};

}  // namespace plain

// A loop of the tarvo.ta function NAME, writing its results (in the order the function returns
// them) to out[0], out[1], ...
#define PLAIN_LOOP(NAME) extern "C" void plain_##NAME(const plain::In& in, double* const* out)
