#pragma once
// Cutting long series down to what a screen can show, for charts. A run of values is split into
// buckets of near-equal length, and each bucket keeps what the eye would miss if it were dropped:
// for bars the open, the high, the low and the close (so no spike disappears), for a line the
// positions of its lowest and highest value (so the line still reaches both). A bucket count at
// least the run's length keeps every value as it is.
#include <cstddef>
#include <cstdint>

#include "core/ohlcv.hpp"

namespace tarvo::downsample {

// Bucket b of values [lo, hi) cut into `buckets` runs starts at lo + b * n / buckets (n = hi - lo),
// so the runs differ in length by one at most and the last one ends at hi.
struct Split {
  size_t lo, hi, buckets;
  Split(size_t lo, size_t hi, size_t buckets);
  size_t begin(size_t b) const;
};

// One candle per bucket of the bars [lo, hi): the index of its first bar, the open time of its first
// bar and the close time of its last (kNoTime when absent), the first present open, the highest
// high, the lowest low, the last present close and the summed volume (NaN skipped; NaN when a
// bucket has no value of that column).
struct Candles {
  BigVector<int64_t> first, start, end;
  BigVector<double> open, high, low, close, volume;
};
// ValueError when lo > hi or hi is past the end, or buckets is 0 for a non-empty run.
Candles candles(const OhlcvColumns& bars, size_t lo, size_t hi, size_t buckets);

// The positions (from 0) of the lowest and the highest value of each bucket of values[lo, hi), in
// order; one position when they coincide. NaN is skipped; a bucket of NaN alone keeps its first
// position, so a gap in the line stays a gap. The same refusals as candles.
BigVector<int64_t> extremes(const double* values, size_t size, size_t lo, size_t hi, size_t buckets);

}  // namespace tarvo::downsample
