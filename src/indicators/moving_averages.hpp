/*
 * Averages a source in two ways that have to agree: step takes one value, run takes a span and
 * writes one result per input. Both put the new input into the type's history and read their
 * windows from there, so a value is part of its own average. What must last between calls sits in
 * the members: the histories and, for the recursive or summed averages, a state. Runs that work on
 * such a state write it back at the end, so steps and runs can follow each other on one object. A
 * formula changed in step needs the same change in run.
 */
#pragma once
// The eleven moving averages. Each is its script state plus one step; formulas keep the
// script's order of operations, since results are compared bit for bit.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/osc_steps.hpp"
#include "indicators/blocks/sma.hpp"
#include "indicators/blocks/swma.hpp"
#include "indicators/blocks/wma.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

struct Sma {
  static constexpr auto def = indicator("Incr_fn_sma_73aeaf", kNoBars, source("_31298_src"), length("_31299_length", 14));
  static constexpr const char* doc =
      "Simple moving average: the sum of the last `length` values over `length`. na until `length` "
      "non-na values have been seen (13 steps with the default); after that a na input counts as 0 "
      "in the window.";
  Series<double> src;
  SmaState sma;

  // The value is appended before the average is taken, because sma_step reads its window from src.
  // With length 3 and the inputs 1, 2, 6 the first two steps give na and the third gives 9 / 3 =
  // 3.
  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return sma_step(sma, src, len);
  }
  void run(std::span<const double> x, int64_t len, double* out) {
    sma_steps(sma, src, x, len, out);
  }
};

struct Ema {
  static constexpr auto def = indicator("Incr_fn_ema_ebb8da", kNoBars, source("_31301_src"), length("_31302_length", 14));
  static constexpr const char* doc =
      "Exponential moving average with factor 2 / (length + 1), seeded with the simple average of "
      "the first `length` values (na before). A na input gives na and the next value re-seeds from "
      "the window sum.";
  Series<double> src;
  EmaState ema;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    // The length goes along with the factor because the seed is an average over that many values,
    // while the later steps weigh by the factor. Length 14 gives 2 / 15, about 0.133.
    return ema_step(ema, src, len, ema_alpha(len));
  }
  void run(std::span<const double> x, int64_t len, double* out) {
    ema_steps(ema, src, x, len, ema_alpha(len), out);
  }
};

struct Rma {
  static constexpr auto def = indicator("Incr_fn_rma_16b7fe", kNoBars, source("_31304_src"), length("_31305_length", 14));
  static constexpr const char* doc =
      "Wilder's moving average: an exponential average with factor 1 / length, seeded with the "
      "simple average of the first `length` values (na before). A na input gives na and the next "
      "value re-seeds.";
  Series<double> src;
  EmaState ema;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    // The factor is the one difference from Ema: length 14 gives 1 / 14, which Ema has at length
    // 27 (2 / 28). The two still start apart, since the seed here covers 14 values and there 27.
    return ema_step(ema, src, len, rma_alpha(len));
  }
  void run(std::span<const double> x, int64_t len, double* out) {
    ema_steps(ema, src, x, len, rma_alpha(len), out);
  }
};

struct Wma {
  static constexpr auto def = indicator("Incr_fn_wma_fb28a2", kNoBars, source("_31307_src"), length("_31308_length", 14));
  static constexpr const char* doc =
      "Linearly weighted moving average over `length` values, the newest weighted `length`, the "
      "oldest 1. na for the first length - 1 steps and whenever a value in the window is na.";
  Series<double> src;

  // With length 3 and the values 1, 2, 6 the result is (1 * 1 + 2 * 2 + 3 * 6) / 6 = 23 / 6, about
  // 3.83.
  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return wma_window(src, len);
  }

  // The first new value sits at index src.size() - x.size(), so the first windows of a later run
  // reach back into values from earlier calls. The windows are worked out from the history alone,
  // so there is no state to write back.
  void run(std::span<const double> x, int64_t len, double* out) {
    const double* h = src.extend_with(x);
    wma_windows(h, src.size() - x.size(), x.size(), len, out);
  }
};

// The same computation as wma under its own name.
struct Lwma : Wma {
  // def and doc hide those of Wma, while src, step and run are inherited. A change to the
  // computation in Wma therefore changes this average too.
  static constexpr auto def = indicator("Incr_fn_lwma_38b636", kNoBars, source("_31310_src"), length("_31311_length", 14));
  static constexpr const char* doc =
      "Linearly weighted moving average, the same as wma: the newest of `length` values weighted "
      "`length`, the oldest 1. na for the first length - 1 steps and whenever a value in the window "
      "is na.";
};

