#pragma once
// The report of a portfolio, as its `display` prints it: the account's figures, one row per leg,
// and the chart of the account's equity.
#include <optional>
#include <string>

#include "core/portfolio.hpp"

namespace tarvo {

// `styled`: bold and colours in the account table; `columns`: the width it spreads over.
std::string portfolio_report_text(const Portfolio& pf, bool styled, std::optional<size_t> columns);

}  // namespace tarvo
