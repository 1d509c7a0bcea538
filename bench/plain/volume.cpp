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
using plain::Ema;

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
  std::vector<double> force(in.n);
  Ema ema{len};
  for (size_t i = 0; i < in.n; ++i) {
    force[i] = (in.close[i] - (i > 0 ? in.close[i - 1] : kNa)) * in.volume[i];
    out[0][i] = ema.step(force[i], leaving(force.data(), i, len));
  }
}

PLAIN_LOOP(volume_oscillator) {
  const long short_len = in.length(0), long_len = in.length(1);
  Ema fast{short_len}, slow{long_len};
  for (size_t i = 0; i < in.n; ++i) {
    const double s = fast.step(in.volume[i], leaving(in.volume, i, short_len));
    const double l = slow.step(in.volume[i], leaving(in.volume, i, long_len));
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
