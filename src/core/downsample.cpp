/*
 * Reduces a run of bars or line values to a few entries per bucket. Both public functions first
 * check the run, return an empty result when it is empty, and only then build a Split, whose
 * begin() gives the edges of each bucket. They then walk the run once, bucket by bucket, and
 * append to their output in ascending order.
 */
#include "core/downsample.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace tarvo::downsample {

Split::Split(size_t lo_, size_t hi_, size_t buckets_) : lo(lo_), hi(hi_), buckets(buckets_) {
  // An empty run would leave 0 buckets here and make begin() divide by zero, so callers return
  // before building a Split for one.
  if (buckets > hi - lo) buckets = hi - lo;  // one value per bucket at most
}

// For lo = 10, hi = 20 and 3 buckets the edges are 10, 13, 16 and 20; b = buckets gives hi, the
// end of the last bucket.
size_t Split::begin(size_t b) const {
  // n * b may overflow 64 bits only past 2^32 values in 2^32 buckets: not a store's size.
  return lo + (hi - lo) * b / buckets;
}

namespace {

void check_run(size_t size, size_t lo, size_t hi, size_t buckets) {
  if (lo > hi || hi > size)
    throw ValueError("the run [" + std::to_string(lo) + ", " + std::to_string(hi) + ") is not within the " +
                     std::to_string(size) + " values");
  if (buckets == 0 && hi > lo) throw ValueError("buckets must be at least 1");
}

}  // namespace

Candles candles(const OhlcvColumns& bars, size_t lo, size_t hi, size_t buckets) {
  check_run(bars.size(), lo, hi, buckets);
  Candles out;
  if (hi == lo) return out;
  const Split split(lo, hi, buckets);
  for (auto* col : {&out.first, &out.start, &out.end}) col->reserve(split.buckets);
  for (auto* col : {&out.open, &out.high, &out.low, &out.close, &out.volume}) col->reserve(split.buckets);
  for (size_t b = 0; b < split.buckets; ++b) {
    const size_t from = split.begin(b), to = split.begin(b + 1);
    double open = kNaN, high = kNaN, low = kNaN, close = kNaN, volume = kNaN;
    for (size_t i = from; i < to; ++i) {
      if (std::isnan(open)) open = bars.open[i];
      if (!std::isnan(bars.close[i])) close = bars.close[i];
      // The comparisons are false for NaN, so a NaN never replaces a value.
      if (std::isnan(high) || bars.high[i] > high) high = bars.high[i];
      if (std::isnan(low) || bars.low[i] < low) low = bars.low[i];
      // Starting from NaN rather than 0 keeps a bucket without volumes apart from one that traded
      // nothing.
      if (!std::isnan(bars.volume[i])) volume = std::isnan(volume) ? bars.volume[i] : volume + bars.volume[i];
    }
    out.first.push_back(static_cast<int64_t>(from));
    out.start.push_back(bars.open_time[from]);
    // No bucket is empty, since there are never more buckets than bars, so to - 1 is at least
    // from.
    out.end.push_back(bars.close_time[to - 1]);
    out.open.push_back(open);
    out.high.push_back(high);
    out.low.push_back(low);
    out.close.push_back(close);
    out.volume.push_back(volume);
  }
  return out;
}

BigVector<int64_t> extremes(const double* values, size_t size, size_t lo, size_t hi, size_t buckets) {
  check_run(size, lo, hi, buckets);
  BigVector<int64_t> out;
  if (hi == lo) return out;
  const Split split(lo, hi, buckets);
  out.reserve(2 * split.buckets);
  for (size_t b = 0; b < split.buckets; ++b) {
    const size_t from = split.begin(b), to = split.begin(b + 1);
    // `to` lies outside the bucket and so marks "nothing found yet".
    size_t at_min = to, at_max = to;
    for (size_t i = from; i < to; ++i) {
      const double v = values[i];
      if (std::isnan(v)) continue;
      // Strict comparisons keep the earliest of equal values: 3, 1, 5, 1 gives positions 1 and 2.
      if (at_min == to || v < values[at_min]) at_min = i;
      if (at_max == to || v > values[at_max]) at_max = i;
    }
    if (at_min == to) {
      out.push_back(static_cast<int64_t>(from));
      continue;
    }
    const size_t first = std::min(at_min, at_max), second = std::max(at_min, at_max);
    out.push_back(static_cast<int64_t>(first));
    if (second != first) out.push_back(static_cast<int64_t>(second));
  }
  return out;
}

}  // namespace tarvo::downsample
