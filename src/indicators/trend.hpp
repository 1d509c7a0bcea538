#pragma once
// Trend direction and strength: supertrend, the Chande Kroll stop, aroon, the vortex indicator
// and the choppiness index. Formulas keep the script's order of operations, since results are
// compared bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>
#include <vector>

#include "indicators/blocks/atr.hpp"
#include "indicators/blocks/true_range.hpp"
#include "indicators/blocks/window_extreme.hpp"
#include "indicators/blocks/window_sum.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// No defaults: an omitted factor is na, and without an atr period the average never has a
// value. The bands then start from 0 (a missing previous band counts as 0), which gives
// (0.0, 1) on the first bar and na bands after it.
struct Supertrend {
  static constexpr auto def = indicator("Incr_fn_supertrend_db8b53", kHlc, source("_31338_src"),
                                        real("_31339_factor"), length("_31340_atr_period"));
  static constexpr const char* doc =
      "Supertrend: a trailing stop `factor` average true ranges (over `atr_period`) from the "
      "source, flipping with the trend, as (supertrend, direction), direction -1 in an uptrend and "
      "1 in a downtrend. na while the atr seeds and when `factor` is omitted.";
  static constexpr const char* outputs = "supertrend,direction";
  Series<double> atr, upper, lower, supertrend;
  AtrState atr_state;

  std::tuple<double, int64_t> step(const BarSeries<kHlc>& bar, double x, double factor, const rt::Int& period) {
    const Series<double>& close = bar.close();
    atr.update(period ? atr_step(atr_state, bar.high(), bar.low(), close, *period)
                      : atr_step_without_length(atr_state, bar.high(), bar.low(), close));
    upper.update(x + factor * atr[0]);
    lower.update(x - factor * atr[0]);
    const double pl = rt::nz(lower[1]);
    const double pu = rt::nz(upper[1]);
    const double lower_band = lower[0] > pl || close[1] < pl ? lower[0] : pl;
    const double upper_band = upper[0] < pu || close[1] > pu ? upper[0] : pu;
    lower.set(lower_band);
    upper.set(upper_band);
    supertrend.update(rt::kNa);
    const double ps = supertrend[1];
    int64_t direction;
    if (rt::is_na(atr[1])) direction = 1;
    else if (ps == pu) direction = close[0] > upper_band ? -1 : 1;
    else direction = close[0] < lower_band ? 1 : -1;
    supertrend.set(direction == -1 ? lower_band : upper_band);
    return {supertrend[0], direction};
  }

  // The atr in its bulk form, then the bands in one loop that carries the previous bands, the
  // previous supertrend and the previous atr in locals.
  void run(const BarSeries<kHlc>& bar, size_t n, std::span<const double> x, double factor, const rt::Int& period,
           std::tuple<double, int64_t>* out) {
    const Series<double>&high = bar.high(), &low = bar.low(), &close = bar.close();
    std::vector<double> ranges(n);
    if (period) {
      atr_steps(atr_state, high, low, close, n, *period, ranges.data());
    } else {
      const size_t base = high.size() - n;
      true_ranges(high.data(), low.data(), close.data(), base, n, true, ranges.data());
      atr_state.range.extend_with(ranges);
      std::fill(ranges.begin(), ranges.end(), rt::kNa);
    }
    double prev_atr = atr[0];
    const double* a = atr.extend_with(ranges);
    a += atr.size() - n;
    double* const upper_new = upper.extend(n);
    double* const lower_new = lower.extend(n);
    double* const trend_new = supertrend.extend(n);
    const double* c = close.data() + (close.size() - n);
    double prev_close = close.size() > n ? c[-1] : rt::kNa;
    double prev_upper = upper.size() > n ? upper_new[-1] : rt::kNa;
    double prev_lower = lower.size() > n ? lower_new[-1] : rt::kNa;
    double prev_trend = supertrend.size() > n ? trend_new[-1] : rt::kNa;
    for (size_t i = 0; i < n; ++i) {
      const double a0 = a[i];
      const double up = x[i] + factor * a0;
      const double lo = x[i] - factor * a0;
      const double pl = rt::nz(prev_lower);
      const double pu = rt::nz(prev_upper);
      const double lower_band = lo > pl || prev_close < pl ? lo : pl;
      const double upper_band = up < pu || prev_close > pu ? up : pu;
      int64_t direction;
      if (rt::is_na(prev_atr)) direction = 1;
      else if (prev_trend == pu) direction = c[i] > upper_band ? -1 : 1;
      else direction = c[i] < lower_band ? 1 : -1;
      const double trend = direction == -1 ? lower_band : upper_band;
      lower_new[i] = prev_lower = lower_band;
      upper_new[i] = prev_upper = upper_band;
      trend_new[i] = prev_trend = trend;
      prev_atr = a0;
      prev_close = c[i];
      out[i] = {rt::canonical(trend), direction};
    }
  }
};

