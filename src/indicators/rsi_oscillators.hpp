#pragma once
// The rsi and the oscillators built on it or on the same up/down split: stochastic rsi,
// connors rsi and the relative volatility index.
#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/rsi.hpp"
#include "indicators/blocks/sma.hpp"
#include "indicators/blocks/stdev.hpp"
#include "indicators/blocks/window_extreme.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

struct Rsi {
  static constexpr auto def = indicator("Incr_fn_rsi_9cbda3", kNoBars, source("_31326_src"), length("_31327_length", 14));
  static constexpr const char* doc =
      "Relative strength index (0-100): Wilder's averages of gains and losses over `length`. na "
      "while the averages seed (the first `length` steps).";
  Series<double> src;
  RsiState rsi;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return rsi_step(rsi, src, len);
  }
  void run(std::span<const double> x, int64_t len, double* out) {
    rsi_steps(rsi, src, x, len, out);
  }
};

// (K, D): the rsi's position in its recent range, smoothed once for K and again for D.
struct StochasticRsi {
  static constexpr auto def = indicator("Incr_fn_stochastic_rsi_660b5b", kNoBars, source("_31439_src"),
                                            length("_31440_stoch_length", 14), length("_31441_rsi_length", 14),
                                            length("_31442_k", 3), length("_31443_d", 3));
  static constexpr const char* doc =
      "Stochastic RSI: the stochastic of the RSI over `stoch_length`, smoothed by `k` (the K line) "
      "and K smoothed by `d` (the D line). na until every window has filled.";
  static constexpr const char* outputs = "k,d";
  Series<double> src;
  RsiState rsi;
  Series<double> r;
  WindowExtremeState lowest;
  WindowExtremeState highest;
  Series<double> stoch;
  SmaState k_sma;
  Series<double> k_line;
  SmaState d_sma;

  std::tuple<double, double> step(const BarSeries<kNoBars>&, double x, int64_t stoch_len, int64_t rsi_len, int64_t k,
                                  int64_t d) {
    src.update(x);
    r.update(rsi_step(rsi, src, rsi_len));
    const double lo = extreme_value<Extreme::Lowest>(lowest, r, stoch_len);
    const double hi = extreme_value<Extreme::Highest>(highest, r, stoch_len);
    // A flat window is 0 / 0: na.
    stoch.update(100.0 * (r[0] - lo) / (hi - lo));
    k_line.update(sma_step(k_sma, stoch, k));
    return {k_line[0], sma_step(d_sma, k_line, d)};
  }
};

// The mean of three rsi-scale readings: the rsi of the source, the rsi of its up/down streak
// and the percent rank of its one-bar change.
struct ConnorsRsi {
  static constexpr auto def = indicator("Incr_fn_connors_rsi_38c0f3", kBarIndex, source("_31398_src"),
                                            length("_31399_rsi_length", 3), length("_31400_up_down_length", 2),
                                            length("_31401_roc_length", 100));
  static constexpr const char* doc =
      "Connors RSI (0-100): the average of the RSI of the source, the RSI of its up/down streak and "
      "the percent rank of its one-bar rate of change. na until every part has warmed up "
      "(`roc_length` + 1 bars for the rank).";
  Series<double> src;
  RsiState rsi;
  Series<double> streak;
  RsiState streak_rsi;
  Series<double> roc;

  double step(const BarSeries<kBarIndex>& bar, double x, int64_t rsi_len, int64_t up_down_len, int64_t roc_len) {
    src.update(x);
    const double r1 = rsi_step(rsi, src, rsi_len);
    const double x0 = src[0], x1 = src[1];
    streak.update(next_streak(rt::nz(streak[0]), x0, x1));
    const double r2 = rsi_step(streak_rsi, streak, up_down_len);
    roc.update(100.0 * (x0 - x1) / x1);
    const double rank = *bar.bar_index()[0] < roc_len ? rt::kNa : percent_rank(roc_len);
    return (r1 + r2 + rank) / 3.0;
  }

  // Rises count up from 1, falls down from -1, an unchanged bar is 0; a na comparison (the
  // first bar among them) counts as a fall.
  static double next_streak(double prev, double x0, double x1) {
    if (x0 == x1) return 0.0;
    if (x0 > x1) return prev <= 0.0 ? 1.0 : prev + 1.0;
    return prev >= 0.0 ? -1.0 : prev - 1.0;
  }

  // The share of the previous `len` changes at or below the current one, times 100. A na
  // earlier change is not counted but keeps its place in the denominator; a na current change
  // has no rank.
  double percent_rank(int64_t len) const {
    const double current = roc[0];
    if (rt::is_na(current)) return rt::kNa;
    // Changes before the history are missing: na, never at or below.
    const double* newest = roc.newest();
    const int64_t n = std::min(len, static_cast<int64_t>(roc.size()) - 1);
    int64_t at_or_below = 0;
    for (int64_t k = 1; k <= n; ++k) at_or_below += newest[-k] <= current ? 1 : 0;
    return static_cast<double>(at_or_below) / static_cast<double>(len) * 100.0;
  }
};

// The rsi's split applied to the standard deviation: the deviation goes to the up side on a
// rise and to the down side otherwise, and the two sides are averaged by ema.
struct RelativeVolatilityIndex {
  static constexpr auto def = indicator("Incr_fn_relative_volatility_index_cf7e8a", kNoBars, source("_31432_src"),
                                            length("_31433_length", 14));
  static constexpr const char* doc =
      "Relative volatility index (0-100): an RSI-like ratio whose gains and losses are the standard "
      "deviation of the source over `length`, split by the direction of the change. na while it "
      "warms up.";
  Series<double> src;
  StdevState stdev;
  Series<double> up_part;
  Series<double> down_part;
  EmaState up;
  EmaState down;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    const double sd = stdev_step(stdev, src, len, true);
    const double x0 = src[0], x1 = src[1];
    const double change = x0 - x1;
    // A na change fails both comparisons: its deviation counts on both sides.
    up_part.update(change <= 0.0 ? 0.0 : sd);
    down_part.update(x0 > x1 ? 0.0 : sd);
    const double alpha = ema_alpha(len);
    const double u = ema_step(up, up_part, len, alpha);
    const double d = ema_step(down, down_part, len, alpha);
    return 100.0 * (u / (u + d));
  }
};

}  // namespace tarvo::ind
