/*
 * Builds oscillators by feeding a source, or its log, change or rate of change, through moving
 * averages and then taking differences, ratios or weighted sums of them. step does this for one
 * value and run for many, with the averages advanced side by side where they carry a state. Series
 * that are looked back at are members, and so is the state of each average, which belongs to the
 * one series it is fed from. Each stage must be recorded before the next one reads it. A run ends
 * by storing its working states, so that a later step or run goes on from there.
 */
#pragma once
// Oscillators built from moving averages and rates of change of one source. Formulas keep the
// script's order of operations, since results are compared bit for bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/osc_steps.hpp"
#include "indicators/blocks/roc.hpp"
#include "indicators/blocks/sma.hpp"
#include "indicators/blocks/wma.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// An ema of a series with its own state, for the indicators that stack several of them.
struct EmaOf {
  EmaState state;
  // Works out the factor from the length on each call. The runs do not come through here: they
  // hand state to an EmaSteps and store the advanced state back afterwards. One object must stay
  // with one series, because state carries that series' average from step to step.
  double step(const Series<double>& x, int64_t len) { return ema_step(state, x, len, ema_alpha(len)); }
};

struct Trix {
  static constexpr auto def = indicator("Incr_fn_trix_4a4a28", kNoBars, source("_31527_src"), length("_31528_length", 18));
  static constexpr const char* doc =
      "TRIX: 10,000 times the one-bar change of the log of a triple ema over `length`. na while the "
      "three emas seed.";
  Series<double> log_src, e1, e2, e3;
  EmaOf ema1, ema2, ema3;

  // Each average is recorded before the next one reads it. With length 18 the third ema has its
  // first value at step 18 + 17 + 17 = 52, and the result starts at step 53 because it also needs
  // e3[1]. A source of 0 has the log minus infinity and a negative one has NaN, so such input
  // spoils the averages rather than being skipped.
  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    log_src.update(std::log(x));  // the source itself is only read through its log
    e1.update(ema1.step(log_src, len));
    e2.update(ema2.step(e1, len));
    e3.update(ema3.step(e2, len));
    // A smoothed log that moves from 4.6050 to 4.6052 gives 2.
    return 10000.0 * (e3[0] - e3[1]);
  }

  // The logs first (a call in the loop would spill the averages on every step), then the three
  // emas side by side.
  void run(std::span<const double> x, int64_t len, double* out) {
    const size_t n = x.size();
    double* const logs = log_src.extend(n);
    for (size_t i = 0; i < n; ++i) logs[i] = std::log(x[i]);
    double* const v1 = e1.extend(n);
    double* const v2 = e2.extend(n);
    double* const v3 = e3.extend(n);
    const double alpha = ema_alpha(len);
    EmaSteps a(ema1.state, log_src, n, len, alpha), b(ema2.state, e1, n, len, alpha), c(ema3.state, e2, n, len, alpha);
    // The last third-ema value of the earlier calls, at the index just before the new slots. It
    // stands for e3[1] in the first new result, so a run continues the line where the last call
    // left it.
    double previous = rt::ago(e3.data(), e3.size() - n, 1);
    for (size_t i = 0; i < n;) {
      if (ema_recurses(a.at, len) && ema_recurses(b.at, len) && ema_recurses(c.at, len)) {
        // Unlike in Dema and Tema, the history of the last ema is filled too, as the result needs
        // its value one step back. previous goes in as that value for the first step of the
        // stretch, and the lambda receives it as last.
        const size_t done = chained_ema_recurse_run<3, 3>(logs + i, {v1 + i, v2 + i, v3 + i}, out + i, n - i, {&a, &b, &c},
                                                          previous, [](const std::array<double, 3>& v, double last) {
                                                            return 10000.0 * (v[2] - last);
                                                          });
        i += done;
        // i has already moved on, so i - 1 is the last step the call took. Without this the next
        // result would be measured against a value from before the stretch.
        previous = v3[i - 1];
        continue;
      }
      // Works from the inside out: each ema's value is stored in its history and passed on as the
      // next ema's input.
      const double t = v3[i] = c.step(i, v2[i] = b.step(i, v1[i] = a.step(i, logs[i])));
      out[i] = rt::canonical(10000.0 * (t - previous));
      previous = t;
      ++i;
    }
    ema1.state = a.at, ema2.state = b.at, ema3.state = c.at;
  }
};

