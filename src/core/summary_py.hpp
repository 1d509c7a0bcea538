#pragma once
// The headline figures of a run as the dict behind tarvo.stats: one list of keys for a backtest
// and a portfolio alike, which each caller extends with the figures of its own.
#include "binding/convert.hpp"
#include "core/backtest_stats.hpp"

namespace tarvo {

py::DictBuilder summary_dict(const stats::Summary& s);

}  // namespace tarvo
