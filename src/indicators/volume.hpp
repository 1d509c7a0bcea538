#pragma once
// Indicators that weigh price by volume or count bars. Formulas keep the script's order of
// operations, since results are compared bit for bit.
#include <cstdint>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/sma.hpp"
#include "runtime/indicator.hpp"

namespace tarvo::ind {

using rt::BarSeries;
using rt::kClose;
using rt::kHigh;
using rt::kHl2;
using rt::kLow;
using rt::kVolume;
using rt::length;
using rt::Series;

// A running total of close-location-weighted volume; a bar whose flow is na adds nothing, so
// the line is never na.
struct Accdist {
  static constexpr uint16_t kReads = kHigh | kLow | kClose | kVolume;
  static constexpr auto def = rt::indicator("Incr_fn_accdist_494836", kReads);
  double total = 0.0;

  double step(const BarSeries<kReads>& bar) {
    const double high = bar.high()[0], low = bar.low()[0], close = bar.close()[0];
    const double multiplier = ((close - low) - (high - close)) / (high - low);
    const double flow = multiplier * bar.volume()[0];
    total = rt::nz(total) + rt::nz(flow);
    return total;
  }
};

struct EaseOfMovement {
  static constexpr uint16_t kReads = kHl2 | kHigh | kLow | kVolume;
  static constexpr auto def = rt::indicator("Incr_fn_ease_of_movement_97ff69", kReads, length("_31558_length", 14),
                                            rt::integer("_31559_divisor", 10000));
  Series<double> value;
  SmaState sma;

  double step(const BarSeries<kReads>& bar, int64_t len, int64_t divisor) {
    const Series<double>& hl2 = bar.hl2();
    value.update(static_cast<double>(divisor) * (hl2[0] - hl2[1]) * (bar.high()[0] - bar.low()[0]) / bar.volume()[0]);
    return sma_step(sma, value, len);
  }
};

struct ElderForceIndex {
  static constexpr uint16_t kReads = kClose | kVolume;
  static constexpr auto def = rt::indicator("Incr_fn_elder_force_index_c3435a", kReads, length("_31561_length", 13));
  Series<double> force;
  EmaState ema;

  double step(const BarSeries<kReads>& bar, int64_t len) {
    const Series<double>& close = bar.close();
    force.update((close[0] - close[1]) * bar.volume()[0]);
    return ema_step(ema, force, len, ema_alpha(len));
  }
};

struct VolumeOscillator {
  static constexpr auto def = rt::indicator("Incr_fn_volume_oscillator_47e5ec", kVolume,
                                            length("_31464_short_length", 5), length("_31465_long_length", 10));
  EmaState short_ema, long_ema;

  double step(const BarSeries<kVolume>& bar, int64_t short_len, int64_t long_len) {
    const double s = ema_step(short_ema, bar.volume(), short_len, ema_alpha(short_len));
    const double l = ema_step(long_ema, bar.volume(), long_len, ema_alpha(long_len));
    return 100.0 * ((s - l) / l);
  }
};

}  // namespace tarvo::ind