struct TrueStrengthIndex {
  static constexpr auto def = indicator("Incr_fn_true_strength_index_31df01", kNoBars, source("_31530_src"),
                                        length("_31531_long_length", 25), length("_31532_short_length", 13));
  static constexpr const char* doc =
      "True strength index: the change of the source smoothed twice (ema over `long_length`, then "
      "over `short_length`) over its absolute change smoothed the same way. na while the emas seed.";
  Series<double> src, pc, abs_pc, pc_long, abs_pc_long;
  EmaOf pc_long_ema, pc_short_ema, abs_long_ema, abs_short_ema;

  // The first change is na, as there is no earlier source value. With the defaults the changes
  // start at step 2, the long emas at step 26 and the short ones over them at step 38, where the
  // first result appears.
  double step(const BarSeries<kNoBars>&, double x, int64_t long_len, int64_t short_len) {
    src.update(x);
    pc.update(src[0] - src[1]);
    abs_pc.update(std::fabs(pc[0]));
    pc_long.update(pc_long_ema.step(pc, long_len));
    const double numerator = pc_short_ema.step(pc_long, short_len);
    abs_pc_long.update(abs_long_ema.step(abs_pc, long_len));
    const double denominator = abs_short_ema.step(abs_pc_long, short_len);
    // The absolute changes go through the same two smoothings, so the ratio stays within -1 and 1
    // and the result within -100 and 100, apart from rounding. A source that only rises gives 100,
    // since both chains then carry the same values. When both averages are 0 the result is 0 / 0,
    // which is NaN.
    return 100.0 * (numerator / denominator);
  }

  // The four emas side by side in one pass.
  void run(std::span<const double> x, int64_t long_len, int64_t short_len, double* out) {
    const size_t n = x.size();
    double* const src_new = src.extend(n);
    double* const pc_new = pc.extend(n);
    double* const abs_new = abs_pc.extend(n);
    double* const pc_long_new = pc_long.extend(n);
    double* const abs_long_new = abs_pc_long.extend(n);
    const double long_alpha = ema_alpha(long_len), short_alpha = ema_alpha(short_len);
    // The short emas are bound to the outputs of the long ones, pc_long and abs_pc_long, and not
    // to the changes themselves. The lengths and factors have to be paired in the same way.
    EmaSteps pc_l(pc_long_ema.state, pc, n, long_len, long_alpha);
    EmaSteps pc_s(pc_short_ema.state, pc_long, n, short_len, short_alpha);
    EmaSteps abs_l(abs_long_ema.state, abs_pc, n, long_len, long_alpha);
    EmaSteps abs_s(abs_short_ema.state, abs_pc_long, n, short_len, short_alpha);
    // The source value just before this run, for the first change. The loop then carries it along
    // in x1 and need not look back into the history.
    double x1 = rt::ago(src.data(), src.size() - n, 1);
    for (size_t i = 0; i < n; ++i) {
      const double x0 = src_new[i] = x[i];
      const double change = pc_new[i] = x0 - x1;
      x1 = x0;
      const double abs_change = abs_new[i] = std::fabs(change);
      const double numerator = pc_s.step(i, pc_long_new[i] = pc_l.step(i, change));
      const double denominator = abs_s.step(i, abs_long_new[i] = abs_l.step(i, abs_change));
      out[i] = rt::canonical(100.0 * (numerator / denominator));
    }
    pc_long_ema.state = pc_l.at, pc_short_ema.state = pc_s.at;
    abs_long_ema.state = abs_l.at, abs_short_ema.state = abs_s.at;
  }
};

// The short and the long ema of one source, the common part of macd and the price oscillators.
struct TwoEmas {
  Series<double> src;
  EmaOf short_ema, long_ema;

  // One history serves both emas, so src is updated once and before either of them. The pair is in
  // the order short, long, which is also the order of the arguments that run gives to result.
  std::pair<double, double> step(double x, int64_t short_len, int64_t long_len) {
    src.update(x);
    const double s = short_ema.step(src, short_len);
    return {s, long_ema.step(src, long_len)};
  }

  // The steps for many values at once, both emas side by side; out[i] = result(short, long).
  template <class Result>
  void run(std::span<const double> x, int64_t short_len, int64_t long_len, double* out, Result&& result) {
    const size_t n = x.size();
    src.extend_with(x);
    EmaSteps s(short_ema.state, src, n, short_len, ema_alpha(short_len));
    EmaSteps l(long_ema.state, src, n, long_len, ema_alpha(long_len));
    for (size_t i = 0; i < n;) {
      if (ema_recurses(s.at, short_len) && ema_recurses(l.at, long_len)) {
        // Takes a whole stretch once both emas pass the test above and applies result to each
        // pair. i moves by the count returned, so the loop depends on at least one step being
        // taken.
        i += two_ema_recurse_run(x.data() + i, out + i, n - i, s, l, result);
        continue;
      }
      const double x0 = x[i];
      const double a = s.step(i, x0);
      out[i] = rt::canonical(result(a, l.step(i, x0)));
      ++i;
    }
    short_ema.state = s.at, long_ema.state = l.at;
  }
};

