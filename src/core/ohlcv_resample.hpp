#pragma once
// Resampling a bar store into coarser bars: by a count of bars (Ticks, Ranges), by windows
// anchored at the data (align_utc false), or by UTC calendar buckets (align_utc true).
#include <vector>

#include "core/ohlcv.hpp"

namespace tarvo {

// The groups of `bars` in the order they close. ValueError for Unknown without align_utc, for a
// calendar count of 0 and for a bar without an open time where times are needed; OverflowError
// when a window or bucket leaves the date-time range. Nothing is returned on failure.
OhlcvColumns resample_bars(const OhlcvColumns& bars, const Timeframe& timeframe, bool align_utc);

// A new independent store of the groups of `source` (read under its read lock), labelled `timeframe`.
ArcOhlcv resample(const OhlcvReader& source, const Timeframe& timeframe, bool align_utc);

}  // namespace tarvo
