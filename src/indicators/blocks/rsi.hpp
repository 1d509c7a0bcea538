#pragma once
// The rsi steps: up and down moves of the source, each smoothed by its own rma, and
// 100 - 100 / (1 + up / down). Both averages 0 give na; a zero down average with a positive up
// average gives 100. Each use owns its move series and rma states.
#include <cstdint>

#include "indicators/blocks/ema.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

struct RsiState {
  rt::Series<double> up_moves;
  rt::Series<double> down_moves;
  EmaState up;
  EmaState down;
};

// src must already hold this step's value.
inline double rsi_step(RsiState& s, const rt::Series<double>& src, int64_t length) {
  const double x0 = src[0], x1 = src[1];
  s.up_moves.update(rt::na_max(x0 - x1, 0.0));
  s.down_moves.update(rt::na_max(x1 - x0, 0.0));
  const double alpha = rma_alpha(length);
  const double up = ema_step(s.up, s.up_moves, length, alpha);
  const double down = ema_step(s.down, s.down_moves, length, alpha);
  const double rs = up / down;
  return 100.0 - 100.0 / (1.0 + rs);
}

}  // namespace tarvo::ind
