#pragma once
// The true range of the current bar: the largest of high - low and the distances of high and
// low from the previous close. With no usable previous bar (the first bar, or a na in its high,
// low or close) it is high - low, or na when the caller does not accept that fallback.
#include <cmath>

#include "runtime/series.hpp"

namespace tarvo::ind {

// high, low and close must already hold this step's bar.
inline double true_range(const rt::Series<double>& high, const rt::Series<double>& low,
                         const rt::Series<double>& close, bool handle_na) {
  const double h = high[0], l = low[0], pc = close[1];
  if (rt::is_na(high[1]) || rt::is_na(low[1]) || rt::is_na(pc)) return handle_na ? h - l : rt::kNa;
  return rt::na_max(rt::na_max(h - l, std::fabs(h - pc)), std::fabs(l - pc));
}

}  // namespace tarvo::ind
