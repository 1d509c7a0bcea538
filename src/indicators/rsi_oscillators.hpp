#pragma once
// The rsi and the oscillators built on it or on the same up/down split: stochastic rsi,
// connors rsi and the relative volatility index.
#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/lanes.hpp"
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

  // Each stage over the whole span before the next, each in its own bulk form: the rsi, its two
  // extremes, the stochastic of it, then the two smas.
  void run(std::span<const double> x, int64_t stoch_len, int64_t rsi_len, int64_t k, int64_t d,
           std::tuple<double, double>* out) {
    const size_t n = x.size();
    std::vector<double> a(n), b(n), c(n);
    rsi_steps(rsi, src, x, rsi_len, a.data());
    const double* h = r.extend_with(a);
    const size_t base = r.size() - n;
    extreme_values_at<Extreme::Lowest>(lowest, h, base, n, stoch_len, b.data());
    extreme_values_at<Extreme::Highest>(highest, h, base, n, stoch_len, c.data());
    for (size_t i = 0; i < n; ++i) {
      const double lo = b[i], hi = c[i];
      b[i] = 100.0 * (a[i] - lo) / (hi - lo);
    }
    sma_steps(k_sma, stoch, b, k, a.data());
    sma_steps(d_sma, k_line, a, d, b.data());
    for (size_t i = 0; i < n; ++i) out[i] = {a[i], b[i]};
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

  // The two rsis in their bulk form, the streaks and changes in one loop before the streaks'
  // rsi; a rank is a count, so counting it in lanes gives the step's bits.
  void run(const BarSeries<kBarIndex>& bar, size_t n, std::span<const double> x, int64_t rsi_len,
           int64_t up_down_len, int64_t roc_len, double* out) {
    std::vector<double> r1(n), streaks(n), r2(n);
    rsi_steps(rsi, src, x, rsi_len, r1.data());
    const double* h = src.data();
    const size_t base = src.size() - n;
    double* const roc_new = roc.extend(n);
    double prev = streak[0];
    for (size_t i = 0; i < n; ++i) {
      const size_t t = base + i;
      const double x0 = h[t], x1 = rt::ago(h, t, 1);
      prev = streaks[i] = next_streak(rt::nz(prev), x0, x1);
      roc_new[i] = 100.0 * (x0 - x1) / x1;
    }
    rsi_steps(streak_rsi, streak, streaks, up_down_len, r2.data());
    const double* changes = roc.data();
    const size_t roc_base = roc.size() - n;
    const rt::Int* index = bar.bar_index().data() + (bar.bar_index().size() - n);
    for (size_t i = 0; i < n; ++i) {
      const double rank = *index[i] < roc_len ? rt::kNa : percent_rank_at(changes, roc_base + i, roc_len);
      out[i] = rt::canonical((r1[i] + r2[i] + rank) / 3.0);
    }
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
  double percent_rank(int64_t len) const { return percent_rank_at(roc.data(), roc.size() - 1, len); }

  // percent_rank at change t of the history h (stored oldest first).
  static double percent_rank_at(const double* h, size_t t, int64_t len) {
    const double current = h[t];
    if (rt::is_na(current)) return rt::kNa;
    // Changes before the history are missing: na, never at or below.
    const size_t n = static_cast<uint64_t>(len) < t ? static_cast<size_t>(len) : t;
    const double* first = h + t - n;
    // Four pairs of lanes, each counting down from 0 by its all-ones compares.
    const Lanes c = {current, current};
    LaneBits k0 = {0, 0}, k1 = k0, k2 = k0, k3 = k0;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      k0 += load_lanes(first + k) <= c;
      k1 += load_lanes(first + k + 2) <= c;
      k2 += load_lanes(first + k + 4) <= c;
      k3 += load_lanes(first + k + 6) <= c;
    }
    const LaneBits all = k0 + k1 + k2 + k3;
    int64_t at_or_below = -(all[0] + all[1]);
    for (; k < n; ++k) at_or_below += first[k] <= current ? 1 : 0;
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

  void run(std::span<const double> x, int64_t len, double* out) {
    const size_t n = x.size();
    const double* h = src.extend_with(x);
    const size_t base = src.size() - n;
    std::vector<double> sd(n), ups(n), downs(n), d(n);
    stdev_steps(stdev, h, base, n, len, true, sd.data());
    for (size_t i = 0; i < n; ++i) {
      const size_t t = base + i;
      const double x0 = h[t], x1 = rt::ago(h, t, 1);
      const double change = x0 - x1;
      ups[i] = change <= 0.0 ? 0.0 : sd[i];
      downs[i] = x0 > x1 ? 0.0 : sd[i];
    }
    const double alpha = ema_alpha(len);
    double* const u = sd.data();  // the deviations are spent
    ema_steps(up, up_part, ups, len, alpha, u);
    ema_steps(down, down_part, downs, len, alpha, d.data());
    for (size_t i = 0; i < n; ++i) out[i] = rt::canonical(100.0 * (u[i] / (u[i] + d[i])));
  }
};

}  // namespace tarvo::ind