struct Macd {
  static constexpr auto def = indicator("Incr_fn_macd_e5fd69", kNoBars, source("_31418_src"),
                                        length("_31419_short_length", 12), length("_31420_long_length", 26));
  static constexpr const char* doc =
      "MACD line: ema(src, short_length) - ema(src, long_length). na while the long ema seeds.";
  TwoEmas emas;

  double step(const BarSeries<kNoBars>&, double x, int64_t short_len, int64_t long_len) {
    const auto [s, l] = emas.step(x, short_len, long_len);
    return s - l;
  }
  void run(std::span<const double> x, int64_t short_len, int64_t long_len, double* out) {
    // The lambda repeats the formula of step, and the two have to change together. The same holds
    // for the other users of TwoEmas.
    emas.run(x, short_len, long_len, out, [](double s, double l) { return s - l; });
  }
};

struct PriceOscillator {
  static constexpr auto def = indicator("Incr_fn_price_oscillator_81421b", kNoBars, source("_31423_src"),
                                        length("_31424_short_length", 12), length("_31425_long_length", 26));
  static constexpr const char* doc =
      "Percentage price oscillator: 100 * (ema(short_length) - ema(long_length)) / "
      "ema(long_length). na while the long ema seeds.";
  TwoEmas emas;

  double step(const BarSeries<kNoBars>&, double x, int64_t short_len, int64_t long_len) {
    const auto [s, l] = emas.step(x, short_len, long_len);
    // Divides before scaling, and run does the same: 100.0 * (s - l) / l could round differently.
    // A short ema of 102 over a long one of 100 gives 100 * (2 / 100) = 2.
    return 100.0 * ((s - l) / l);
  }
  void run(std::span<const double> x, int64_t short_len, int64_t long_len, double* out) {
    emas.run(x, short_len, long_len, out, [](double s, double l) { return 100.0 * ((s - l) / l); });
  }
};

// The fast average always takes the smaller length, whichever argument carries it.
struct AbsolutePriceOscillator {
  static constexpr auto def = indicator("Incr_fn_absolute_price_oscillator_2d8afd", kNoBars, source("_31501_src"),
                                        length("_31502_fast_length", 12), length("_31503_slow_length", 26));
  static constexpr const char* doc =
      "Absolute price oscillator: ema(src, fast_length) - ema(src, slow_length). na while the slow "
      "ema seeds.";
  TwoEmas emas;

  double step(const BarSeries<kNoBars>&, double x, int64_t fast_len, int64_t slow_len) {
    // The lengths 26 and 12 give the same result as 12 and 26, and equal lengths give 0 once
    // seeded. The states belong to the smaller and the larger length, not to the argument they
    // came from.
    const auto [fast, slow] = emas.step(x, std::min(fast_len, slow_len), std::max(fast_len, slow_len));
    return fast - slow;
  }
  void run(std::span<const double> x, int64_t fast_len, int64_t slow_len, double* out) {
    emas.run(x, std::min(fast_len, slow_len), std::max(fast_len, slow_len), out,
             [](double fast, double slow) { return fast - slow; });
  }
};

// The slow length comes first and defaults to 5: with the defaults the line is the 34-bar
// average minus the 5-bar one.
struct AwesomeOscillator {
  static constexpr auto def = indicator("Incr_fn_awesome_oscillator_1a1349", kNoBars, source("_31342_src"),
                                        length("_31343_slow_length", 5), length("_31344_fast_length", 34));
  static constexpr const char* doc =
      "Awesome oscillator: sma(src, slow_length) - sma(src, fast_length) (note the argument names: "
      "by default a 5-bar minus a 34-bar average). na until the longer window is full.";
  Series<double> src, ao;
  SmaState fast_sma, slow_sma;

  double step(const BarSeries<kNoBars>&, double x, int64_t slow_len, int64_t fast_len) {
    src.update(x);
    const double fast = sma_step(fast_sma, src, fast_len);
    const double slow = sma_step(slow_sma, src, slow_len);
    ao.update(fast - slow);
    // The value returned is the change of the line since the last step, while ao keeps the line
    // itself for the next call. With the defaults the line starts at step 34, when the longer
    // window is full, and the result one step later. Averages of 50 and 53 give a line of -3; if
    // it was -5 the step before, the result is 2.
    return ao[0] - ao[1];
  }

