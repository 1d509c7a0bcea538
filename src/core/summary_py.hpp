#pragma once
// The dicts behind tarvo.stats and tarvo.trades_frame: one list of keys for a backtest and a
// portfolio alike, which each caller extends with columns or figures of its own.
#include "binding/convert.hpp"
#include "core/backtest_stats.hpp"

namespace tarvo {

py::DictBuilder summary_dict(const stats::Summary& s);
// Adds the trade table's columns to `d`.
py::DictBuilder& trade_columns(py::DictBuilder& d, const stats::TradeTable& t);

}  // namespace tarvo
