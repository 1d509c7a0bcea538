/*
 * Turns price, volume and bar direction into running totals, averages and window ratios, one
 * struct per indicator. The bar series already hold the current bars when a method is entered:
 * step reads the newest at index 0, while run takes the last n of them, starting at size() - n.
 * Both advance the same members, so single steps and runs can follow each other on one object. The
 * arithmetic is written out in both, and a change to one formula must be made in the other or
 * their results drift apart. Moving sums and averages come from the shared blocks, which receive
 * the per-bar values together with their own state.
 */
#pragma once
// Indicators that weigh price by volume or count bars. Formulas keep the script's order of
// operations, since results are compared bit for bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/sma.hpp"
#include "indicators/blocks/window_sum.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// A running total of close-location-weighted volume; a bar whose flow is na adds nothing, so
// the line is never na.
struct Accdist {
  static constexpr uint16_t kReads = kHlc | kVolume;
  static constexpr auto def = indicator("Incr_fn_accdist_494836", kReads);
  static constexpr const char* doc =
      "Accumulation/distribution line: the running sum of the money flow volume ((close - low) - "
      "(high - close)) / (high - low) * volume. A bar with high equal to low adds 0.";
  double total = 0.0;

  // With high 12, low 8, close 11 and volume 100 the multiplier is (3 - 1) / 4 = 0.5 and the flow
  // 50. When high, low and close are all equal the division is 0/0, NaN, and nz makes that flow 0.
  double step(const BarSeries<kReads>& bar) {
    const double high = bar.high()[0], low = bar.low()[0], close = bar.close()[0];
    const double multiplier = ((close - low) - (high - close)) / (high - low);
    const double flow = multiplier * bar.volume()[0];
    total = rt::nz(total) + rt::nz(flow);
    return total;
  }

  // The total is NaN only after inf - inf; the next step then starts again from 0, which keeps
  // nz off the add chain.
  void run(const BarSeries<kReads>& bar, size_t n, double* out) {
    // The new bars are the tail of the history, so base is the index of the first. n must not
    // exceed the recorded bars, since the subtraction is unsigned and would wrap.
    const size_t base = bar.close().size() - n;
    const double *high = bar.high().data() + base, *low = bar.low().data() + base;
    const double *close = bar.close().data() + base, *volume = bar.volume().data() + base;
    // t is what the next bar adds to, last is the total as step would store it. They part only on
    // NaN, where t goes back to 0 and last stays NaN, so total ends a run as single steps would
    // leave it. With n = 0 total keeps its value.
    double t = rt::nz(total), last = total;
    for (size_t i = 0; i < n; ++i) {
      const double multiplier = ((close[i] - low[i]) - (high[i] - close[i])) / (high[i] - low[i]);
      last = t + rt::nz(multiplier * volume[i]);
      out[i] = last;
      t = last;
      if (rt::is_na(last)) [[unlikely]] {
        // The NaN from the addition may carry other sign or payload bits than kNa, which would
        // show in a bitwise comparison.
        out[i] = rt::kNa;
        t = 0.0;
      }
    }
    total = last;
  }
};

// Each bar's raw value goes into a series of its own, and the simple average is then taken over
// that series. The first bar has no earlier hl2, so its raw value is na.
struct EaseOfMovement {
  static constexpr uint16_t kReads = kHl2 | kHigh | kLow | kVolume;
  static constexpr auto def = indicator("Incr_fn_ease_of_movement_97ff69", kReads, length("_31558_length", 14),
                                        integer("_31559_divisor", 10000));
  static constexpr const char* doc =
      "Ease of movement: the simple average over `length` of `divisor` * change(hl2) * (high - low) "
      "/ volume. na until the window is full.";
  Series<double> value;
  SmaState sma;

  double step(const BarSeries<kReads>& bar, int64_t len, int64_t divisor) {
    const Series<double>& hl2 = bar.hl2();
    // With divisor 10000, hl2 going from 10 to 10.5, a range of 1 and volume 5000 this gives 10000
    // * 0.5 * 1 / 5000 = 1. A volume of 0 divides by zero and gives an infinity or NaN, which is
    // passed on to the average.
    value.update(static_cast<double>(divisor) * (hl2[0] - hl2[1]) * (bar.high()[0] - bar.low()[0]) / bar.volume()[0]);
    return sma_step(sma, value, len);
  }

