#pragma once
// Bands and channels around price: the Bollinger family and the Donchian channel. Formulas keep
// the script's order of operations, since results are compared bit for bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "indicators/blocks/sma.hpp"
#include "indicators/blocks/stdev.hpp"
#include "indicators/blocks/window_extreme.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// The sma of the source and the bands `mult` population deviations around it; each of the
// three indicators owns one.
struct BollingerCore {
  struct Bands {
    double basis, upper, lower;
  };
  Series<double> src;
  SmaState basis_sma;
  StdevState stdev;

  Bands step(double x, int64_t len, double mult) {
    src.update(x);
    return step_at(src.data(), src.size() - 1, len, mult);
  }
  // The step for value t of the source history h, already appended.
  Bands step_at(const double* h, size_t t, int64_t len, double mult) {
    const double basis = sma_next(basis_sma, h[t], rt::ago(h, t, len), len);
    const double deviation = mult * stdev_at(stdev, h, t, len, true);
    return {basis, basis + deviation, basis - deviation};
  }
  // The steps for many source values at once: result(i, bands) gives the result of each.
  // The deviations of the whole span come first: the two states are independent.
  template <class R, class Result>
  void run(std::span<const double> x, int64_t len, double mult, R* out, Result&& result) {
    const size_t n = x.size();
    const double* h = src.extend_with(x);
    const size_t base = src.size() - n;
    std::vector<double> dev(n);
    stdev_steps(stdev, h, base, n, len, true, dev.data());
    for (size_t i = 0; i < n; ++i) {
      const size_t t = base + i;
      const double basis = sma_next(basis_sma, h[t], rt::ago(h, t, len), len);
      const double deviation = mult * dev[i];
      out[i] = rt::canonical(result(x[i], Bands{basis, basis + deviation, basis - deviation}));
    }
  }
};

struct BollingerBands {
  static constexpr auto def = indicator("Incr_fn_bollinger_bands_8fee12", kNoBars, source("_31367_src"),
                                        length("_31368_length", 20), real("_31369_mult", 2.0));
  static constexpr const char* doc =
      "Bollinger bands: the simple average of the source over `length` plus and minus `mult` "
      "population standard deviations, as (upper, lower). na until the window is full.";
  static constexpr const char* outputs = "upper,lower";
  BollingerCore core;

  std::tuple<double, double> step(const BarSeries<kNoBars>&, double x, int64_t len, double mult) {
    return result(x, core.step(x, len, mult));
  }
  static std::tuple<double, double> result(double, const BollingerCore::Bands& b) { return {b.upper, b.lower}; }
  void run(std::span<const double> x, int64_t len, double mult, std::tuple<double, double>* out) {
    core.run(x, len, mult, out, &result);
  }
};

struct BollingerBandsWidth {
  static constexpr auto def = indicator("Incr_fn_bollinger_bands_width_a8a884", kNoBars, source("_31358_src"),
                                        length("_31359_length", 20), real("_31360_mult", 2.0));
  static constexpr const char* doc =
      "Bollinger band width in percent: 100 * (upper - lower) / basis. na until the window is full.";
  BollingerCore core;

  double step(const BarSeries<kNoBars>&, double x, int64_t len, double mult) {
    return result(x, core.step(x, len, mult));
  }
  static double result(double, const BollingerCore::Bands& b) { return 100.0 * ((b.upper - b.lower) / b.basis); }
  void run(std::span<const double> x, int64_t len, double mult, double* out) { core.run(x, len, mult, out, &result); }
};

// A fraction, not a percentage; na on a flat window (0 / 0).
struct BollingerBandsPctB {
  static constexpr auto def = indicator("Incr_fn_bollinger_bands_pct_b_7fc710", kNoBars, source("_31349_src"),
                                        length("_31350_length", 20), real("_31351_mult", 2.0));
  static constexpr const char* doc =
      "Bollinger %B as a fraction: (x - lower) / (upper - lower). na until the window is full and "
      "on a flat window.";
  BollingerCore core;

  double step(const BarSeries<kNoBars>&, double x, int64_t len, double mult) {
    return result(x, core.step(x, len, mult));
  }
  static double result(double x, const BollingerCore::Bands& b) { return (x - b.lower) / (b.upper - b.lower); }
  void run(std::span<const double> x, int64_t len, double mult, double* out) { core.run(x, len, mult, out, &result); }
};

// The source is taken but never read: the channel depends on the bars' highs and lows only.
struct DonchianChannel {
  static constexpr uint16_t kReads = kHigh | kLow;
  static constexpr auto def = indicator("Incr_fn_donchian_channel_ae33a7", kReads, source("_31412_src"),
                                        length("_31413_length", 20));
  static constexpr const char* doc =
      "Donchian channel over `length` bars: (upper, lower, middle), the highest high, the lowest "
      "low and their midpoint. na until `length` bars have been seen.";
  static constexpr const char* outputs = "upper,lower,middle";
  WindowExtremeState highest, lowest;

  std::tuple<double, double, double> step(const BarSeries<kReads>& bar, double, int64_t len) {
    const double upper = extreme_value<Extreme::Highest>(highest, bar.high(), len);
    const double lower = extreme_value<Extreme::Lowest>(lowest, bar.low(), len);
    return {upper, lower, (upper + lower) * 0.5};
  }

  void run(const BarSeries<kReads>& bar, size_t n, std::span<const double>, int64_t len,
           std::tuple<double, double, double>* out) {
    const size_t base = bar.high().size() - n;
    std::vector<double> uppers(n), lowers(n);
    extreme_values_at<Extreme::Highest>(highest, bar.high().data(), base, n, len, uppers.data());
    extreme_values_at<Extreme::Lowest>(lowest, bar.low().data(), base, n, len, lowers.data());
    for (size_t i = 0; i < n; ++i) {
      const double upper = uppers[i], lower = lowers[i];
      out[i] = rt::canonical(std::tuple<double, double, double>{upper, lower, (upper + lower) * 0.5});
    }
  }
};

}  // namespace tarvo::ind