  void run(std::span<const double> x, int64_t slow_len, int64_t fast_len, double* out) {
    const size_t n = x.size();
    double* const fresh = src.extend(n);
    double* const ao_new = ao.extend(n);
    SmaSteps fast(fast_sma, src, n, fast_len), slow(slow_sma, src, n, slow_len);
    // Read before the loop fills ao: the line of the last earlier step, which the first new result
    // is measured against.
    double previous = rt::ago(ao.data(), ao.size() - n, 1);
    for (size_t i = 0; i < n; ++i) {
      const double x0 = fresh[i] = x[i];
      const double f = fast.step(i, x0);
      const double line = ao_new[i] = f - slow.step(i, x0);
      out[i] = rt::canonical(line - previous);
      previous = line;
    }
    fast_sma = fast.at, slow_sma = slow.at;
  }
};

struct DetrendedPriceOscillator {
  static constexpr auto def = indicator("Incr_fn_detrended_price_oscillator_93b509", kClose,
                                        length("_31489_length", 21), flag("_31490_centered", false));
  static constexpr const char* doc =
      "Detrended price oscillator: the source minus its simple average over `length`, shifted back "
      "length / 2 + 1 bars (against the close when `centered`). na while the window fills.";
  Series<double> ma;
  SmaState sma;

  double step(const BarSeries<kClose>& bar, int64_t len, bool centered) {
    const Series<double>& close = bar.close();
    ma.update(sma_step(sma, close, len));
    // The cast drops the fraction, so the lengths 20 and 21 both give 11.
    const auto barsback = static_cast<int64_t>(static_cast<double>(len) * 0.5 + 1.0);
    // Both forms look back, never ahead. With length 21 the average starts at bar 20, counted from
    // 0. The centered form sets the close of 11 bars ago against the current average and can start
    // there; the other sets the current close against the average of 11 bars ago and starts at bar
    // 31.
    return centered ? close[barsback] - ma[0] : close[0] - ma[barsback];
  }

  void run(const BarSeries<kClose>& bar, size_t n, int64_t len, bool centered, double* out) {
    double* const ma_new = ma.extend(n);
    SmaSteps average(sma, bar.close(), n, len);
    const double* close = bar.close().data();
    const double* m = ma.data();
    // The close series and ma each get their own index for the first new value, so the loop does
    // not rely on the two being equally long. The new averages written through ma_new are read
    // back later through m.
    const size_t base = bar.close().size() - n, ma_base = ma.size() - n;
    const auto barsback = static_cast<int64_t>(static_cast<double>(len) * 0.5 + 1.0);
    for (size_t i = 0; i < n; ++i) {
      const double c = close[base + i];
      const double m0 = ma_new[i] = average.step(i, c);
      out[i] = rt::canonical(centered ? rt::ago(close, base + i, barsback) - m0 : c - rt::ago(m, ma_base + i, barsback));
    }
    sma = average.at;
  }
};

// Result: (kst, signal). Four rates of change, each smoothed by its own sma, weighted 1 to 4.
struct KnowSureThing {
  static constexpr auto def = indicator(
      "Incr_fn_know_sure_thing_4417d6", kNoBars, source("_31507_src"), length("_31508_roc_length1", 10),
      length("_31509_roc_length2", 15), length("_31510_roc_length3", 20), length("_31511_roc_length4", 30),
      length("_31512_sma_length1", 10), length("_31513_sma_length2", 10), length("_31514_sma_length3", 10),
      length("_31515_sma_length4", 15), length("_31516_sig_length", 9));
  static constexpr const char* doc =
      "Know sure thing: a weighted sum (1, 2, 3, 4) of four smoothed rates of change, and its "
      "simple average over `sig_length`, as (kst, signal). With the defaults kst starts at bar 44.";
  static constexpr const char* outputs = "kst,signal";
  Series<double> src, kst;
  std::array<Series<double>, 4> rocs;
  std::array<SmaState, 4> roc_smas;
  SmaState signal_sma;