  void run(const BarSeries<kReads>& bar, size_t n, int64_t len, int64_t divisor, double* out) {
    const size_t base = bar.hl2().size() - n;
    // Left at the start of the history, unlike the pointers below, because the first change needs
    // the bar before base.
    const double* hl2 = bar.hl2().data();
    const double *high = bar.high().data() + base, *low = bar.low().data() + base;
    const double* volume = bar.volume().data() + base;
    const double d = static_cast<double>(divisor);
    // The new raw values are collected here while the series still ends at the previous run;
    // sma_steps gets the old series and the new values as separate arguments.
    std::vector<double> values(n);
    // Carries the last hl2 before this run into its first change, so where the bars are cut into
    // runs does not affect the result.
    double previous = rt::ago(hl2, base, 1);
    for (size_t i = 0; i < n; ++i) {
      const double mid = hl2[base + i];
      values[i] = d * (mid - previous) * (high[i] - low[i]) / volume[i];
      previous = mid;
    }
    sma_steps(sma, value, values, len, out);
  }
};

// The force of a bar is its change in close times its volume: a close going from 10 to 10.5 on
// volume 200 gives 100. The series of forces, not the closes, feeds the ema.
struct ElderForceIndex {
  static constexpr uint16_t kReads = kClose | kVolume;
  static constexpr auto def = indicator("Incr_fn_elder_force_index_c3435a", kReads, length("_31561_length", 13));
  static constexpr const char* doc =
      "Elder force index: the ema over `length` of change(close) * volume. na while the ema seeds.";
  Series<double> force;
  EmaState ema;

  double step(const BarSeries<kReads>& bar, int64_t len) {
    const Series<double>& close = bar.close();
    force.update((close[0] - close[1]) * bar.volume()[0]);
    return ema_step(ema, force, len, ema_alpha(len));
  }

  void run(const BarSeries<kReads>& bar, size_t n, int64_t len, double* out) {
    const size_t base = bar.close().size() - n;
    const double* close = bar.close().data();
    const double* volume = bar.volume().data() + base;
    std::vector<double> forces(n);
    // The close just before the run, needed for the first change; at the very first bar there is
    // none and the force is na.
    double previous = rt::ago(close, base, 1);
    for (size_t i = 0; i < n; ++i) {
      const double c = close[base + i];
      forces[i] = (c - previous) * volume[i];
      previous = c;
    }
    // len is fixed for a run, so alpha is computed once here, where step derives it again on each
    // call.
    ema_steps(ema, force, forces, len, ema_alpha(len), out);
  }
};

// Needs no series of its own: both averages read the recorded volume directly, and only their two
// states persist between calls.
struct VolumeOscillator {
  static constexpr auto def = indicator("Incr_fn_volume_oscillator_47e5ec", kVolume,
                                        length("_31464_short_length", 5), length("_31465_long_length", 10));
  static constexpr const char* doc =
      "Volume oscillator in percent: the difference of the emas of volume over `short_length` and "
      "`long_length`, relative to the long one. na while the long ema seeds.";
  EmaState short_ema, long_ema;

  double step(const BarSeries<kVolume>& bar, int64_t short_len, int64_t long_len) {
    const double s = ema_step(short_ema, bar.volume(), short_len, ema_alpha(short_len));
    const double l = ema_step(long_ema, bar.volume(), long_len, ema_alpha(long_len));
    // A short average of 120 against a long one of 100 gives 20. If both are 0 the result is 0/0,
    // NaN.
    return 100.0 * ((s - l) / l);
  }

