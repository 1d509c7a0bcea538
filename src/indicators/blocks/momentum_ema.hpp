#pragma once
// The ema steps of blocks/ema.hpp over values already in a history (a bar series the context has
// appended), with each result handed on as it comes instead of stored.
#include <cstddef>
#include <cstdint>

#include "indicators/blocks/ema.hpp"
#include "runtime/series.hpp"

namespace tarvo::ind {

// The steps for values base .. base + n - 1 of h: each(i, average) receives the (raw) average of
// step i. Recursing steps carry only the average from one to the next, in a loop of their own
// until a na breaks the recursion.
template <class Each>
inline void ema_steps_over(EmaState& s, const double* h, size_t base, size_t n, int64_t length, double alpha,
                           Each&& each) {
  EmaState at = s;  // a local copy stays in registers: the caller's stores could alias s
  for (size_t i = 0; i < n;) {
    if (ema_recurses(at, length)) {
      double v = at.value;
      const size_t from = i;
      while (i < n) {
        v = ema_recurse(v, h[base + i], alpha);
        each(i++, v);
        if (rt::is_na(v)) [[unlikely]] break;
      }
      at.value = v;
      at.steps = at.steps + static_cast<int64_t>(i - from);
    } else {
      const size_t t = base + i;
      each(i++, ema_next(at, h[t], [&] { return rt::ago(h, t, length); }, length, alpha));
    }
  }
  s = at;
}

}  // namespace tarvo::ind
