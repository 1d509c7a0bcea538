#pragma once
// The true range of the current bar: the largest of high - low and the distances of high and
// low from the previous close. With no usable previous bar (the first bar, or a na in its high,
// low or close) it is high - low, or na when the caller does not accept that fallback.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "runtime/series.hpp"

namespace tarvo::ind {

// The true range of bar t of the bar histories high, low and close (stored oldest first).
inline double true_range_at(const double* high, const double* low, const double* close, size_t t, bool handle_na) {
  const double h = high[t], l = low[t], pc = rt::ago(close, t, 1);
  if (rt::is_na(rt::ago(high, t, 1)) || rt::is_na(rt::ago(low, t, 1)) || rt::is_na(pc)) return handle_na ? h - l : rt::kNa;
  return rt::na_max(rt::na_max(h - l, std::fabs(h - pc)), std::fabs(l - pc));
}

// out[i] = canonical(true_range_at(high, low, close, first + i, handle_na)) for i < n, two bars
// at a time where the CPU has SSE2: the same subtractions and the same comparisons, side by side.
inline void true_ranges(const double* high, const double* low, const double* close, size_t first, size_t n,
                        bool handle_na, double* out) {
  size_t i = 0;
  for (; i < n && first + i == 0; ++i) out[i] = rt::canonical(true_range_at(high, low, close, first + i, handle_na));
#ifdef __SSE2__
  const __m128d na = _mm_set1_pd(rt::kNa);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(std::numeric_limits<int64_t>::max()));
  const __m128d fallback_na = _mm_castsi128_pd(_mm_set1_epi64x(handle_na ? 0 : -1));
  const auto pick = [](__m128d mask, __m128d a, __m128d b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); };
  // na_max(x, y): na when either is na; else x >= y ? x : y, which is what MAXPD(y, x) gives.
  const auto na_max = [&](__m128d x, __m128d y) { return pick(_mm_cmpunord_pd(x, y), na, _mm_max_pd(y, x)); };
  for (; i + 2 <= n; i += 2) {
    const size_t t = first + i;
    const __m128d h = _mm_loadu_pd(high + t), l = _mm_loadu_pd(low + t);
    const __m128d ph = _mm_loadu_pd(high + t - 1), pl = _mm_loadu_pd(low + t - 1), pc = _mm_loadu_pd(close + t - 1);
    const __m128d range = _mm_sub_pd(h, l);
    const __m128d up = _mm_and_pd(_mm_sub_pd(h, pc), magnitude), down = _mm_and_pd(_mm_sub_pd(l, pc), magnitude);
    const __m128d full = na_max(na_max(range, up), down);
    const __m128d fallback = pick(_mm_or_pd(_mm_cmpunord_pd(range, range), fallback_na), na, range);
    const __m128d prev_na = _mm_or_pd(_mm_cmpunord_pd(ph, pl), _mm_cmpunord_pd(pc, pc));
    _mm_storeu_pd(out + i, pick(prev_na, fallback, full));
  }
#endif
  for (; i < n; ++i) out[i] = rt::canonical(true_range_at(high, low, close, first + i, handle_na));
}

// high, low and close must already hold this step's bar.
inline double true_range(const rt::Series<double>& high, const rt::Series<double>& low,
                         const rt::Series<double>& close, bool handle_na) {
  return true_range_at(high.data(), low.data(), close.data(), high.size() - 1, handle_na);
}

}  // namespace tarvo::ind
