#pragma once
// Performance figures of a backtest, computed on demand from its ledger and equity series. Every
// ratio goes through the formulas of core/metrics, so a backtest's figures and the stand-alone
// functions applied to its totals can never disagree. The Python properties and the report read
// these functions; nothing is cached.
#include <cstdint>
#include <vector>

#include "core/backtest.hpp"

namespace tarvo::stats {

// Latest entry of the series, or the initial capital before the first bar.
double equity(const Backtest& bt);
double net_equity(const Backtest& bt);  // initial capital + net profit

// Realised pnl of each closed trade, in closing order.
std::vector<double> pnl_list(const Backtest& bt);

uint64_t closed_count(const Backtest& bt);

// Fractions of the initial capital.
double net_profit_pct(const Backtest& bt);
double gross_profit_pct(const Backtest& bt);
double gross_loss_pct(const Backtest& bt);

// NaN where the divisor (count or total) is zero.
double win_rate(const Backtest& bt);
double profit_factor(const Backtest& bt);
double avg_trade(const Backtest& bt);
double avg_winning_trade(const Backtest& bt);
double avg_losing_trade(const Backtest& bt);
double avg_win_loss_ratio(const Backtest& bt);

// Per-bar simple returns of the equity series and the ratios over them (rfr is per bar).
std::vector<double> returns_list(const Backtest& bt);
double sharpe_ratio(const Backtest& bt, double rfr);
double sortino_ratio(const Backtest& bt, double rfr);

// Copies: open trades oldest first, closed trades in closing order, and both (open first).
std::vector<Trade> open_trades(const Backtest& bt);
std::vector<Trade> closed_trades(const Backtest& bt);
std::vector<Trade> trades(const Backtest& bt);

}  // namespace tarvo::stats
