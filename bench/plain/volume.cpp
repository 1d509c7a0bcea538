// Volume indicators TA-Lib does not compute: ease of movement, elder force index, volume
// oscillator, chaikin money flow, advance/decline ratio. Window sums count the non-na values of
// the whole history and treat na as 0; emas seed from the window average and seed again after
// a na breaks the recursion.
#include <vector>

#include "plain.hpp"

namespace {

using plain::kNa;
using plain::na;
using plain::nz;

// The value `len` places before element i of x, na before the first.
inline double leaving(const double* x, size_t i, long len) {
  return i >= static_cast<size_t>(len) ? x[i - static_cast<size_t>(len)] : kNa;
}

struct WindowSum {
  long count = 0;
  double sum = 0.0;
  double next(double x0, double out, long len) {
    if (!na(x0)) ++count;
    sum = sum + nz(x0);
    sum = sum - nz(out);
    return count < len ? kNa : sum;
  }
};

struct Ema {
  long steps = 0, count = 0;
  double sum = 0.0, value = kNa;
  double next(double x0, double out, long len, double alpha) {
    ++steps;
    if (steps < len || na(value)) {
      if (!na(x0)) ++count;
      sum = sum + nz(x0) - nz(out);
      value = count < len ? kNa : sum / static_cast<double>(len);
    } else {
      value = value * (1.0 - alpha) + alpha * x0;
    }
    return value;
  }
};

inline double ema_alpha(long len) { return 2.0 / (static_cast<double>(len) + 1.0); }

}  // namespace

PLAIN_LOOP(ease_of_movement) {
  const long len = in.length(0);
  const double divisor = in.params[1];
  std::vector<double> value(in.n);
  WindowSum sma;
  double previous = kNa;
  for (size_t i = 0; i < in.n; ++i) {
    const double mid = (in.high[i] + in.low[i]) * 0.5;
    value[i] = divisor * (mid - previous) * (in.high[i] - in.low[i]) / in.volume[i];
    previous = mid;
    out[0][i] = sma.next(value[i], leaving(value.data(), i, len), len) / static_cast<double>(len);
  }
}

PLAIN_LOOP(elder_force_index) {
  const long len = in.length(0);
  const double alpha = ema_alpha(len);
  std::vector<double> force(in.n);
  Ema ema;
  for (size_t i = 0; i < in.n; ++i) {
    force[i] = (in.close[i] - (i > 0 ? in.close[i - 1] : kNa)) * in.volume[i];
    out[0][i] = ema.next(force[i], leaving(force.data(), i, len), len, alpha);
  }
}

PLAIN_LOOP(volume_oscillator) {
  const long short_len = in.length(0), long_len = in.length(1);
  const double short_alpha = ema_alpha(short_len), long_alpha = ema_alpha(long_len);
  Ema fast, slow;
  for (size_t i = 0; i < in.n; ++i) {
    const double s = fast.next(in.volume[i], leaving(in.volume, i, short_len), short_len, short_alpha);
    const double l = slow.next(in.volume[i], leaving(in.volume, i, long_len), long_len, long_alpha);
    out[0][i] = 100.0 * ((s - l) / l);
  }
}

PLAIN_LOOP(chaikin_money_flow) {
  const long len = in.length(0);
  std::vector<double> flow(in.n);
  WindowSum flows, volumes;
  for (size_t i = 0; i < in.n; ++i) {
    const double h = in.high[i], l = in.low[i], c = in.close[i];
    const bool flat = (c == h && c == l) || h == l;
    flow[i] = flat ? 0.0 : ((c + c - l) - h) / (h - l) * in.volume[i];
    const double f = flows.next(flow[i], leaving(flow.data(), i, len), len);
    out[0][i] = f / volumes.next(in.volume[i], leaving(in.volume, i, len), len);
  }
}

PLAIN_LOOP(advance_decline_ratio) {
  const long len = in.length(0);
  std::vector<double> up(in.n);
  WindowSum advances, declines;
  for (size_t i = 0; i < in.n; ++i) {
    up[i] = !na(in.close[i]) && !na(in.open[i]) && in.close[i] - in.open[i] >= 0.0 ? 1.0 : 0.0;
    const double a = advances.next(up[i], i >= static_cast<size_t>(len) ? up[i - len] : kNa, len);
    const double d = declines.next(1.0 - up[i], i >= static_cast<size_t>(len) ? 1.0 - up[i - len] : kNa, len);
    out[0][i] = d == 0.0 ? a : a / d;
  }
}