struct Hma {
  static constexpr auto def = indicator("Incr_fn_hma_937c41", kNoBars, source("_31313_src"), length("_31314_length", 14));
  static constexpr const char* doc =
      "Hull moving average: the weighted average over floor(sqrt(length)) values of 2 * wma(length "
      "/ 2) - wma(length). na until all three windows are full and whenever a value in them is na.";
  Series<double> src;
  Series<double> raw;

  // Both casts cut off the fraction: length 14 gives half = 7 and root = 3, as the square root is
  // about 3.74. raw then has its first non-na value at step 14, when the long window fills, and
  // the result follows at step 16. raw is updated on every step, also with na, so that it keeps
  // pace with src.
  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    const auto half = static_cast<int64_t>(static_cast<double>(len) * 0.5);
    const auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(len)));
    const double a = wma_window(src, half);
    const double b = wma_window(src, len);
    raw.update((a + a) - b);
    return wma_window(raw, root);
  }

  // The two windows of the source over the span first, then the window of their combination.
  void run(std::span<const double> x, int64_t len, double* out) {
    const size_t n = x.size();
    const auto half = static_cast<int64_t>(static_cast<double>(len) * 0.5);
    const auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(len)));
    const double* h = src.extend_with(x);
    std::vector<double> a(n), b(n);
    wma_windows(h, src.size() - n, n, half, a.data());
    wma_windows(h, src.size() - n, n, len, b.data());
    // Puts the combined values in place of the half-length averages, in the same order of
    // operations as step. They then go into raw, so the last window can also reach combinations
    // from earlier calls.
    for (size_t i = 0; i < n; ++i) a[i] = (a[i] + a[i]) - b[i];
    const double* r = raw.extend_with(a);
    wma_windows(r, raw.size() - n, n, root, out);
  }
};

struct Vwma {
  static constexpr auto def = indicator("Incr_fn_vwma_1b28b8", kVolume, source("_31316_src"), length("_31317_length", 14));
  static constexpr const char* doc =
      "Volume-weighted moving average: sma(src * volume) / sma(volume) over `length` bars. na until "
      "`length` values have been seen; reads the bars' volume.";
  Series<double> src;
  Series<double> pv;
  SmaState sma_pv;
  SmaState sma_volume;

  // With length 2, the sources 10 and 20 and the volumes 1 and 3, the averages are (10 + 60) / 2 =
  // 35 and (1 + 3) / 2 = 2, which gives 17.5. The common divisor cancels out, so the result is the
  // sum of the products over the sum of the volumes.
  double step(const BarSeries<kVolume>& bar, double x, int64_t len) {
    src.update(x);
    pv.update(src[0] * bar.volume()[0]);
    const double p = sma_step(sma_pv, pv, len);
    const double v = sma_step(sma_volume, bar.volume(), len);
    return p / v;
  }

  // Both averages side by side in one pass.
  void run(const BarSeries<kVolume>& bar, size_t n, std::span<const double> x, int64_t len, double* out) {
    double* const src_new = src.extend(n);
    double* const pv_new = pv.extend(n);
    SmaSteps p(sma_pv, pv, n, len), v(sma_volume, bar.volume(), n, len);
    // The bars of this run are already in the bar series, so their volumes are its last n entries.
    // src and pv, in contrast, have only been given room for n values, which the loop fills.
    const double* volume = bar.volume().data() + (bar.volume().size() - n);
    for (size_t i = 0; i < n; ++i) {
      const double x0 = src_new[i] = x[i];
      const double a = p.step(i, pv_new[i] = x0 * volume[i]);
      out[i] = rt::canonical(a / v.step(i, volume[i]));
    }
    // Writes the working states back. Without this the next call would go on from the averages as
    // they were before the run, although the histories have already grown.
    sma_pv = p.at, sma_volume = v.at;
  }
};

struct Swma {
  static constexpr auto def = indicator("Incr_fn_swma_496721", kNoBars, source("_31296_src"));
  static constexpr const char* doc =
      "Symmetrically weighted moving average of the last four values with weights 1/6, 2/6, 2/6, "
      "1/6. na for the first three steps and whenever one of the four values is na.";
  Series<double> src;

