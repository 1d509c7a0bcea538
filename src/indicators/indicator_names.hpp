#pragma once
// The indicator protocol with the short names every indicator family writes its defs and steps
// in (`source`, `length`, `Series`, the bar-field masks, ...).
#include "runtime/indicator.hpp"

namespace tarvo::ind {

using rt::BarSeries;
using rt::condition;
using rt::flag;
using rt::indicator;
using rt::integer;
using rt::kBarIndex;
using rt::kClose;
using rt::kHigh;
using rt::kHl2;
using rt::kHlc;
using rt::kLow;
using rt::kNoBars;
using rt::kOhlc;
using rt::kOpen;
using rt::kVolume;
using rt::length;
using rt::real;
using rt::required_length;
using rt::Series;
using rt::source;

}  // namespace tarvo::ind
