#pragma once
// Changes over a span of bars, the bars-since counter and the cross tests.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "indicators/blocks/lanes.hpp"
#include "indicators/blocks/roc.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// The steps of x[0] - x[length] for many values at once: each appended to x, results in out.
// Once x[length] lies inside the history, two steps at a time in lanes (see lanes.hpp).
inline void momentum_steps(Series<double>& x, std::span<const double> values, int64_t length, double* out) {
  const double* h = x.extend_with(values);
  const size_t n = values.size(), base = x.size() - n, back = static_cast<size_t>(length);
  size_t i = 0;
  for (; i < n && base + i < back; ++i) out[i] = rt::canonical(h[base + i] - rt::ago(h, base + i, length));
  const LaneBits na = {std::bit_cast<int64_t>(rt::kNa), std::bit_cast<int64_t>(rt::kNa)};
  for (; i + 2 <= n; i += 2) {
    const Lanes d = load_lanes(h + base + i) - load_lanes(h + base + i - back);
    const LaneBits is_na = d != d;
    const LaneBits bits = (std::bit_cast<LaneBits>(d) & ~is_na) | (na & is_na);
    std::memcpy(out + i, &bits, sizeof bits);
  }
  for (; i < n; ++i) out[i] = rt::canonical(h[base + i] - h[base + i - back]);
}

struct Change {
  static constexpr auto def = indicator("Incr_fn_change_0cddd1", kNoBars, source("_31268_src"));
  static constexpr const char* doc =
      "The change from the previous value: x[0] - x[1]. na on the first step and when either value "
      "is na.";
  double prev = rt::kNa;  // only x[1] is read, so the source's history is not kept

  double step(const BarSeries<kNoBars>&, double x) {
    const double d = x - prev;
    prev = x;
    return d;
  }

  // Two steps at a time in lanes (see lanes.hpp), each lane the step's own subtraction.
  void run(std::span<const double> x, double* out) {
    if (x.empty()) return;
    out[0] = rt::canonical(x[0] - prev);
    const LaneBits na = {std::bit_cast<int64_t>(rt::kNa), std::bit_cast<int64_t>(rt::kNa)};
    size_t i = 1;
    for (; i + 2 <= x.size(); i += 2) {
      const Lanes d = load_lanes(&x[i]) - load_lanes(&x[i - 1]);
      const LaneBits is_na = d != d;
      const LaneBits bits = (std::bit_cast<LaneBits>(d) & ~is_na) | (na & is_na);
      std::memcpy(out + i, &bits, sizeof bits);
    }
    for (; i < x.size(); ++i) out[i] = rt::canonical(x[i] - x[i - 1]);
    prev = x.back();
  }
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

  void run(std::span<const rt::Bool> c, rt::Int* out) {
    bool seen = count.has_value();
    int64_t k = count.value_or(0);
    for (size_t i = 0; i < c.size(); ++i) {
      const bool hit = c[i].value_or(false);
      seen |= hit;
      // 0 on a hit, else one more, without a branch on a condition that goes either way at
      // random. Before the first hit the count runs unread.
      k = (k + 1) & -static_cast<int64_t>(!hit);
      if (seen) out[i] = k;
      else out[i].reset();
    }
    count = seen ? rt::Int(k) : rt::Int();
  }
};

// The cross tests are na when either current value is na; a missing or na previous value
// makes every previous comparison false. Only the current and previous values are read, so
// only the previous ones are kept. The tests combine their comparisons without branches: on
// prices they go either way at random.
struct CrossSources {
  double a1 = rt::kNa;  // source1 and source2 one step ago (na before the first step)
  double b1 = rt::kNa;

  // The cross test t(a0, b0, a1, b1) of one step, after which the values become the previous ones.
  template <class Test>
  rt::Bool update(double x, double y, Test test) {
    const double pa = a1, pb = b1;
    a1 = x, b1 = y;
    if (rt::is_na(x) || rt::is_na(y)) return {};
    return test(x, y, pa, pb);
  }

  // The same over many steps, results in out.
  template <class Test>
  void run(std::span<const double> x, std::span<const double> y, rt::Bool* out, Test test) {
    if (x.empty()) return;
    out[0] = cross_at(x[0], y[0], a1, b1, test);
    for (size_t i = 1; i < x.size(); ++i) out[i] = cross_at(x[i], y[i], x[i - 1], y[i - 1], test);
    a1 = x.back(), b1 = y.back();
  }
  template <class Test>
  static rt::Bool cross_at(double a, double b, double pa, double pb, Test test) {
    const bool r = test(a, b, pa, pb);
    return std::isunordered(a, b) ? rt::Bool() : rt::Bool(r);
  }
};

struct Crossover : CrossSources {
  static constexpr auto def = indicator("Incr_fn_crossover_84e913", kNoBars, source("_31275_source1"), source("_31276_source2"));
  static constexpr const char* doc =
      "True when source1 crosses above source2: above now, at or below on the previous step. None "
      "when either current value is na.";
  static bool test(double a0, double b0, double a1, double b1) {
    const bool above = a0 > b0, was_not = a1 <= b1;  // false for a na previous value
    return above & was_not;
  }

  rt::Bool step(const BarSeries<kNoBars>&, double x, double y) { return update(x, y, test); }
  void run(std::span<const double> x, std::span<const double> y, rt::Bool* out) { CrossSources::run(x, y, out, test); }
};

struct Crossunder : CrossSources {
  static constexpr auto def = indicator("Incr_fn_crossunder_d9bc47", kNoBars, source("_31278_source1"), source("_31279_source2"));
  static constexpr const char* doc =
      "True when source1 crosses below source2: below now, at or above on the previous step. None "
      "when either current value is na.";
  static bool test(double a0, double b0, double a1, double b1) {
    const bool below = a0 < b0, was_not = a1 >= b1;
    return below & was_not;
  }

  rt::Bool step(const BarSeries<kNoBars>&, double x, double y) { return update(x, y, test); }
  void run(std::span<const double> x, std::span<const double> y, rt::Bool* out) { CrossSources::run(x, y, out, test); }
};

// Both previous comparisons are strict: leaving a touch is not a cross.
struct Cross : CrossSources {
  static constexpr auto def = indicator("Incr_fn_cross_0a6985", kNoBars, source("_31281_source1"), source("_31282_source2"));
  static constexpr const char* doc =
      "True when source1 and source2 have crossed in either direction since the previous step. None "
      "when either current value is na.";
  static bool test(double a0, double b0, double a1, double b1) {
    const bool above = a0 > b0, below = a0 < b0, was_below = a1 < b1, was_above = a1 > b1;
    return (above & was_below) | (below & was_above);
  }

  rt::Bool step(const BarSeries<kNoBars>&, double x, double y) { return update(x, y, test); }
  void run(std::span<const double> x, std::span<const double> y, rt::Bool* out) { CrossSources::run(x, y, out, test); }
};

}  // namespace tarvo::ind