  double step(const BarSeries<kNoBars>&, double x) {
    src.update(x);
    return swma_value(src);
  }
  // base is the index of the first new value, so in a later run the first three results also use
  // values from earlier calls. The values 1, 2, 3, 4 give (1 + 4 + 6 + 4) / 6 = 2.5.
  void run(std::span<const double> x, double* out) {
    const double* h = src.extend_with(x);
    const size_t base = src.size() - x.size();
    for (size_t i = 0; i < x.size(); ++i) out[i] = rt::canonical(swma_at(h, base + i));
  }
};

// Fibonacci weights from Binet's formula in floating point: F(L) for the current value down to
// F(1) = 1 for the oldest. Missing and na values count as 0 but keep their weight.
struct Fwma {
  static constexpr auto def = indicator("Incr_fn_fwma_513c70", kNoBars, source("_31548_src"), length("_31549_length", 14));
  static constexpr const char* doc =
      "Fibonacci-weighted moving average over `length` values, the newest weighted F(length), the "
      "oldest F(1) = 1. Never na during warm-up: missing and na values count as 0 but keep their "
      "weight.";
  static constexpr double kPhi = std::bit_cast<double>(uint64_t{0x3ff9e3779b97f4a8});    // 1.618033988749895
  static constexpr double kSqrt5 = std::bit_cast<double>(uint64_t{0x4001e3779b97f4a8});  // 2.23606797749979
  Series<double> src;
  // The weights of the last length seen, newest first, and their sum: they depend on the length
  // alone, so they are worked out once per length instead of with two powers per weight per step.
  std::vector<double> weights;
  double weight_sum = 0.0;
  // The length that weights, weight_sum and weights_overflow belong to. It starts at 0, so the
  // first step with a length of 1 or more works them out.
  int64_t weights_length = 0;
  bool weights_overflow = false;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return at(src.data(), src.size() - 1, len);
  }

  void run(std::span<const double> x, int64_t len, double* out) {
    const double* h = src.extend_with(x);
    const size_t base = src.size() - x.size();
    for (size_t i = 0; i < x.size(); ++i) out[i] = rt::canonical(at(h, base + i, len));
  }

  // The step for value t of the source history h.
  double at(const double* h, size_t t, int64_t len) {
    if (len != weights_length) set_weights(len);
    if (weights_overflow) return rt::kNa;
    double sum_wx = 0.0;
    // Terms past the history are w * 0 = +0.0, which leaves the sum (never -0.0) as it is.
    const size_t n = std::min(static_cast<size_t>(len), t + 1);
    const double* w = weights.data();
    for (size_t i = 0; i < n; ++i) sum_wx = sum_wx + w[i] * rt::nz(h[t - i]);
    // Divides by the full weight sum even while the history is short, which pulls early results
    // towards 0. With length 3 the weights are 2, 1, 1 and their sum is 4: a first input of 10
    // gives 20 / 4 = 5, and after 10, 20, 30 the result is (60 + 20 + 10) / 4 = 22.5.
    return sum_wx / weight_sum;
  }

  void set_weights(int64_t len) {
    // Set before the early return, so an overflowing length is remembered as well and not tested
    // again on each step.
    weights_length = len;
    // Once the first weight overflows, the sums end as (inf or na) / inf: na. Knowing it here
    // gives that result without weights as many as the length.
    weights_overflow = std::isinf(std::pow(kPhi, static_cast<double>(len)));
    // The power exceeds the largest double from length 1475 on. weights and weight_sum then keep
    // what they held for an earlier length; at does not read them while the flag is set, and a
    // change to another length goes through here again.
    if (weights_overflow) return;
    weights.resize(static_cast<size_t>(len));
    weight_sum = 0.0;
    for (int64_t i = 0; i < len; ++i) {
      // k falls from len for the newest value to 1 for the oldest. For k = 3, e is about 4.236 and
      // f about -0.236, so w = 4.472 / 2.236 = 2, up to rounding.
      const auto k = static_cast<double>(len - i);
      const double e = std::pow(kPhi, k);
      const double f = std::pow(-1.0, k) / e;
      const double w = (e - f) / kSqrt5;
      weight_sum = weight_sum + w;
      weights[static_cast<size_t>(i)] = w;
    }
  }
};

