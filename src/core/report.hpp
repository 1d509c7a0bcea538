#pragma once
// The performance report of a backtest, as `display` prints it: the metric table, the summary
// table and the chart of net equity.
#include <optional>
#include <string>

#include "core/backtest.hpp"

namespace tarvo {

// `styled`: bold and colours in the summary table; `columns`: the width the summary table spreads
// over (nullopt: its natural width).
std::string report_text(const Backtest& bt, bool styled, std::optional<size_t> columns);

}  // namespace tarvo
