#pragma once
// The rsi steps: up and down moves of the source, each smoothed by its own rma, and
// 100 - 100 / (1 + up / down). Both averages 0 give na; a zero down average with a positive up
// average gives 100. Each use owns its move series and rma states.
#include <cstddef>
#include <cstdint>
#include <vector>
#include <span>

#include "indicators/blocks/ema.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

struct RsiState {
  rt::Series<double> up_moves;
  rt::Series<double> down_moves;
  EmaState up;
  EmaState down;
};

inline double rsi_up_move(double x0, double x1) { return rt::na_max(x0 - x1, 0.0); }
inline double rsi_down_move(double x0, double x1) { return rt::na_max(x1 - x0, 0.0); }
inline double rsi_of(double up, double down) {
  const double rs = up / down;
  return 100.0 - 100.0 / (1.0 + rs);
}

// src must already hold this step's value.
inline double rsi_step(RsiState& s, const rt::Series<double>& src, int64_t length) {
  const double x0 = src[0], x1 = src[1];
  s.up_moves.update(rsi_up_move(x0, x1));
  s.down_moves.update(rsi_down_move(x0, x1));
  const double alpha = rma_alpha(length);
  const double up = ema_step(s.up, s.up_moves, length, alpha);
  const double down = ema_step(s.down, s.down_moves, length, alpha);
  return rsi_of(up, down);
}

// rsi_of(up[k], down[k]) into up[k], canonical, for k < n (rsi.cpp).
void rsi_ratios(double* up, const double* down, size_t n);

// The steps for many source values at once: each is appended to src (read in place when the run
// lends it), its moves to theirs, and
// its canonical result goes to out, in one pass; steps where both averages recurse run in a loop
// of their own.
inline void rsi_steps(RsiState& s, rt::Series<double>& src, std::span<const double> values, int64_t length,
                      double* out) {
  const size_t n = values.size();
  src.extend_with(values);  // in place when the run lends its input
  double* const up_new = s.up_moves.extend(n);
  double* const down_new = s.down_moves.extend(n);
  const double* x = src.data();
  const double* up = s.up_moves.data();
  const double* down = s.down_moves.data();
  const size_t x_base = src.size() - n, up_base = s.up_moves.size() - n, down_base = s.down_moves.size() - n;
  const double alpha = rma_alpha(length);
  thread_local std::vector<double> aside;
  if (aside.size() < n) aside.resize(n);
  double* const down_aside = aside.data();
  // Local copies stay in registers: the stores to the histories and out could alias the states.
  EmaState up_avg = s.up, down_avg = s.down;
  double x1 = rt::ago(x, x_base, 1);  // the previous source value
  for (size_t i = 0; i < n;) {
    if (ema_recurses(up_avg, length) && ema_recurses(down_avg, length)) {
      // Both averages recurse: no window to read until a na input breaks a recursion. The loop
      // keeps to the two recursions (the up average into out, the down one aside); the ratios
      // follow two at a time, since their divisions, not the recursions, would set the pace.
      const size_t from = i;
      for (; i < n; ++i) {
        const double x0 = values[i];
        const double u0 = up_new[i] = rsi_up_move(x0, x1);
        const double d0 = down_new[i] = rsi_down_move(x0, x1);
        x1 = x0;
        up_avg.value = ema_recurse(up_avg.value, u0, alpha);
        down_avg.value = ema_recurse(down_avg.value, d0, alpha);
        out[i] = up_avg.value;
        down_aside[i] = down_avg.value;
        if (rt::is_na(up_avg.value) || rt::is_na(down_avg.value)) [[unlikely]] {
          ++i;
          break;
        }
      }
      up_avg.steps = up_avg.steps + static_cast<int64_t>(i - from);
      down_avg.steps = down_avg.steps + static_cast<int64_t>(i - from);
      rsi_ratios(out + from, down_aside + from, i - from);
    } else {
      const double x0 = values[i];
      const double u0 = up_new[i] = rsi_up_move(x0, x1);
      const double d0 = down_new[i] = rsi_down_move(x0, x1);
      x1 = x0;
      const double u = ema_next(up_avg, u0, [&] { return rt::ago(up, up_base + i, length); }, length, alpha);
      const double d = ema_next(down_avg, d0, [&] { return rt::ago(down, down_base + i, length); }, length, alpha);
      out[i] = rt::canonical(rsi_of(u, d));
      ++i;
    }
  }
  s.up = up_avg;
  s.down = down_avg;
}

}  // namespace tarvo::ind