  std::tuple<double, double> step(const BarSeries<kNoBars>&, double x, int64_t roc1, int64_t roc2, int64_t roc3,
                                  int64_t roc4, int64_t sma1, int64_t sma2, int64_t sma3, int64_t sma4, int64_t sig) {
    src.update(x);
    const double s1 = smoothed_roc(0, roc1, sma1);
    const double s2 = smoothed_roc(1, roc2, sma2);
    const double s3 = smoothed_roc(2, roc3, sma3);
    const double s4 = smoothed_roc(3, roc4, sma4);
    // The sum is na as long as one term is, so the slowest pair sets the start: with the defaults
    // the fourth rate begins at bar 30, counted from 0, and its 15-value average at bar 44.
    // Smoothed rates of 1, 2, 3 and 4 give 1 + 4 + 9 + 16 = 30.
    kst.update(s1 + 2.0 * s2 + 3.0 * s3 + 4.0 * s4);
    // The signal averages the values just recorded in kst, so that update has to come first. With
    // a length of 9 it starts eight bars after kst, at bar 52.
    return {kst[0], sma_step(signal_sma, kst, sig)};
  }

  // The five averages side by side in one pass.
  void run(std::span<const double> x, int64_t roc1, int64_t roc2, int64_t roc3, int64_t roc4, int64_t sma1,
           int64_t sma2, int64_t sma3, int64_t sma4, int64_t sig, std::tuple<double, double>* out) {
    const size_t n = x.size();
    double* const fresh = src.extend(n);
    double* const r1 = rocs[0].extend(n);
    double* const r2 = rocs[1].extend(n);
    double* const r3 = rocs[2].extend(n);
    double* const r4 = rocs[3].extend(n);
    double* const kst_new = kst.extend(n);
    SmaSteps a1(roc_smas[0], rocs[0], n, sma1), a2(roc_smas[1], rocs[1], n, sma2);
    SmaSteps a3(roc_smas[2], rocs[2], n, sma3), a4(roc_smas[3], rocs[3], n, sma4);
    SmaSteps signal(signal_sma, kst, n, sig);
    const double* h = src.data();
    const size_t base = src.size() - n;
    for (size_t i = 0; i < n; ++i) {
      const size_t t = base + i;
      // Must come before the rates below: they read the current value from the history at index t,
      // which is this slot.
      fresh[i] = x[i];
      const double s1 = a1.step(i, r1[i] = roc_at(h, t, roc1));
      const double s2 = a2.step(i, r2[i] = roc_at(h, t, roc2));
      const double s3 = a3.step(i, r3[i] = roc_at(h, t, roc3));
      const double s4 = a4.step(i, r4[i] = roc_at(h, t, roc4));
      const double k = kst_new[i] = s1 + 2.0 * s2 + 3.0 * s3 + 4.0 * s4;
      out[i] = rt::canonical(std::tuple<double, double>{k, signal.step(i, k)});
    }
    roc_smas[0] = a1.at, roc_smas[1] = a2.at, roc_smas[2] = a3.at, roc_smas[3] = a4.at;
    signal_sma = signal.at;
  }

  // k selects a history of rates and the sma that belongs to it. Each call appends to that
  // history, so a step may call this just once per k, and only after src has the new value.
  double smoothed_roc(size_t k, int64_t roc_len, int64_t sma_len) {
    rocs[k].update(roc_of(src, roc_len));
    return sma_step(roc_smas[k], rocs[k], sma_len);
  }
};

struct CoppockCurve {
  static constexpr auto def = indicator("Incr_fn_coppock_curve_766084", kNoBars, source("_31407_src"),
                                        length("_31408_wma_length", 10), length("_31409_long_roc_length", 14),
                                        length("_31410_short_roc_length", 11));
  static constexpr const char* doc =
      "Coppock curve: the weighted moving average over `wma_length` of the sum of two rates of "
      "change (`long_roc_length` and `short_roc_length`). na while the windows fill.";
  Series<double> src, roc_sum;

  // With the defaults the longer rate starts at bar 14, counted from 0, and the tenth sum
  // completes the weighted window at bar 23.
  double step(const BarSeries<kNoBars>&, double x, int64_t wma_len, int64_t long_len, int64_t short_len) {
    src.update(x);
    roc_sum.update(roc_of(src, long_len) + roc_of(src, short_len));
    return wma_window(roc_sum, wma_len);
  }

  void run(std::span<const double> x, int64_t wma_len, int64_t long_len, int64_t short_len, double* out) {
    const size_t n = x.size();
    const double* h = src.extend_with(x);
    const size_t base = src.size() - n;
    double* const sums = roc_sum.extend(n);
    // All sums can be worked out before the averages, because the weighted window carries no state
    // from step to step. The whole span is already in the history, but each rate looks only at
    // index base + i and earlier, so no result depends on later input.
    for (size_t i = 0; i < n; ++i) sums[i] = roc_at(h, base + i, long_len) + roc_at(h, base + i, short_len);
    wma_windows(roc_sum.data(), roc_sum.size() - n, n, wma_len, out);
  }
};

}  // namespace tarvo::ind
