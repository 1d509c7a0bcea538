/*
 * Computes statistics over the last len values of a source passed in by the caller; no bar series
 * is read, so each struct keeps the source history itself. The new value has to be in that history
 * before a block evaluates the window, hence step updates src first. A run does the same for a
 * whole span, and its window may reach back into values from earlier calls. The block state goes
 * along with the history, so one object must stay with one source.
 */
#pragma once
// Window statistics: the extremes (value and offset) and the deviations around the window's
// average. Each is its script state plus one step over the shared blocks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "indicators/blocks/dev.hpp"
#include "indicators/blocks/stdev.hpp"
#include "indicators/blocks/window_extreme.hpp"
#include "indicators/indicator_names.hpp"

namespace tarvo::ind {

// The offset of an extreme as the script returns it: 0 for this bar, -k for k bars back.
template <Extreme E>
struct ExtremeBars {
  Series<double> src;
  WindowExtremeState extreme;

  rt::Int step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    const rt::Int offset = extreme_offset<E>(extreme, src, len);
    // The block counts bars back as a positive number, so 3 becomes -3. An offset without a value
    // must be tested before it is dereferenced and is returned as an empty Int.
    return offset ? rt::Int(-*offset) : rt::Int();
  }

  void run(std::span<const double> x, int64_t len, rt::Int* out) {
    // src is not extended here, unlike in ExtremeValue::run: the old history and the new values go
    // to extreme_steps separately. The callback's last argument is not needed for an offset.
    extreme_steps<E>(extreme, src, x, len, [&](size_t i, const rt::Int& offset, const double*) {
      out[i] = offset ? rt::Int(-*offset) : rt::Int();
    });
  }
};

// Keeps the same state as ExtremeBars but returns the extreme itself, as a double, so a missing
// result is na and not an empty Int.
template <Extreme E>
struct ExtremeValue {
  Series<double> src;
  WindowExtremeState extreme;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return extreme_value<E>(extreme, src, len);
  }

  void run(std::span<const double> x, int64_t len, double* out) {
    const double* h = src.extend_with(x);
    // The second position is the index of the first new value. With 100 old and 50 new values it
    // is 100, and for len 14 the first window covers indices 87 to 100, mostly old values.
    extreme_values_at<E>(extreme, h, src.size() - x.size(), x.size(), len, out, true);
  }
};

// Adds only the registration data; step and run are inherited, so an edit in ExtremeBars changes
// Lowestbars too. For the values 5, 9, 9, 7 and length 4 the older 9 wins and the result is -2.
struct Highestbars : ExtremeBars<Extreme::Highest> {
  static constexpr auto def = indicator("Incr_fn_highestbars_056f39", kNoBars, source("_31284_src"), length("_31285_length", 14));
  static constexpr const char* doc =
      "Offset of the highest of the last `length` values, 0 for the current value and -k for k bars "
      "back (the older of equal values wins). None until `length` values have been seen.";
};

struct Lowestbars : ExtremeBars<Extreme::Lowest> {
  static constexpr auto def = indicator("Incr_fn_lowestbars_34667a", kNoBars, source("_31287_src"), length("_31288_length", 14));
  static constexpr const char* doc =
      "Offset of the lowest of the last `length` values, 0 for the current value and -k for k bars "
      "back (the older of equal values wins). None until `length` values have been seen.";
};

// The template argument alone sets the direction; Lowest shares the same inherited code.
struct Highest : ExtremeValue<Extreme::Highest> {
  static constexpr auto def = indicator("Incr_fn_highest_767240", kNoBars, source("_31290_src"), length("_31291_length", 14));
  static constexpr const char* doc =
      "Highest value of the last `length` values. na until `length` values have been seen, and when "
      "the current value is na.";
};

struct Lowest : ExtremeValue<Extreme::Lowest> {
  static constexpr auto def = indicator("Incr_fn_lowest_fb2e79", kNoBars, source("_31293_src"), length("_31294_length", 14));
  static constexpr const char* doc =
      "Lowest value of the last `length` values. na until `length` values have been seen, and when "
      "the current value is na.";
};

// The deviations are absolute, not squared: for 1, 2, 6 the average is 3, the deviations are 2, 1
// and 3, and the result is 2.
struct Dev {
  static constexpr auto def = indicator("Incr_fn_dev_a813c4", kNoBars, source("_31319_src"), length("_31320_length", 14));
  static constexpr const char* doc =
      "Mean absolute deviation of the last `length` values from their simple average. na until the "
      "window is full and whenever a value in it is na.";
  Series<double> src;
  DevState dev;

  double step(const BarSeries<kNoBars>&, double x, int64_t len) {
    src.update(x);
    return dev_step(dev, src, len);
  }

  void run(std::span<const double> x, int64_t len, double* out) {
    // h must be taken after the append, which can move the storage, and stays in use until
    // dev_steps returns.
    const double* h = src.extend_with(x);
    dev_steps(dev, h, src.size() - x.size(), x.size(), len, out);
  }
};

// No default length: a step without one is refused before anything changes.
struct Stdev {
  static constexpr auto def = indicator("Incr_fn_stdev_8dc29c", kNoBars, source("_31332_src"),
                                            required_length("_31333_length"), flag("_31334_biased", true));
  static constexpr const char* doc =
      "Standard deviation of the last `length` values (population when `biased`, else sample); "
      "`length` is required. na until the window is full.";
  Series<double> src;
  StdevState stdev;

  // len is dereferenced without a test, so the caller must have made sure that it holds a value.
  // For 2, 4, 6 the squared deviations add up to 8: biased gives sqrt(8 / 3), about 1.633,
  // unbiased sqrt(8 / 2) = 2.
  double step(const BarSeries<kNoBars>&, double x, const rt::Int& len, bool biased) {
    src.update(x);
    return stdev_step(stdev, src, *len, biased);
  }

  void run(std::span<const double> x, const rt::Int& len, bool biased, double* out) {
    const double* h = src.extend_with(x);
    // Computed after the append, so it is the count of older values and the index of the first new
    // one.
    const size_t base = src.size() - x.size();
    stdev_steps(stdev, h, base, x.size(), *len, biased, out);
  }
};

}  // namespace tarvo::ind
