// Oscillators and averages that TA-Lib does not compute: true strength index, awesome oscillator,
// detrended price oscillator, coppock curve, know sure thing, vwma and swma. Intermediate series
// live in rings as long as their windows: full-length scratch arrays would cost a page fault per
// 4 KiB, more than the arithmetic.
#include <cmath>
#include <vector>

#include "plain.hpp"

namespace {

using plain::kNa;
using plain::na;
using plain::nz;
using plain::Ema;

// x[i - k], na before the first element.
double back(const double* x, size_t i, long k) { return static_cast<size_t>(k) <= i ? x[i - k] : kNa; }

// The newest values of a series, enough to look `len` values back: a power-of-two ring.
struct Ring {
  std::vector<double> v;
  size_t mask;
  size_t count = 0;
  explicit Ring(long len) {
    size_t c = 1;
    while (c < static_cast<size_t>(len) + 1) c <<= 1;
    v.assign(c, kNa);
    mask = c - 1;
  }
  double push(double x) { return v[count++ & mask] = x; }
  // The value k before the newest, na before the first.
  double back(long k) const { return static_cast<size_t>(k) < count ? v[(count - 1 - k) & mask] : kNa; }
};

// The window-sum rule of the library's sma: na counts as 0, na until `len` non-na values.
struct Sma {
  long len;
  long count = 0;
  double sum = 0.0;
  double step(double x0, double leaving) {
    if (!na(x0)) ++count;
    sum = sum + nz(x0);
    sum = sum - nz(leaving);
    return count < len ? kNa : sum / static_cast<double>(len);
  }
};

double roc(const double* x, size_t i, long len) {
  const double base = back(x, i, len);
  return 100.0 * (x[i] - base) / base;
}

}  // namespace

PLAIN_LOOP(true_strength_index) {
  const double* x = in.sources[0];
  const long long_len = in.length(0), short_len = in.length(1);
  Ring pc(long_len), apc(long_len), pc_long(short_len), apc_long(short_len);
  Ema pc_long_ema{long_len}, pc_short_ema{short_len}, apc_long_ema{long_len}, apc_short_ema{short_len};
  for (size_t i = 0; i < in.n; ++i) {
    const double change = pc.push(x[i] - back(x, i, 1));
    const double abs_change = apc.push(std::fabs(change));
    const double pl = pc_long.push(pc_long_ema.step(change, pc.back(long_len)));
    const double num = pc_short_ema.step(pl, pc_long.back(short_len));
    const double apl = apc_long.push(apc_long_ema.step(abs_change, apc.back(long_len)));
    const double den = apc_short_ema.step(apl, apc_long.back(short_len));
    out[0][i] = 100.0 * (num / den);
  }
}

// The first length argument (default 5) is the slow one's.
PLAIN_LOOP(awesome_oscillator) {
  const double* x = in.sources[0];
  const long slow_len = in.length(0), fast_len = in.length(1);
  Sma slow{slow_len}, fast{fast_len};
  double prev = kNa;
  for (size_t i = 0; i < in.n; ++i) {
    const double f = fast.step(x[i], back(x, i, fast_len));
    const double ao = f - slow.step(x[i], back(x, i, slow_len));
    out[0][i] = ao - prev;
    prev = ao;
  }
}

PLAIN_LOOP(detrended_price_oscillator) {
  const double* close = in.close;
  const long len = in.length(0);
  const bool centered = in.params[1] != 0.0;
  const auto barsback = static_cast<long>(static_cast<double>(len) * 0.5 + 1.0);
  Ring ma(barsback);
  Sma sma{len};
  for (size_t i = 0; i < in.n; ++i) {
    const double m = ma.push(sma.step(close[i], back(close, i, len)));
    out[0][i] = centered ? back(close, i, barsback) - m : close[i] - ma.back(barsback);
  }
}

PLAIN_LOOP(coppock_curve) {
  const double* x = in.sources[0];
  const long wma_len = in.length(0), long_len = in.length(1), short_len = in.length(2);
  Ring sum(wma_len);
  for (size_t i = 0; i < in.n; ++i) {
    sum.push(roc(x, i, long_len) + roc(x, i, short_len));
    if (static_cast<size_t>(wma_len) > i + 1) {
      out[0][i] = kNa;
      continue;
    }
    double norm = 0.0, acc = 0.0;
    for (long j = 0; j < wma_len; ++j) {
      const auto w = static_cast<double>((wma_len - j) * wma_len);
      norm = norm + w;
      acc = acc + w * sum.back(j);
    }
    out[0][i] = acc / norm;
  }
}

PLAIN_LOOP(know_sure_thing) {
  const double* x = in.sources[0];
  const long sig_len = in.length(8);
  Ring rocs[4] = {Ring(in.length(4)), Ring(in.length(5)), Ring(in.length(6)), Ring(in.length(7))};
  Ring kst(sig_len);
  Sma smas[4] = {{in.length(4)}, {in.length(5)}, {in.length(6)}, {in.length(7)}};
  Sma signal{sig_len};
  for (size_t i = 0; i < in.n; ++i) {
    double s[4];
    for (int k = 0; k < 4; ++k) {
      const double r = rocs[k].push(roc(x, i, in.length(k)));
      s[k] = smas[k].step(r, rocs[k].back(smas[k].len));
    }
    const double line = kst.push(s[0] + 2.0 * s[1] + 3.0 * s[2] + 4.0 * s[3]);
    out[0][i] = line;
    out[1][i] = signal.step(line, kst.back(sig_len));
  }
}

PLAIN_LOOP(vwma) {
  const double *x = in.sources[0], *volume = in.volume;
  const long len = in.length(0);
  Ring pv(len);
  Sma sma_pv{len}, sma_volume{len};
  for (size_t i = 0; i < in.n; ++i) {
    const double q = pv.push(x[i] * volume[i]);
    const double p = sma_pv.step(q, pv.back(len));
    out[0][i] = p / sma_volume.step(volume[i], back(volume, i, len));
  }
}

PLAIN_LOOP(swma) {
  const double* x = in.sources[0];
  for (size_t i = 0; i < in.n; ++i) {
    const double x0 = x[i], x1 = back(x, i, 1), x2 = back(x, i, 2), x3 = back(x, i, 3);
    out[0][i] = x0 / 6.0 + ((x1 + x1) / 6.0 + (x3 / 6.0 + (x2 + x2) / 6.0));
  }
}