  // Both emas read the bars' volume history. While both recurse they step in one loop, so that
  // their multiply-add chains overlap; any other step is the two seeding or recursing steps.
  void run(const BarSeries<kVolume>& bar, size_t n, int64_t short_len, int64_t long_len, double* out) {
    // Points at the whole history, because the seeding branch looks back by a full length and may
    // reach bars before base.
    const double* h = bar.volume().data();
    const size_t base = bar.volume().size() - n;
    const double short_alpha = ema_alpha(short_len), long_alpha = ema_alpha(long_len);
    EmaState s = short_ema, l = long_ema;  // local copies stay in registers: the stores to out could alias them
    for (size_t i = 0; i < n;) {
      // Tested again after each seeding step and after each exit from the inner loop, so the fast
      // path is taken only when both averages qualify at the same bar.
      if (ema_recurses(s, short_len) && ema_recurses(l, long_len)) {
        double sv = s.value, lv = l.value;
        const size_t from = i;
        while (i < n) {
          const double x0 = h[base + i];
          sv = ema_recurse(sv, x0, short_alpha);
          lv = ema_recurse(lv, x0, long_alpha);
          out[i++] = rt::canonical(100.0 * ((sv - lv) / lv));
          // The bar that produced the NaN is already written and i already advanced, so it is
          // counted below and not computed twice. The outer test then decides afresh how to go on.
          if (rt::is_na(sv) || rt::is_na(lv)) [[unlikely]] break;
        }
        // The inner loop works on sv and lv alone, so steps and value must be brought up to date
        // before the states are consulted again. Entered at i = 3 and left at i = 10, it adds 7
        // steps.
        s.steps = s.steps + static_cast<int64_t>(i - from);
        l.steps = l.steps + static_cast<int64_t>(i - from);
        s.value = sv, l.value = lv;
      } else {
        const size_t t = base + i;
        const double x0 = h[t];
        // The value leaving the window is passed as a callable, so the history is looked up only
        // if ema_next asks for it.
        const double sv = ema_next(s, x0, [&] { return rt::ago(h, t, short_len); }, short_len, short_alpha);
        const double lv = ema_next(l, x0, [&] { return rt::ago(h, t, long_len); }, long_len, long_alpha);
        out[i++] = rt::canonical(100.0 * ((sv - lv) / lv));
      }
    }
    // Without this the next call would resume from the states before this run.
    short_ema = s, long_ema = l;
  }
};

// A bar whose change is na (the first bar included) counts its flow on both sides.
struct MoneyFlowIndex {
  static constexpr auto def = indicator("Incr_fn_money_flow_index_34c580", kVolume, source("_31555_src"),
                                        length("_31556_length", 14));
  static constexpr const char* doc =
      "Money flow index (0-100): the positive share of the money flow (src * volume, split by the "
      "direction of the source) over `length` bars. na until the window is full.";
  Series<double> src, up_flow, down_flow;
  WindowSumState up_sum, down_sum;

  // src must be updated first, as the change compares src[0] with src[1]. A source going from 10
  // to 11 on volume 50 puts 550 in the up flow and 0 in the down flow; an unchanged source puts 0
  // in both.
  double step(const BarSeries<kVolume>& bar, double x, int64_t len) {
    src.update(x);
    const double change = src[0] - src[1];
    const double volume = bar.volume()[0];
    // Both tests are false for a na change, which is what sends the bar to both sides; turning
    // them round to change > 0.0 would drop it. The volume multiplies outside the choice, so a na
    // volume makes both flows na.
    up_flow.update(volume * (change <= 0.0 ? 0.0 : src[0]));
    down_flow.update(volume * (change >= 0.0 ? 0.0 : src[0]));
    const double up = window_sum_step(up_sum, up_flow, len);
    const double down = window_sum_step(down_sum, down_flow, len);
    // Sums of 300 up and 100 down give 100 - 100 / 4 = 75. A down sum of 0 gives 100 when the up
    // sum is positive, and NaN when that is 0 too.
    return 100.0 - 100.0 / (1.0 + up / down);
  }

  void run(const BarSeries<kVolume>& bar, size_t n, std::span<const double> x, int64_t len, double* out) {
    // x must hold exactly n values, since base below is found by counting n back from the end
    // after x was appended.
    const double* s = src.extend_with(x);
    const size_t base = src.size() - n;
    const double* volume = bar.volume().data() + (bar.volume().size() - n);
    // extend makes room for n values at the end of each series; the loop has to fill every slot
    // before the window sums read them.
    double *up = up_flow.extend(n), *down = down_flow.extend(n);
    double previous = rt::ago(s, base, 1);
    for (size_t i = 0; i < n; ++i) {
      const double x0 = s[base + i];
      const double change = x0 - previous;
      up[i] = volume[i] * (change <= 0.0 ? 0.0 : x0);
      down[i] = volume[i] * (change >= 0.0 ? 0.0 : x0);
      previous = x0;
    }
    // Each history comes with its own start offset. The lambda must stay the same expression as
    // the return of step.
    window_sum_pair_steps(up_sum, up_flow.data(), up_flow.size() - n, down_sum, down_flow.data(), down_flow.size() - n,
                          n, len, [](double u, double d) { return 100.0 - 100.0 / (1.0 + u / d); }, out);
  }
};

