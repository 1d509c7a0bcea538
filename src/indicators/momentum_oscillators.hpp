#pragma once
// Oscillators of price against its recent average or range: cci, williams %r, the ultimate
// oscillator, the relative vigor index, balance of power and bull/bear power.
#include <cstdint>

#include "indicators/blocks/dev.hpp"
#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/sma.hpp"
#include "indicators/blocks/swma.hpp"
#include "indicators/blocks/window_extreme.hpp"
#include "indicators/blocks/window_sum.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// No guard for a zero deviation: a flat window gives an infinity, or na on its mean.
struct Cci {
  static constexpr auto def = indicator("Incr_fn_cci_630142", kNoBars, source("_31329_src"), length("_31330_length", 14));
  static constexpr const char* doc =
      "Commodity channel index: (x - sma) / (0.015 * mean absolute deviation) over `length`. na "
      "until the window is full; na on a flat window.";
  Series<double> src;
  SmaState mean;
  DevState dev;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    const double m = sma_step(mean, src, len);
    const double md = dev_step(dev, src, len);
    return (src[0] - m) / (0.015 * md);
  }
};

struct WilliamsPctR {
  static constexpr auto def = indicator("Incr_fn_williams_pct_r_2bf449", kHigh | kLow, source("_31477_src"),
                                            length("_31478_length", 14));
  static constexpr const char* doc =
      "Williams %R (-100 to 0): 100 * (src - highest high) / (highest high - lowest low) over "
      "`length` bars. na until `length` bars have been seen.";
  Series<double> src;
  WindowExtremeState highest;
  WindowExtremeState lowest;

  double step(const BarSeries<kHigh | kLow>& bar, double x, int64_t len) {
    src.update(x);
    const double hi = extreme_value<Extreme::Highest>(highest, bar.high(), len);
    const double lo = extreme_value<Extreme::Lowest>(lowest, bar.low(), len);
    return 100.0 * (src[0] - hi) / (hi - lo);
  }

  void run(const BarSeries<kHigh | kLow>& bar, size_t n, std::span<const double> x, int64_t len, double* out) {
    std::copy_n(x.data(), n, src.extend(n));
    const double *high = bar.high().data(), *low = bar.low().data();
    const size_t base = bar.high().size() - n;
    for (size_t i = 0; i < n; ++i) {
      const double hi = extreme_value_at<Extreme::Highest>(highest, high, base + i, len);
      const double lo = extreme_value_at<Extreme::Lowest>(lowest, low, base + i, len);
      out[i] = rt::canonical(100.0 * (x[i] - hi) / (hi - lo));
    }
  }
};

// Buying pressure over true range, summed over three windows and weighted 4 : 2 : 1.
struct UltimateOscillator {
  static constexpr auto def = indicator("Incr_fn_ultimate_oscillator_20c673", kHlc, length("_31452_fast_length", 7),
                                            length("_31453_medium_length", 14), length("_31454_slow_length", 28));
  static constexpr const char* doc =
      "Ultimate oscillator (0-100): buying pressure over true range averaged over the "
      "`fast_length`, `medium_length` and `slow_length` windows, weighted 4, 2 and 1. na until the "
      "slow window is full.";
  Series<double> pressure;
  Series<double> range;
  WindowSumState sums[6];  // pressure and range for fast, medium and slow

  double step(const BarSeries<kHlc>& bar, int64_t fast, int64_t medium, int64_t slow) {
    // On the first bar close[1] is missing, so both are na.
    const double prev_close = bar.close()[1];
    const double true_low = rt::na_min(bar.low()[0], prev_close);
    const double true_high = rt::na_max(bar.high()[0], prev_close);
    pressure.update(bar.close()[0] - true_low);
    range.update(true_high - true_low);
    const double a_fast = average(0, fast);
    const double a_medium = average(2, medium);
    const double a_slow = average(4, slow);
    return 100.0 * (4.0 * a_fast + 2.0 * a_medium + a_slow) / 7.0;
  }

  double average(int i, int64_t len) {
    const double p = window_sum_step(sums[i], pressure, len);
    const double r = window_sum_step(sums[i + 1], range, len);
    return p / r;
  }
};

// The symmetrically weighted body (close - open) over the weighted range (high - low), each
// summed over the window. Only this line is returned; there is no signal line.
struct RelativeVigorIndex {
  static constexpr auto def = indicator("Incr_fn_relative_vigor_index_781d06", kOhlc, length("_31430_length", 14));
  static constexpr const char* doc =
      "Relative vigor index: the sum over `length` bars of the smoothed close - open over the sum "
      "of the smoothed high - low. na while the windows fill.";
  Series<double> body;
  Series<double> numerator;
  Series<double> span;
  Series<double> denominator;
  WindowSumState numerator_sum;
  WindowSumState denominator_sum;

  double step(const BarSeries<kOhlc>& bar, int64_t len) {
    body.update(bar.close()[0] - bar.open()[0]);
    numerator.update(swma_value(body));
    span.update(bar.high()[0] - bar.low()[0]);
    denominator.update(swma_value(span));
    const double n = window_sum_step(numerator_sum, numerator, len);
    const double d = window_sum_step(denominator_sum, denominator, len);
    return n / d;
  }
};

// No guard for high = low: an infinity, or na when close = open too.
struct BalanceOfPower {
  static constexpr auto def = indicator("Incr_fn_balance_of_power_77053c", kOhlc);
  static constexpr const char* doc =
      "Balance of power: (close - open) / (high - low) of each bar. na on a bar whose high equals "
      "its low.";

  double step(const BarSeries<kOhlc>& bar) {
    return (bar.close()[0] - bar.open()[0]) / (bar.high()[0] - bar.low()[0]);
  }
};

// High and low measured against the ema of the closes, added: na until the ema has a value.
struct BullBearPower {
  static constexpr auto def = indicator("Incr_fn_bull_bear_power_361f9a", kHlc, length("_31495_length", 13));
  static constexpr const char* doc =
      "Bull and bear power: (high - ema) + (low - ema) with the ema of the close over `length`. na "
      "while the ema seeds.";
  EmaState ema;

  double step(const BarSeries<kHlc>& bar, int64_t len) {
    const double e = ema_step(ema, bar.close(), len, ema_alpha(len));
    const double bull = bar.high()[0] - e;
    const double bear = bar.low()[0] - e;
    return bull + bear;
  }
};

}  // namespace tarvo::ind
