#pragma once
// Oscillators of price against its recent average or range: cci, williams %r, the ultimate
// oscillator, the relative vigor index, balance of power and bull/bear power.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "indicators/blocks/dev.hpp"
#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/lanes.hpp"
#include "indicators/blocks/osc_steps.hpp"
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

  // The two states are independent: the means of the span first, then the deviations.
  void run(std::span<const double> x, int64_t len, double* out) {
    const size_t n = x.size();
    std::vector<double> md(n);
    sma_steps(mean, src, x, len, out);
    dev_steps(dev, src.data(), src.size() - n, n, len, md.data());
    for (size_t i = 0; i < n; ++i) out[i] = rt::canonical((x[i] - out[i]) / (0.015 * md[i]));
  }
};

struct WilliamsPctR {
  static constexpr auto def = indicator("Incr_fn_williams_pct_r_2bf449", kHigh | kLow, source("_31477_src"),
                                            length("_31478_length", 14));
  static constexpr const char* doc =
      "Williams %R (-100 to 0): 100 * (src - highest high) / (highest high - lowest low) over "
      "`length` bars. na until `length` bars have been seen.";
  WindowExtremeState highest;
  WindowExtremeState lowest;

  // Only the current source value is read, so no history of it is kept.
  double step(const BarSeries<kHigh | kLow>& bar, double x, int64_t len) {
    const double hi = extreme_value<Extreme::Highest>(highest, bar.high(), len);
    const double lo = extreme_value<Extreme::Lowest>(lowest, bar.low(), len);
    return 100.0 * (x - hi) / (hi - lo);
  }

  // Both extremes in their bulk form (the lows straight into out), then the ratios in place, two
  // steps at a time side by side in lanes (see lanes.hpp): the divisions overlap.
  void run(const BarSeries<kHigh | kLow>& bar, size_t n, std::span<const double> x, int64_t len, double* out) {
    const size_t base = bar.high().size() - n;
    const auto highs = std::make_unique_for_overwrite<double[]>(n);
    extreme_values_at<Extreme::Highest>(highest, bar.high().data(), base, n, len, highs.get());
    extreme_values_at<Extreme::Lowest>(lowest, bar.low().data(), base, n, len, out);
    const Lanes k100 = {100.0, 100.0};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const Lanes hi = load_lanes(&highs[i]);
      const Lanes v = k100 * (load_lanes(&x[i]) - hi) / (hi - load_lanes(out + i));
      out[i] = rt::canonical(v[0]);
      out[i + 1] = rt::canonical(v[1]);
    }
    if (i < n) out[i] = rt::canonical(100.0 * (x[i] - highs[i]) / (highs[i] - out[i]));
  }
};