// Result: (stop from the highs, stop from the lows). The script's two atrs read the same bars
// with the same length, so one atr gives the bits of both first stops.
struct ChandeKrollStop {
  static constexpr auto def = indicator("Incr_fn_chande_kroll_stop_2a596c", kHlc,
                                        length("_31380_atr_length", 10), real("_31381_atr_coeff", 1.0),
                                        length("_31382_stop_length", 9));
  static constexpr const char* doc =
      "Chande Kroll stop: the highest high minus and the lowest low plus `atr_coeff` atrs over "
      "`atr_length`, each then the extreme over `stop_length` bars, as (stop from highs, stop from "
      "lows). na while the windows fill.";
  static constexpr const char* outputs = "stop_high,stop_low";
  Series<double> first_high_stop, first_low_stop;
  WindowExtremeState highest_high, lowest_low, highest_stop, lowest_stop;
  AtrState atr;

  std::tuple<double, double> step(const BarSeries<kHlc>& bar, int64_t atr_len, double coeff, int64_t stop_len) {
    const Series<double>&high = bar.high(), &low = bar.low(), &close = bar.close();
    const double a = atr_step(atr, high, low, close, atr_len);
    const double hh = extreme_value<Extreme::Highest>(highest_high, high, atr_len);
    first_high_stop.update(hh - coeff * a);
    const double ll = extreme_value<Extreme::Lowest>(lowest_low, low, atr_len);
    first_low_stop.update(ll + coeff * a);
    return {extreme_value<Extreme::Highest>(highest_stop, first_high_stop, stop_len),
            extreme_value<Extreme::Lowest>(lowest_stop, first_low_stop, stop_len)};
  }

  // The states are independent of each other: each goes through the whole span in its bulk
  // form, the atr and the extremes of the bars first, then those of the first stops.
  void run(const BarSeries<kHlc>& bar, size_t n, int64_t atr_len, double coeff, int64_t stop_len,
           std::tuple<double, double>* out) {
    std::vector<double> a(n), stops(n);
    atr_steps(atr, bar.high(), bar.low(), bar.close(), n, atr_len, a.data());
    double* const high_new = first_high_stop.extend(n);
    double* const low_new = first_low_stop.extend(n);
    const size_t base = bar.high().size() - n, stop_base = first_high_stop.size() - n;
    extreme_values_at<Extreme::Highest>(highest_high, bar.high().data(), base, n, atr_len, high_new);
    extreme_values_at<Extreme::Lowest>(lowest_low, bar.low().data(), base, n, atr_len, low_new);
    for (size_t i = 0; i < n; ++i) {
      high_new[i] = high_new[i] - coeff * a[i];
      low_new[i] = low_new[i] + coeff * a[i];
    }
    // The atr's buffer is free again: it takes the lows' stops.
    extreme_values_at<Extreme::Highest>(highest_stop, first_high_stop.data(), stop_base, n, stop_len, stops.data());
    extreme_values_at<Extreme::Lowest>(lowest_stop, first_low_stop.data(), stop_base, n, stop_len, a.data());
    for (size_t i = 0; i < n; ++i) out[i] = rt::canonical(std::tuple<double, double>{stops[i], a[i]});
  }
};

// Result: (up, down), each 100 on a new extreme of the last length + 1 bars and falling by
// 100 / length per bar since it; equal extremes count from the older bar.
struct Aroon {
  static constexpr uint16_t kReads = kHigh | kLow;
  static constexpr auto def = indicator("Incr_fn_aroon_bac3ef", kReads, length("_31336_length", 14));
  static constexpr const char* doc =
      "Aroon up and down (0-100): 100 * (length + offset of the highest high, or of the lowest low) "
      "/ length over `length` + 1 bars. na until the window is full.";
  static constexpr const char* outputs = "up,down";
  WindowExtremeState highest, lowest;

  std::tuple<double, double> step(const BarSeries<kReads>& bar, int64_t len) {
    // A window of the largest length never fills, so saturating it changes no result.
    const int64_t window = len == std::numeric_limits<int64_t>::max() ? len : len + 1;
    const rt::Int since_high = extreme_offset<Extreme::Highest>(highest, bar.high(), window);
    const rt::Int since_low = extreme_offset<Extreme::Lowest>(lowest, bar.low(), window);
    return {percent_left(len, since_high), percent_left(len, since_low)};
  }

  void run(const BarSeries<kReads>& bar, size_t n, int64_t len, std::tuple<double, double>* out) {
    const int64_t window = len == std::numeric_limits<int64_t>::max() ? len : len + 1;
    const size_t base = bar.high().size() - n;
    extreme_steps_at<Extreme::Highest>(highest, bar.high().data(), base, n, window,
                                       [&](size_t i, const rt::Int& since, const double*) {
                                         std::get<0>(out[i]) = percent_left(len, since);
                                       });
    extreme_steps_at<Extreme::Lowest>(lowest, bar.low().data(), base, n, window,
                                      [&](size_t i, const rt::Int& since, const double*) {
                                        std::get<1>(out[i]) = percent_left(len, since);
                                      });
  }

  // (length + offset) × 100 as an integer, where the offset is minus the bars since the extreme.
  static double percent_left(int64_t len, const rt::Int& since) {
    return since ? static_cast<double>((len - *since) * 100) / static_cast<double>(len) : rt::kNa;
  }
};

