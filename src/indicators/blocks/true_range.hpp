#pragma once
// The true range of the current bar: the largest of high - low and the distances of high and
// low from the previous close. With no usable previous bar (the first bar, or a na in its high,
// low or close) it is high - low, or na when the caller does not accept that fallback.
#include <cmath>
#include <cstddef>

#include "runtime/series.hpp"

namespace tarvo::ind {

// The true range of bar t of the bar histories high, low and close (stored oldest first).
inline double true_range_at(const double* high, const double* low, const double* close, size_t t, bool handle_na) {
  const double h = high[t], l = low[t], pc = rt::ago(close, t, 1);
  if (rt::is_na(rt::ago(high, t, 1)) || rt::is_na(rt::ago(low, t, 1)) || rt::is_na(pc)) return handle_na ? h - l : rt::kNa;
  return rt::na_max(rt::na_max(h - l, std::fabs(h - pc)), std::fabs(l - pc));
}

// high, low and close must already hold this step's bar.
inline double true_range(const rt::Series<double>& high, const rt::Series<double>& low,
                         const rt::Series<double>& close, bool handle_na) {
  return true_range_at(high.data(), low.data(), close.data(), high.size() - 1, handle_na);
}

}  // namespace tarvo::ind
