#pragma once
// The mean absolute deviation of the window around its sma. Each use owns the sma state of its
// mean. A missing or na value in the window, or a na mean, makes the result na.
#include <cmath>
#include <cstdint>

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

}  // namespace tarvo::ind
