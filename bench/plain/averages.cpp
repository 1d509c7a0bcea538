// Moving averages that TA-Lib does not compute: rma (Wilder's), the Fibonacci-weighted and the
// Hull moving average.
#include <cmath>
#include <vector>

#include "plain.hpp"

namespace {

using plain::kNa;
using plain::na;
using plain::nz;

// x[i - k], na before the first element.
double back(const double* x, size_t i, long k) { return static_cast<size_t>(k) <= i ? x[i - k] : kNa; }

// The library's weighted window over the `len` values ending at x[i]: weights (len - j) * len
// from the newest back, na while the window reaches before the first value or holds a na.
double wma(const double* x, size_t i, long len, double norm) {
  if (len < 1 || static_cast<size_t>(len) > i + 1) return kNa;
  double acc = 0.0;
  for (long j = 0; j < len; ++j) acc = acc + static_cast<double>((len - j) * len) * x[i - j];
  return acc / norm;
}

double wma_norm(long len) {
  double norm = 0.0;
  for (long j = 0; j < len; ++j) norm = norm + static_cast<double>((len - j) * len);
  return norm;
}

}  // namespace

// Seeded by the window average of the first `length` values, then x * 1/L + value * (1 - 1/L);
// a na input breaks the recursion and the next steps re-seed from the window sum.
PLAIN_LOOP(rma) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  const double alpha = 1.0 / static_cast<double>(len);
  long steps = 0, count = 0;
  double sum = 0.0, value = kNa;
  for (size_t i = 0; i < in.n; ++i) {
    ++steps;
    if (steps < len || na(value)) {
      if (!na(x[i])) ++count;
      sum = sum + nz(x[i]) - nz(back(x, i, len));
      value = count < len ? kNa : sum / static_cast<double>(len);
    } else {
      value = value * (1.0 - alpha) + alpha * x[i];
    }
    out[0][i] = value;
  }
}

// Weights F(L) .. F(1) from Binet's formula, newest first; values before the first and na values
// count as 0 but keep their weight, so the result is never na in warm-up.
PLAIN_LOOP(fwma) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  const double phi = 1.618033988749895, sqrt5 = 2.23606797749979;
  if (std::isinf(std::pow(phi, static_cast<double>(len)))) {
    for (size_t i = 0; i < in.n; ++i) out[0][i] = kNa;
    return;
  }
  std::vector<double> w(static_cast<size_t>(len));
  double weight_sum = 0.0;
  for (long j = 0; j < len; ++j) {
    const auto k = static_cast<double>(len - j);
    const double e = std::pow(phi, k);
    w[j] = (e - std::pow(-1.0, k) / e) / sqrt5;
    weight_sum = weight_sum + w[j];
  }
  for (size_t i = 0; i < in.n; ++i) {
    const size_t m = static_cast<size_t>(len) < i + 1 ? static_cast<size_t>(len) : i + 1;
    double acc = 0.0;
    for (size_t j = 0; j < m; ++j) acc = acc + w[j] * nz(x[i - j]);
    out[0][i] = acc / weight_sum;
  }
}

// wma(2 * wma(L / 2) - wma(L), floor(sqrt(L))); the combined series lives in a ring as long as
// the last window.
PLAIN_LOOP(hma) {
  const double* x = in.sources[0];
  const long len = in.length(0);
  const auto half = static_cast<long>(static_cast<double>(len) * 0.5);
  const auto root = static_cast<long>(std::sqrt(static_cast<double>(len)));
  const double norm_half = wma_norm(half), norm_len = wma_norm(len), norm_root = wma_norm(root);
  size_t cap = 1;
  while (cap < static_cast<size_t>(root > 0 ? root : 1)) cap <<= 1;
  std::vector<double> raw(cap, kNa);
  const size_t mask = cap - 1;
  for (size_t i = 0; i < in.n; ++i) {
    const double a = wma(x, i, half, norm_half);
    const double b = wma(x, i, len, norm_len);
    raw[i & mask] = (a + a) - b;
    if (root < 1 || static_cast<size_t>(root) > i + 1) {
      out[0][i] = kNa;
      continue;
    }
    double acc = 0.0;
    for (long j = 0; j < root; ++j) acc = acc + static_cast<double>((root - j) * root) * raw[(i - j) & mask];
    out[0][i] = acc / norm_root;
  }
}
