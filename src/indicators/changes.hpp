#pragma once
// Changes over a span of bars, the bars-since counter and the cross tests.
#include <cstddef>
#include <cstdint>
#include <span>

#include "indicators/blocks/roc.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// The steps of x[0] - x[length] for many values at once: each appended to x, results in out.
inline void momentum_steps(Series<double>& x, std::span<const double> values, int64_t length, double* out) {
  const double* h = x.extend_with(values);
  const size_t base = x.size() - values.size();
  for (size_t i = 0; i < values.size(); ++i) out[i] = rt::canonical(h[base + i] - rt::ago(h, base + i, length));
}

struct Change {
  static constexpr auto def = indicator("Incr_fn_change_0cddd1", kNoBars, source("_31268_src"));
  static constexpr const char* doc =
      "The change from the previous value: x[0] - x[1]. na on the first step and when either value "
      "is na.";
  Series<double> src;

  double step(const BarSeries<kNoBars>&, double x) {
    src.update(x);
    return src[0] - src[1];
  }

  void run(std::span<const double> x, double* out) { momentum_steps(src, x, 1, out); }
};

struct Roc {
  static constexpr auto def = indicator("Incr_fn_roc_969840", kNoBars, source("_31272_src"), length("_31273_length", 14));
  static constexpr const char* doc =
      "Rate of change in percent: 100 * (x[0] - x[length]) / x[length]. na for the first `length` "
      "steps and when either value is na.";
  Series<double> src;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return roc_of(src, len);
  }

  void run(std::span<const double> x, int64_t len, double* out) {
    const double* h = src.extend_with(x);
    const size_t base = src.size() - x.size();
    for (size_t i = 0; i < x.size(); ++i) out[i] = rt::canonical(roc_at(h, base + i, len));
  }
};

struct Momentum {
  static constexpr auto def = indicator("Incr_fn_momentum_7f20e6", kNoBars, source("_31524_src"), length("_31525_length", 10));
  static constexpr const char* doc =
      "Momentum: x[0] - x[length]. na for the first `length` steps (10 with the default) and when "
      "either value is na.";
  Series<double> src;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return src[0] - src[len];
  }

  void run(std::span<const double> x, int64_t len, double* out) { momentum_steps(src, x, len, out); }
};

// Steps since the condition was last true; na until it has been true once. A na condition
// counts as not true. Only the current condition is read, so its history is not kept.
struct Barssince {
  static constexpr auto def = indicator("Incr_fn_barssince_5cf752", kNoBars, condition("_31270_condition"));
  static constexpr const char* doc =
      "Bars since the condition was last true: 0 on a true bar, then counting up. None until the "
      "condition has been true once.";
  rt::Int count;

  rt::Int step(const BarSeries<kNoBars>&, const rt::Bool& c) {
    if (c.value_or(false)) count = 0;
    else if (count) count = *count + 1;
    return count;
  }
};

// The cross tests are na when either current value is na; a missing or na previous value
// makes every previous comparison false.
struct CrossSources {
  Series<double> a;
  Series<double> b;

  bool update(double x, double y) {
    a.update(x);
    b.update(y);
    return !rt::is_na(x) && !rt::is_na(y);
  }
};

struct Crossover : CrossSources {
  static constexpr auto def = indicator("Incr_fn_crossover_84e913", kNoBars, source("_31275_source1"), source("_31276_source2"));
  static constexpr const char* doc =
      "True when source1 crosses above source2: above now, at or below on the previous step. None "
      "when either current value is na.";

  rt::Bool step(const BarSeries<kNoBars>&, double x, double y) {
    if (!update(x, y)) return {};
    return a[0] > b[0] && a[1] <= b[1];
  }
};

struct Crossunder : CrossSources {
  static constexpr auto def = indicator("Incr_fn_crossunder_d9bc47", kNoBars, source("_31278_source1"), source("_31279_source2"));
  static constexpr const char* doc =
      "True when source1 crosses below source2: below now, at or above on the previous step. None "
      "when either current value is na.";

  rt::Bool step(const BarSeries<kNoBars>&, double x, double y) {
    if (!update(x, y)) return {};
    return a[0] < b[0] && a[1] >= b[1];
  }
};

// Both previous comparisons are strict: leaving a touch is not a cross.
struct Cross : CrossSources {
  static constexpr auto def = indicator("Incr_fn_cross_0a6985", kNoBars, source("_31281_source1"), source("_31282_source2"));
  static constexpr const char* doc =
      "True when source1 and source2 have crossed in either direction since the previous step. None "
      "when either current value is na.";

  rt::Bool step(const BarSeries<kNoBars>&, double x, double y) {
    if (!update(x, y)) return {};
    return (a[0] > b[0] && a[1] < b[1]) || (a[0] < b[0] && a[1] > b[1]);
  }
};

}  // namespace tarvo::ind
