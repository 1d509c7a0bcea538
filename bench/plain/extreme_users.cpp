// Indicators built on window extremes that TA-Lib does not compute: donchian_channel,
// chande_kroll_stop and choppiness_index.
#include <cmath>
#include <vector>

#include "plain.hpp"

namespace {

using plain::kNa;
using plain::na;
using plain::nz;
using plain::na_max;
using plain::Ema;
using plain::true_range;

// The extreme of the last `len` values, na values skipped: na for the first len - 1 bars and
// when the current value is na. The extreme and its position are kept and
// the window scanned again only when it drops out, as a hand-written loop would; on a tie the
// older value stays.
template <bool Highest>
struct WindowExtreme {
  static constexpr double kWorst = Highest ? -INFINITY : INFINITY;
  size_t len;
  bool seen = false;
  size_t best = 0;
  double value = kWorst;  // x[best]

  static bool beats(double a, double b) { return Highest ? a > b : a < b; }  // false for na

  double next(const double* x, size_t i) {
    const size_t start = i + 1 >= len ? i + 1 - len : 0;
    if (!na(x[i])) {
      if (!seen || best < start) {  // scanned again from the oldest: the first of equals stays
        seen = true, best = i, value = kWorst;
        for (size_t p = start; p <= i; ++p) {
          const double y = x[p];
          if (beats(y, value)) best = p, value = y;
        }
      } else if (beats(x[i], value)) {
        best = i, value = x[i];
      }
    }
    return i + 1 < len || na(x[i]) ? kNa : value;
  }
};

}  // namespace

PLAIN_LOOP(donchian_channel) {
  const size_t len = static_cast<size_t>(in.length(0));
  WindowExtreme<true> highest{len};
  WindowExtreme<false> lowest{len};
  for (size_t i = 0; i < in.n; ++i) {
    const double upper = highest.next(in.high, i), lower = lowest.next(in.low, i);
    out[0][i] = upper;
    out[1][i] = lower;
    out[2][i] = (upper + lower) * 0.5;
  }
}

// Both first stops share one atr: the library's two are the same computation.
PLAIN_LOOP(chande_kroll_stop) {
  const long atr_len = in.length(0), stop_len = in.length(2);
  const double coeff = in.params[1];
  Ema atr{atr_len, 1.0 / static_cast<double>(atr_len)};
  WindowExtreme<true> highest{static_cast<size_t>(atr_len)}, highest_stop{static_cast<size_t>(stop_len)};
  WindowExtreme<false> lowest{static_cast<size_t>(atr_len)}, lowest_stop{static_cast<size_t>(stop_len)};
  std::vector<double> ranges(in.n), high_stops(in.n), low_stops(in.n);
  for (size_t i = 0; i < in.n; ++i) {
    ranges[i] = true_range(in, i);
    const double a = atr.next(ranges, i);
    high_stops[i] = highest.next(in.high, i) - coeff * a;
    low_stops[i] = lowest.next(in.low, i) + coeff * a;
    out[0][i] = highest_stop.next(high_stops.data(), i);
    out[1][i] = lowest_stop.next(low_stops.data(), i);
  }
}

PLAIN_LOOP(choppiness_index) {
  const long len = in.length(0);
  const size_t window = static_cast<size_t>(len);
  // The true range as the library takes it: an atr of length 1, whose seeding after a na
  // differs from the plain range.
  Ema atr{1, 1.0};
  WindowExtreme<true> highest{window};
  WindowExtreme<false> lowest{window};
  std::vector<double> raw(in.n), ranges(in.n);
  long count = 0;
  double sum = 0.0;
  const double log_len = std::log10(static_cast<double>(len));
  for (size_t i = 0; i < in.n; ++i) {
    raw[i] = true_range(in, i);
    ranges[i] = atr.next(raw, i);
    if (!na(ranges[i])) ++count;
    sum = sum + nz(ranges[i]);
    sum = sum - nz(i >= window ? ranges[i - window] : kNa);
    const double s = count < len ? kNa : sum;
    const double range = highest.next(in.high, i) - lowest.next(in.low, i);
    out[0][i] = 100.0 * std::log10(s / range) / log_len;
  }
}
