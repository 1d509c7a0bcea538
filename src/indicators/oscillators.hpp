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
#include <vector>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/roc.hpp"
#include "indicators/blocks/sma.hpp"
#include "indicators/blocks/wma.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// An ema of a series with its own state, for the indicators that stack several of them.
struct EmaOf {
  EmaState state;
  double step(const Series<double>& x, int64_t len) { return ema_step(state, x, len, ema_alpha(len)); }
};

struct Trix {
  static constexpr auto def = indicator("Incr_fn_trix_4a4a28", kNoBars, source("_31527_src"), length("_31528_length", 18));
  static constexpr const char* doc =
      "TRIX: 10,000 times the one-bar change of the log of a triple ema over `length`. na while the "
      "three emas seed.";
  Series<double> log_src, e1, e2, e3;
  EmaOf ema1, ema2, ema3;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    log_src.update(std::log(x));  // the source itself is only read through its log
    e1.update(ema1.step(log_src, len));
    e2.update(ema2.step(e1, len));
    e3.update(ema3.step(e2, len));
    return 10000.0 * (e3[0] - e3[1]);
  }

  // Each ema over the span in turn, as Dema's run does.
  void run(std::span<const double> x, int64_t len, double* out) {
    const size_t n = x.size();
    const double alpha = ema_alpha(len);
    std::vector<double> logs(n), v1(n), v2(n), v3(n);
    for (size_t i = 0; i < n; ++i) logs[i] = std::log(x[i]);
    ema_steps(ema1.state, log_src, logs, len, alpha, v1.data());
    ema_steps(ema2.state, e1, v1, len, alpha, v2.data());
    ema_steps(ema3.state, e2, v2, len, alpha, v3.data());
    const double* h = e3.extend_with(v3);
    const size_t base = e3.size() - n;
    for (size_t i = 0; i < n; ++i) out[i] = rt::canonical(10000.0 * (h[base + i] - rt::ago(h, base + i, 1)));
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

  double step(const BarSeries<kNoBars>&, double x, int64_t long_len, int64_t short_len) {
    src.update(x);
    pc.update(src[0] - src[1]);
    abs_pc.update(std::fabs(pc[0]));
    pc_long.update(pc_long_ema.step(pc, long_len));
    const double numerator = pc_short_ema.step(pc_long, short_len);
    abs_pc_long.update(abs_long_ema.step(abs_pc, long_len));
    const double denominator = abs_short_ema.step(abs_pc_long, short_len);
    return 100.0 * (numerator / denominator);
  }
};

// The short and the long ema of one source, the common part of macd and the price oscillators.
struct TwoEmas {
  Series<double> src;
  EmaOf short_ema, long_ema;

  std::pair<double, double> step(double x, int64_t short_len, int64_t long_len) {
    src.update(x);
    const double s = short_ema.step(src, short_len);
    return {s, long_ema.step(src, long_len)};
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
    return 100.0 * ((s - l) / l);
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
    const auto [fast, slow] = emas.step(x, std::min(fast_len, slow_len), std::max(fast_len, slow_len));
    return fast - slow;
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
    return ao[0] - ao[1];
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
    const auto barsback = static_cast<int64_t>(static_cast<double>(len) * 0.5 + 1.0);
    return centered ? close[barsback] - ma[0] : close[0] - ma[barsback];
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
    kst.update(s1 + 2.0 * s2 + 3.0 * s3 + 4.0 * s4);
    return {kst[0], sma_step(signal_sma, kst, sig)};
  }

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

  double step(const BarSeries<kNoBars>&, double x, int64_t wma_len, int64_t long_len, int64_t short_len) {
    src.update(x);
    roc_sum.update(roc_of(src, long_len) + roc_of(src, short_len));
    return wma_window(roc_sum, wma_len);
  }
};

}  // namespace tarvo::ind