// Result: (plus, minus). The movements need a previous bar, so their sums start one bar after
// the true-range sum.
struct VortexIndicator {
  static constexpr auto def = indicator("Incr_fn_vortex_indicator_8172a1", kHlc, length("_31470_length", 14));
  static constexpr const char* doc =
      "Vortex indicator: the sums of |high - previous low| and of |low - previous high| over the "
      "sum of true ranges over `length` bars, as (plus, minus). na until the window is full.";
  static constexpr const char* outputs = "plus,minus";
  Series<double> plus_move, minus_move, true_range;
  AtrState atr;
  WindowSumState plus_sum, minus_sum, range_sum;

  std::tuple<double, double> step(const BarSeries<kHlc>& bar, int64_t len) {
    const Series<double>&high = bar.high(), &low = bar.low();
    plus_move.update(std::fabs(high[0] - low[1]));
    minus_move.update(std::fabs(low[0] - high[1]));
    true_range.update(atr_step(atr, high, low, bar.close(), 1));
    const double p = window_sum_step(plus_sum, plus_move, len);
    const double m = window_sum_step(minus_sum, minus_move, len);
    const double t = window_sum_step(range_sum, true_range, len);
    return {p / t, m / t};
  }

  void run(const BarSeries<kHlc>& bar, size_t n, int64_t len, std::tuple<double, double>* out) {
    std::vector<double> ranges(n);
    atr_steps(atr, bar.high(), bar.low(), bar.close(), n, 1, ranges.data());
    const double* tr = true_range.extend_with(ranges);
    double* const plus_new = plus_move.extend(n);
    double* const minus_new = minus_move.extend(n);
    const double *plus = plus_move.data(), *minus = minus_move.data();
    const double *high = bar.high().data(), *low = bar.low().data();
    const size_t base = bar.high().size() - n, move_base = plus_move.size() - n, tr_base = true_range.size() - n;
    // Local copies stay in registers: the stores to the histories and out could alias the states.
    WindowSumState ps = plus_sum, ms = minus_sum, rs = range_sum;
    for (size_t i = 0; i < n; ++i) {
      const size_t t = base + i, tm = move_base + i, tt = tr_base + i;
      const double p0 = plus_new[i] = std::fabs(high[t] - rt::ago(low, t, 1));
      const double m0 = minus_new[i] = std::fabs(low[t] - rt::ago(high, t, 1));
      const double p = window_sum_next(ps, p0, rt::ago(plus, tm, len), len);
      const double m = window_sum_next(ms, m0, rt::ago(minus, tm, len), len);
      const double s = window_sum_next(rs, tr[tt], rt::ago(tr, tt, len), len);
      out[i] = rt::canonical(std::tuple<double, double>{p / s, m / s});
    }
    plus_sum = ps, minus_sum = ms, range_sum = rs;
  }
};

// 100 when the summed true ranges are length times the window's range, 0 when they equal it.
struct ChoppinessIndex {
  static constexpr auto def = indicator("Incr_fn_choppiness_index_71f4f3", kHlc, length("_31391_length", 14));
  static constexpr const char* doc =
      "Choppiness index (0-100): 100 * log10(sum of true ranges / (highest high - lowest low)) / "
      "log10(length) over `length` bars. na until the window is full.";
  Series<double> true_range;
  AtrState atr;
  WindowSumState range_sum;
  WindowExtremeState highest, lowest;

  double step(const BarSeries<kHlc>& bar, int64_t len) {
    const Series<double>&high = bar.high(), &low = bar.low();
    true_range.update(atr_step(atr, high, low, bar.close(), 1));
    const double s = window_sum_step(range_sum, true_range, len);
    const double range = extreme_value<Extreme::Highest>(highest, high, len) - extreme_value<Extreme::Lowest>(lowest, low, len);
    return 100.0 * std::log10(s / range) / std::log10(static_cast<double>(len));
  }

  void run(const BarSeries<kHlc>& bar, size_t n, int64_t len, double* out) {
    std::vector<double> ranges(n);
    atr_steps(atr, bar.high(), bar.low(), bar.close(), n, 1, ranges.data());
    const double* tr = true_range.extend_with(ranges);
    const size_t base = bar.high().size() - n, tr_base = true_range.size() - n;
    // The ranges' buffer is free again: it takes the highs, out the lows.
    double* const highs = ranges.data();
    extreme_values_at<Extreme::Highest>(highest, bar.high().data(), base, n, len, highs);
    extreme_values_at<Extreme::Lowest>(lowest, bar.low().data(), base, n, len, out);
    const double log_len = std::log10(static_cast<double>(len));
    WindowSumState sums = range_sum;  // in registers: the stores to out could alias it
    for (size_t i = 0; i < n; ++i) {
      const size_t tt = tr_base + i;
      const double s = window_sum_next(sums, tr[tt], rt::ago(tr, tt, len), len);
      const double range = highs[i] - out[i];
      out[i] = rt::canonical(100.0 * std::log10(s / range) / log_len);
    }
    range_sum = sums;
  }
};

}  // namespace tarvo::ind
