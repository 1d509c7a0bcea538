#pragma once
// The sma rule: the window sum divided by the length. After warm-up a na inside the window
// lowers the average instead of making it na.
#include <cstdint>

#include "indicators/blocks/window_sum.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

using SmaState = WindowSumState;

// Average of the last `length` values of x; x must already hold this step's value.
inline double sma_step(SmaState& s, const rt::Series<double>& x, int64_t length) {
  return window_sum_step(s, x, length) / static_cast<double>(length);
}

}  // namespace tarvo::ind
