#pragma once
// Ema and sma steps for bulk loops that step several averages per bar: the loop keeps each
// average's state in a local copy (registers: the stores to histories and results could alias
// the indicator's own state) and writes it back at the end. The averages then advance side by
// side, each at the latency of its own recursion, instead of one pass per average.
#include <cstddef>
#include <cstdint>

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