// A bar with high = low adds no money flow but still counts its volume.
struct ChaikinMoneyFlow {
  static constexpr uint16_t kReads = kHlc | kVolume;
  static constexpr auto def = indicator("Incr_fn_chaikin_money_flow_c5e342", kReads, length("_31375_length", 20));
  static constexpr const char* doc =
      "Chaikin money flow: the sum of money flow volume over the sum of volume over `length` bars. "
      "na until the window is full.";
  Series<double> flow_volume;
  WindowSumState flow_sum, volume_sum;

  double step(const BarSeries<kReads>& bar, int64_t len) {
    const double high = bar.high()[0], low = bar.low()[0], close = bar.close()[0];
    const bool flat = (close == high && close == low) || high == low;
    // For high 10, low 6, close 7 and volume 200 this is (14 - 6 - 10) / 4 * 200 = -100. The
    // grouping differs from the one in Accdist and can round differently, so the two are not
    // interchangeable. A na price fails the equality tests, so the bar is not flat and its flow is
    // NaN.
    flow_volume.update(flat ? 0.0 : ((close + close - low) - high) / (high - low) * bar.volume()[0]);
    const double flows = window_sum_step(flow_sum, flow_volume, len);
    // Both sums have to advance on each bar to cover the same window. A window without flow or
    // volume gives 0/0, NaN.
    return flows / window_sum_step(volume_sum, bar.volume(), len);
  }

  void run(const BarSeries<kReads>& bar, size_t n, int64_t len, double* out) {
    const size_t base = bar.close().size() - n;
    const double *high = bar.high().data() + base, *low = bar.low().data() + base;
    const double *close = bar.close().data() + base, *volume = bar.volume().data() + base;
    double* flows = flow_volume.extend(n);
    for (size_t i = 0; i < n; ++i) {
      const double h = high[i], l = low[i], c = close[i];
      const bool flat = (c == h && c == l) || h == l;
      flows[i] = flat ? 0.0 : ((c + c - l) - h) / (h - l) * volume[i];
    }
    // base was taken from close but fits volume too, as the context records both for the same
    // bars. flow_volume is filled here and gets its own offset.
    window_sum_pair_steps(flow_sum, flow_volume.data(), flow_volume.size() - n, volume_sum, bar.volume().data(), base, n,
                          len, [](double f, double v) { return f / v; }, out);
  }
};

// A bar with a na open or close counts as a decline. With no decline in the window the ratio
// is the advance count itself.
struct AdvanceDeclineRatio {
  static constexpr uint16_t kReads = kOpen | kClose;
  static constexpr auto def = indicator("Incr_fn_advance_decline_ratio_e4d2a8", kReads, length("_31483_length", 9));
  static constexpr const char* doc =
      "Advance/decline ratio: the count of up bars (close > open) over the count of down bars in "
      "the last `length` bars. na until the window is full; inf without down bars.";
  Series<double> advances, declines;
  WindowSumState advance_sum, decline_sum;

  double step(const BarSeries<kReads>& bar, int64_t len) {
    const double open = bar.open()[0], close = bar.close()[0];
    // A bar that closes at its open counts as an advance, so each bar lands on exactly one side.
    const bool advance = !rt::is_na(close) && !rt::is_na(open) && close - open >= 0.0;
    advances.update(advance ? 1.0 : 0.0);
    declines.update(advance ? 0.0 : 1.0);
    const double a = window_sum_step(advance_sum, advances, len);
    const double d = window_sum_step(decline_sum, declines, len);
    // Six advances and three declines give 2; nine advances and no decline give 9. While the sums
    // are na the test is false and a / d stays na.
    return d == 0.0 ? a : a / d;
  }

  void run(const BarSeries<kReads>& bar, size_t n, int64_t len, double* out) {
    const size_t base = bar.close().size() - n;
    const double *open = bar.open().data() + base, *close = bar.close().data() + base;
    double *up = advances.extend(n), *down = declines.extend(n);
    for (size_t i = 0; i < n; ++i) {
      const bool advance = !rt::is_na(close[i]) && !rt::is_na(open[i]) && close[i] - open[i] >= 0.0;
      up[i] = advance ? 1.0 : 0.0;
      down[i] = advance ? 0.0 : 1.0;
    }
    // The zero test is repeated in the lambda because the sums are combined there and not through
    // step.
    window_sum_pair_steps(advance_sum, advances.data(), advances.size() - n, decline_sum, declines.data(),
                          declines.size() - n, n, len, [](double a, double d) { return d == 0.0 ? a : a / d; }, out);
  }
};

}  // namespace tarvo::ind
