#pragma once
// The window extreme: where in the last `length` values the highest (or lowest) one lies.
// Scanning from the current value back, an equal older value takes over, so ties go to the
// older bar. Missing and na values are skipped; a na current value keeps offset 0. The warm-up
// counts steps, not values: the first length - 1 steps have no offset.
#include <algorithm>
#include <cstdint>

#include "runtime/series.hpp"

namespace tarvo::ind {

struct WindowExtremeState {
  int64_t steps = 0;
};

enum class Extreme { Highest, Lowest };

// The offset (0 = this step, k = k steps back) of the extreme of x; na during warm-up.
// x must already hold this step's value.
template <Extreme E>
inline rt::Int extreme_offset(WindowExtremeState& s, const rt::Series<double>& x, int64_t length) {
  s.steps = s.steps + 1;
  if (s.steps < length) return {};
  if (x.empty()) return 0;
  const double* newest = x.newest();
  double best = newest[0];
  if (rt::is_na(best)) return 0;  // nothing compares with a na best
  const int64_t n = std::min(length, static_cast<int64_t>(x.size()));
  int64_t offset = 0;
  for (int64_t j = 1; j < n; ++j) {
    const double v = newest[-j];
    // A na v fails both comparisons, which is the skip.
    if (E == Extreme::Highest ? v >= best : v <= best) {
      best = v;
      offset = j;
    }
  }
  return offset;
}

// The extreme value itself: x at the extreme's offset; na during warm-up or when x[0] is na.
template <Extreme E>
inline double extreme_value(WindowExtremeState& s, const rt::Series<double>& x, int64_t length) {
  const rt::Int offset = extreme_offset<E>(s, x, length);
  return offset ? x[*offset] : rt::kNa;
}

}  // namespace tarvo::ind
