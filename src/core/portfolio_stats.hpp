#pragma once
// Figures of a portfolio, by the rules of a backtest's (core/backtest_stats) taken over the
// account: its equity per step, the trades of every leg, durations and holdings counted in steps.
// For a portfolio of one leg each figure is the backtest's, bit for bit.
#include <optional>
#include <vector>

#include "core/backtest_stats.hpp"
#include "core/big_alloc.hpp"
#include "core/portfolio.hpp"

namespace tarvo::stats {

Summary summary(const Portfolio& pf, std::optional<double> periods_per_year = std::nullopt);

// Trade rows leg by leg (each leg's closed trades in closing order, then its open ones), with
// the steps of their fills in entry_bar / exit_bar and each row's leg.
struct PortfolioTrades {
  TradeTable table;
  std::vector<uint32_t> leg;
};
PortfolioTrades trade_table(const Portfolio& pf);

// The position each leg holds at the close of each step run, leg after leg (steps_run() values
// per leg): the backtest's positions, held through the steps without a bar of the leg.
BigVector<double> positions(const Portfolio& pf);

// Each leg's profit (net and open, fees deducted: its equity entries less its capital) and the
// value of its position (contracts x its last close) at the close of each step run, leg after
// leg as `positions` lays them out, held through the steps without a bar of the leg.
struct LegSeries {
  BigVector<double> profit, value;
};
LegSeries leg_series(const Portfolio& pf);

// Account totals, summed in leg order.
double fees_paid(const Portfolio& pf);
double net_profit(const Portfolio& pf);
double open_profit(const Portfolio& pf);

}  // namespace tarvo::stats