struct Dema {
  static constexpr auto def = indicator("Incr_fn_dema_0f3440", kNoBars, source("_31538_src"), length("_31539_length", 9));
  static constexpr const char* doc =
      "Double exponential moving average: 2 * ema - ema(ema), both with `length`. na until the "
      "inner ema has seeded (2 * length - 1 steps, 17 with the default).";
  Series<double> src;
  Series<double> e1;
  EmaState ema1;
  EmaState ema2;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    const double alpha = ema_alpha(len);
    // The first ema is recorded in e1 because the second one reads its input from there, just as
    // the first reads src. The na values of the warm-up are recorded too: with length 9, e1 has
    // its first number at step 9 and its ninth at step 17, which seeds the second ema.
    e1.update(ema_step(ema1, src, len, alpha));
    const double v1 = e1[0];
    const double v2 = ema_step(ema2, e1, len, alpha);
    return (v1 + v1) - v2;
  }

  // Both emas in one loop, the inner one's canonical result the outer one's input (and its
  // history): their recursions then overlap instead of taking one pass each.
  void run(std::span<const double> x, int64_t len, double* out) {
    const size_t n = x.size();
    const double alpha = ema_alpha(len);
    src.extend_with(x);
    double* h1 = e1.extend(n);
    EmaSteps a(ema1, src, n, len, alpha), b(ema2, e1, n, len, alpha);
    for (size_t i = 0; i < n;) {
      if (ema_recurses(a.at, len) && ema_recurses(b.at, len)) {
        // The template arguments are the two emas and the one history to fill; the second ema's
        // values are not kept, as nothing looks back at them. The lambda ignores its last
        // parameter, so 0.0 has no effect. i moves by the count returned, and the loop relies on
        // that being at least 1.
        i += chained_ema_recurse_run<2, 1>(x.data() + i, {h1 + i}, out + i, n - i, {&a, &b}, 0.0,
                                        [](const std::array<double, 2>& v, double) { return (v[0] + v[0]) - v[1]; });
        continue;
      }
      const double v1 = rt::canonical(a.step(i, x[i]));
      h1[i] = v1;
      out[i] = rt::canonical((v1 + v1) - b.step(i, v1));
      ++i;
    }
    ema1 = a.at, ema2 = b.at;
  }
};

struct Tema {
  static constexpr auto def = indicator("Incr_fn_tema_3a0de2", kNoBars, source("_31563_src"), length("_31564_length", 9));
  static constexpr const char* doc =
      "Triple exponential moving average: 3 * ema - 3 * ema(ema) + ema(ema(ema)), all with "
      "`length`. na until the innermost ema has seeded (3 * length - 2 steps, 25 with the default).";
  Series<double> src;
  Series<double> e1;
  Series<double> e2;
  EmaState ema1;
  EmaState ema2;
  EmaState ema3;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    const double alpha = ema_alpha(len);
    e1.update(ema_step(ema1, src, len, alpha));
    e2.update(ema_step(ema2, e1, len, alpha));
    const double v3 = ema_step(ema3, e2, len, alpha);
    // The grouping is repeated in both branches of run and has to stay equal there. Writing 3.0 *
    // (e1 - e2) instead could round differently in the last bit.
    return (3.0 * e1[0] - 3.0 * e2[0]) + v3;
  }

  // As Dema's run, with a third ema.
  void run(std::span<const double> x, int64_t len, double* out) {
    const size_t n = x.size();
    const double alpha = ema_alpha(len);
    src.extend_with(x);
    double* h1 = e1.extend(n);
    double* h2 = e2.extend(n);
    EmaSteps a(ema1, src, n, len, alpha), b(ema2, e1, n, len, alpha), c(ema3, e2, n, len, alpha);
    for (size_t i = 0; i < n;) {
      // Until all three emas pass this test, the single steps below carry the chain. With length 9
      // the third ema gets its first value at step 25, eight steps after the second.
      if (ema_recurses(a.at, len) && ema_recurses(b.at, len) && ema_recurses(c.at, len)) {
        i += chained_ema_recurse_run<3, 2>(
            x.data() + i, {h1 + i, h2 + i}, out + i, n - i, {&a, &b, &c}, 0.0,
            [](const std::array<double, 3>& v, double) { return (3.0 * v[0] - 3.0 * v[1]) + v[2]; });
        continue;
      }
      const double v1 = rt::canonical(a.step(i, x[i]));
      h1[i] = v1;
      const double v2 = rt::canonical(b.step(i, v1));
      h2[i] = v2;
      out[i] = rt::canonical((3.0 * v1 - 3.0 * v2) + c.step(i, v2));
      ++i;
    }
    ema1 = a.at, ema2 = b.at, ema3 = c.at;
  }
};

}  // namespace tarvo::ind
