/*
 * Turns each bar's prices and volume into one number per step, either a running total or a
 * smoothed or summed window. Apart from that total and the volume oscillator, a step first appends
 * a per-bar quantity to its own series, then passes the series to an average or window sum whose
 * state persists between steps. Offsets such as close[1] count steps, so a series must be updated
 * exactly once per step, before it is read.
 */
#pragma once
// Indicators that weigh price by volume or count bars. Formulas keep the script's order of
// operations, since results are compared bit for bit.
#include <cstdint>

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

  double step(const BarSeries<kReads>& bar) {
    const double high = bar.high()[0], low = bar.low()[0], close = bar.close()[0];
    // With high 12, low 8 and close 11 this is (3 - 1) / 4 = 0.5, so a volume of 100 adds 50. When
    // all three prices are equal it is 0 / 0, which is na.
    const double multiplier = ((close - low) - (high - close)) / (high - low);
    const double flow = multiplier * bar.volume()[0];
    // Without nz on the flow, one na bar would make the total na, and the next step would restart
    // the sum from 0.
    total = rt::nz(total) + rt::nz(flow);
    return total;
  }
};

struct EaseOfMovement {
  // hl2 is computed from high and low, but their own bits are still needed because the step also
  // calls high() and low().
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
    // The first bar has no hl2[1], so its value is na. With divisor 10000, hl2 going from 10 to
    // 10.5, a range of 2 and volume 50000, the value is 0.2.
    value.update(static_cast<double>(divisor) * (hl2[0] - hl2[1]) * (bar.high()[0] - bar.low()[0]) / bar.volume()[0]);
    return sma_step(sma, value, len);
  }
};

struct ElderForceIndex {
  static constexpr uint16_t kReads = kClose | kVolume;
  static constexpr auto def = indicator("Incr_fn_elder_force_index_c3435a", kReads, length("_31561_length", 13));
  static constexpr const char* doc =
      "Elder force index: the ema over `length` of change(close) * volume. na while the ema seeds.";
  Series<double> force;
  EmaState ema;

  double step(const BarSeries<kReads>& bar, int64_t len) {
    const Series<double>& close = bar.close();
    // A close going from 10 to 10.5 on volume 200 gives 100; a falling close gives a negative
    // force.
    force.update((close[0] - close[1]) * bar.volume()[0]);
    return ema_step(ema, force, len, ema_alpha(len));
  }
};

struct VolumeOscillator {
  static constexpr auto def = indicator("Incr_fn_volume_oscillator_47e5ec", kVolume,
                                        length("_31464_short_length", 5), length("_31465_long_length", 10));
  static constexpr const char* doc =
      "Volume oscillator in percent: the difference of the emas of volume over `short_length` and "
      "`long_length`, relative to the long one. na while the long ema seeds.";
  EmaState short_ema, long_ema;

  double step(const BarSeries<kVolume>& bar, int64_t short_len, int64_t long_len) {
    // Each ema needs its own state and must advance on every bar. Values of 120 and 100 give an
    // oscillator of 20.
    const double s = ema_step(short_ema, bar.volume(), short_len, ema_alpha(short_len));
    const double l = ema_step(long_ema, bar.volume(), long_len, ema_alpha(long_len));
    return 100.0 * ((s - l) / l);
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

  double step(const BarSeries<kVolume>& bar, double x, int64_t len) {
    src.update(x);
    const double change = src[0] - src[1];
    const double volume = bar.volume()[0];
    // Comparisons with na are false, so a na change picks src[0] here and below; rewriting the
    // test as change > 0.0 would lose that. An unchanged source adds 0 to both sides.
    up_flow.update(volume * (change <= 0.0 ? 0.0 : src[0]));
    down_flow.update(volume * (change >= 0.0 ? 0.0 : src[0]));
    const double up = window_sum_step(up_sum, up_flow, len);
    const double down = window_sum_step(down_sum, down_flow, len);
    // Sums of 300 up and 100 down give 100 - 100 / 4 = 75. With a positive up sum and a down sum
    // of 0 the ratio is inf and the result 100.
    return 100.0 - 100.0 / (1.0 + up / down);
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
    // The flat test keeps a division by zero out of the window sum. The numerator equals the one
    // in Accdist algebraically but can round differently, so the two are not interchangeable.
    flow_volume.update(flat ? 0.0 : ((close + close - low) - high) / (high - low) * bar.volume()[0]);
    const double flows = window_sum_step(flow_sum, flow_volume, len);
    return flows / window_sum_step(volume_sum, bar.volume(), len);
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
    // A bar that closes at its open counts as an advance. Each bar adds 1 to exactly one of the
    // two series.
    const bool advance = !rt::is_na(close) && !rt::is_na(open) && close - open >= 0.0;
    advances.update(advance ? 1.0 : 0.0);
    declines.update(advance ? 0.0 : 1.0);
    const double a = window_sum_step(advance_sum, advances, len);
    const double d = window_sum_step(decline_sum, declines, len);
    // A na count is not equal to 0, so it takes the division and the result stays na.
    return d == 0.0 ? a : a / d;
  }
};

}  // namespace tarvo::ind
