#pragma once
// Ema and sma steps for bulk loops that step several averages per bar: the loop keeps each
// average's state in a local copy (registers: the stores to histories and results could alias
// the indicator's own state) and writes it back at the end. The averages then advance side by
// side, each at the latency of its own recursion, instead of one pass per average.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "indicators/blocks/ema.hpp"
#include "indicators/blocks/sma.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

// The ema steps over the last n values of x: step i is the ema step on value size() - n + i,
// which the caller writes to x's storage before the step (a seed step reads the window behind it).
struct EmaSteps {
  EmaState at;
  const double* h;
  size_t base;
  int64_t length;
  double alpha;

  EmaSteps(const EmaState& s, const rt::Series<double>& x, size_t n, int64_t length, double alpha)
      : at(s), h(x.data()), base(x.size() - n), length(length), alpha(alpha) {}

  double step(size_t i, double x0) {
    if (ema_recurses(at, length)) [[likely]] {
      at.steps = at.steps + 1;
      at.value = ema_recurse(at.value, x0, alpha);
    } else {
      at = seed(at, x0, rt::ago(h, base + i, length), length, alpha);
    }
    return at.value;
  }

  // The state goes in and out by value: were its address taken, the loop would keep every
  // average in memory and add a store and a load to each recursion.
  [[gnu::noinline]] static EmaState seed(EmaState s, double x0, double leaving, int64_t length, double alpha) {
    ema_next(s, x0, [=] { return leaving; }, length, alpha);
    return s;
  }
};

// Steps of two emas of the same inputs while both recurse: out[i] = canonical(result(a, b)) of
// the two averages, up to and including the first step where either average is na. Returns the
// steps taken. Nothing but the two averages is carried from step to step, so the two recursions
// overlap at the latency of one.
template <class Result>
[[gnu::noinline]] size_t two_ema_recurse_run(const double* __restrict in, double* __restrict out, size_t n, EmaSteps& a,
                                             EmaSteps& b, Result&& result) {
  double va = a.at.value, vb = b.at.value;
  const double alpha_a = a.alpha, alpha_b = b.alpha;
  size_t i = 0;
  for (; i < n; ++i) {
    va = ema_recurse(va, in[i], alpha_a);
    vb = ema_recurse(vb, in[i], alpha_b);
    out[i] = rt::canonical(result(va, vb));
    if (rt::is_na(va) || rt::is_na(vb)) [[unlikely]] {
      ++i;
      break;
    }
  }
  a.at.value = va, b.at.value = vb;
  a.at.steps = a.at.steps + static_cast<int64_t>(i), b.at.steps = b.at.steps + static_cast<int64_t>(i);
  return i;
}

// Steps of K chained emas of one length (each average the next one's input) while all of them
// recurse, up to and including the first step where one is na. hist[k][i] gets the canonical
// value of ema k for the first H of them (the histories the next seeds read); out[i] =
// canonical(result(values, last)), `last` being the outermost average of the step before.
// Returns the steps taken. Only the averages are carried, so the K recursions overlap.
template <size_t K, size_t H, class Result>
[[gnu::noinline]] size_t chained_ema_recurse_run(const double* __restrict in, const std::array<double*, H>& hist,
                                                 double* __restrict out, size_t n, std::array<EmaSteps*, K> emas,
                                                 double last, Result&& result) {
  static_assert(H <= K);
  std::array<double, K> v;
  for (size_t k = 0; k < K; ++k) v[k] = emas[k]->at.value;
  const double alpha = emas[0]->alpha;
  size_t i = 0;
  for (; i < n; ++i) {
    bool na = false;
    [&]<size_t... k>(std::index_sequence<k...>) {
      double input = in[i];
      ((input = v[k] = ema_recurse(v[k], input, alpha), na |= rt::is_na(input)), ...);
    }(std::make_index_sequence<K>{});
    [&]<size_t... k>(std::index_sequence<k...>) {
      ((hist[k][i] = rt::canonical(v[k])), ...);
    }(std::make_index_sequence<H>{});
    out[i] = rt::canonical(result(v, last));
    last = v[K - 1];
    if (na) [[unlikely]] {
      ++i;
      break;
    }
  }
  for (size_t k = 0; k < K; ++k) {
    emas[k]->at.value = v[k];
    emas[k]->at.steps = emas[k]->at.steps + static_cast<int64_t>(i);
  }
  return i;
}

// The same for the sma rule.
struct SmaSteps {
  SmaState at;
  const double* h;
  size_t base;
  int64_t length;

  SmaSteps(const SmaState& s, const rt::Series<double>& x, size_t n, int64_t length)
      : at(s), h(x.data()), base(x.size() - n), length(length) {}

  double step(size_t i, double x0) { return sma_next(at, x0, rt::ago(h, base + i, length), length); }
};

}  // namespace tarvo::ind
