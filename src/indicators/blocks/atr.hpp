#pragma once
// The average true range: the true range (high - low where the previous bar is missing or has
// a na field) smoothed by the rma. Each use owns its range series and rma state.
#include <cstddef>
#include <cstdint>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/true_range.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

struct AtrState {
  rt::Series<double> range;
  EmaState rma;
};

// high, low and close must already hold this step's bar.
inline double atr_step(AtrState& s, const rt::Series<double>& high, const rt::Series<double>& low,
                       const rt::Series<double>& close, int64_t length) {
  s.range.update(true_range(high, low, close, true));
  return ema_step(s.rma, s.range, length, rma_alpha(length));
}

// The steps for the newest n bars of high, low and close at once, results in out.
inline void atr_steps(AtrState& s, const rt::Series<double>& high, const rt::Series<double>& low,
                      const rt::Series<double>& close, size_t n, int64_t length, double* out) {
  // The ranges go straight into their history, which the rma then reads as its inputs.
  true_ranges(high.data(), low.data(), close.data(), high.size() - n, n, true, s.range.extend(n));
  ema_steps_appended(s.rma, s.range, n, length, rma_alpha(length), out);
}

// A step with no length has no average; it still records its range, so that the range's
// history keeps counting steps.
inline double atr_step_without_length(AtrState& s, const rt::Series<double>& high, const rt::Series<double>& low,
                                      const rt::Series<double>& close) {
  s.range.update(true_range(high, low, close, true));
  return rt::kNa;
}

}  // namespace tarvo::ind