// Buying pressure over true range, summed over three windows and weighted 4 : 2 : 1.
// The oscillator of `len` steps from their window totals (pressure and range over the fast,
// medium and slow windows), canonical, to out (ultimate.cpp).
inline constexpr size_t kUltimateChunk = 256;
void ultimate_of_totals(const double (&totals)[6][kUltimateChunk], size_t len, double* out);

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

  // Once every window lies inside the history and has seen its count of values (counts only
  // grow), a step is the moves of the sums and the divisions: the loop from there on does just
  // that, and the counts are brought up to date at the end.
  void run(const BarSeries<kHlc>& bar, size_t n, int64_t fast, int64_t medium, int64_t slow, double* out) {
    const double *high = bar.high().data(), *low = bar.low().data(), *close = bar.close().data();
    const size_t base = bar.high().size() - n;
    double* const p_new = pressure.extend(n);
    double* const r_new = range.extend(n);
    const double *ph = pressure.data(), *rh = range.data();
    const size_t hist_base = pressure.size() - n;
    // Local copies stay in registers: the stores to out could alias the members.
    WindowSumState pf = sums[0], rf = sums[1], pm = sums[2], rm = sums[3], ps = sums[4], rs = sums[5];
    const auto average = [](WindowSumState& p_sum, WindowSumState& r_sum, const double* p, const double* r, size_t t,
                            int64_t len) {
      const double p_total = window_sum_next(p_sum, p[t], rt::ago(p, t, len), len);
      const double r_total = window_sum_next(r_sum, r[t], rt::ago(r, t, len), len);
      return p_total / r_total;
    };
    // This step's buying pressure and true range, appended to their series.
    const auto inputs = [&](size_t i) __attribute__((always_inline)) {
      const size_t b = base + i;
      const double prev_close = rt::ago(close, b, 1);
      const double true_low = rt::na_min(low[b], prev_close);
      const double true_high = rt::na_max(high[b], prev_close);
      const double p = p_new[i] = close[b] - true_low;
      const double r = r_new[i] = true_high - true_low;
      return std::pair{p, r};
    };
    const auto result = [](double a_fast, double a_medium, double a_slow) {
      return rt::canonical(100.0 * (4.0 * a_fast + 2.0 * a_medium + a_slow) / 7.0);
    };
    const uint64_t longest = static_cast<uint64_t>(std::max({fast, medium, slow}));
    const auto warm = [&](size_t t) {
      return t < longest || pf.count < fast || rf.count < fast || pm.count < medium || rm.count < medium ||
             ps.count < slow || rs.count < slow;
    };
    size_t i = 0;
    for (; i < n && warm(hist_base + i); ++i) {
      inputs(i);
      const size_t t = hist_base + i;
      const double a_fast = average(pf, rf, ph, rh, t, fast);
      const double a_medium = average(pm, rm, ph, rh, t, medium);
      const double a_slow = average(ps, rs, ph, rh, t, slow);
      out[i] = result(a_fast, a_medium, a_slow);
    }
    // From here every window lies inside the history: the value leaving a window of length L is
    // the one L places before the entering one.
    const std::ptrdiff_t df = fast, dm = medium, ds = slow;
    const size_t steady = i;
    double spf = pf.sum, srf = rf.sum, spm = pm.sum, srm = rm.sum, sps = ps.sum, srs = rs.sum;
    // In chunks: the sums of a chunk first, then its divisions several steps at a time side by
    // side, in a loop whose steps do not wait for one another.
    constexpr size_t kChunk = kUltimateChunk;
    double totals[6][kChunk];
    while (i < n) {
      const size_t from = i, len = std::min(kChunk, n - i);
      for (size_t c = 0; c < len; ++c, ++i) {
        const auto [p, r] = inputs(i);
        const double *pi = p_new + i, *ri = r_new + i;
        spf = spf + rt::nz(p), spf = spf - rt::nz(pi[-df]);
        srf = srf + rt::nz(r), srf = srf - rt::nz(ri[-df]);
        spm = spm + rt::nz(p), spm = spm - rt::nz(pi[-dm]);
        srm = srm + rt::nz(r), srm = srm - rt::nz(ri[-dm]);
        sps = sps + rt::nz(p), sps = sps - rt::nz(pi[-ds]);
        srs = srs + rt::nz(r), srs = srs - rt::nz(ri[-ds]);
        totals[0][c] = spf, totals[1][c] = srf, totals[2][c] = spm, totals[3][c] = srm, totals[4][c] = sps,
        totals[5][c] = srs;
      }
      ultimate_of_totals(totals, len, out + from);
    }
    pf.sum = spf, rf.sum = srf, pm.sum = spm, rm.sum = srm, ps.sum = sps, rs.sum = srs;
    int64_t p_seen = 0, r_seen = 0;
    for (size_t k = steady; k < n; ++k) p_seen += !rt::is_na(p_new[k]), r_seen += !rt::is_na(r_new[k]);
    pf.count += p_seen, pm.count += p_seen, ps.count += p_seen;
    rf.count += r_seen, rm.count += r_seen, rs.count += r_seen;
    sums[0] = pf, sums[1] = rf, sums[2] = pm, sums[3] = rm, sums[4] = ps, sums[5] = rs;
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

  // The two swmas side by side, body in lane 0 and span in lane 1 (see lanes.hpp), the last
  // three values of each carried from step to step.
  void run(const BarSeries<kOhlc>& bar, size_t n, int64_t len, double* out) {
    const double *open = bar.open().data(), *high = bar.high().data(), *low = bar.low().data(),
                 *close = bar.close().data();
    const size_t base = bar.high().size() - n;
    double* const body_new = body.extend(n);
    double* const span_new = span.extend(n);
    double* const num_new = numerator.extend(n);
    double* const den_new = denominator.extend(n);
    const double *body_h = body.data(), *span_h = span.data(), *num_h = numerator.data(), *den_h = denominator.data();
    const size_t t0 = body.size() - n;
    const auto before = [&](int64_t k) { return Lanes{rt::ago(body_h, t0, k), rt::ago(span_h, t0, k)}; };
    Lanes x1 = before(1), x2 = before(2), x3 = before(3);
    const Lanes six = {6.0, 6.0};
    WindowSumState ns = numerator_sum, ds = denominator_sum;
    for (size_t i = 0; i < n; ++i) {
      const size_t b = base + i, t = t0 + i;
      const Lanes x0 = {close[b] - open[b], high[b] - low[b]};
      body_new[i] = x0[0];
      span_new[i] = x0[1];
      const Lanes w = x0 / six + ((x1 + x1) / six + (x3 / six + (x2 + x2) / six));
      x3 = x2, x2 = x1, x1 = x0;
      num_new[i] = w[0];
      den_new[i] = w[1];
      const double s_num = window_sum_next(ns, w[0], rt::ago(num_h, t, len), len);
      const double s_den = window_sum_next(ds, w[1], rt::ago(den_h, t, len), len);
      out[i] = rt::canonical(s_num / s_den);
    }
    numerator_sum = ns, denominator_sum = ds;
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

  void run(const BarSeries<kOhlc>& bar, size_t n, double* out) {
    const size_t base = bar.high().size() - n;
    const double *open = bar.open().data() + base, *high = bar.high().data() + base, *low = bar.low().data() + base,
                 *close = bar.close().data() + base;
    for (size_t i = 0; i < n; ++i) out[i] = rt::canonical((close[i] - open[i]) / (high[i] - low[i]));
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

  void run(const BarSeries<kHlc>& bar, size_t n, int64_t len, double* out) {
    const size_t base = bar.high().size() - n;
    const double *high = bar.high().data() + base, *low = bar.low().data() + base;
    const double* close = bar.close().data() + base;
    EmaSteps e(ema, bar.close(), n, len, ema_alpha(len));
    for (size_t i = 0; i < n; ++i) {
      const double average = e.step(i, close[i]);
      const double bull = high[i] - average;
      const double bear = low[i] - average;
      out[i] = rt::canonical(bull + bear);
    }
    ema = e.at;
  }
};

}  // namespace tarvo::ind
