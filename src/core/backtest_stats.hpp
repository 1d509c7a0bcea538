#pragma once
// Performance figures of a backtest, computed on demand from its ledger and equity series. Every
// ratio goes through the formulas of core/metrics, so a backtest's figures and the stand-alone
// functions applied to its totals can never disagree. The Python properties and the report read
// these functions; nothing is cached.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/backtest.hpp"
#include "core/big_alloc.hpp"
#include "core/metrics.hpp"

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

// The bars of the run: one per equity entry, ending at the cursor's bar. `first` is the bar index
// of the first entry (0 when the cursor stands too early for that, as after extra open events).
struct RunBars {
  uint64_t first = 0;
  uint64_t count = 0;
};
RunBars run_bars(const Backtest& bt);

// Share of the run's bars on which a position was held at the close: a trade holds from its entry
// fill's bar up to (not including) its exit fill's bar, an open trade to the end of the run.
double exposure(const Backtest& bt);
// The position held at the close of each of the run's bars, by the same rule: the summed signed
// sizes of the trades held then (0.0 when flat).
BigVector<double> positions(const Backtest& bt);

// The headline figures of a run. Fractions, not percentages; ratios over per-bar returns with a
// risk-free rate of 0, annualised with the store timeframe (NaN when it has no fixed length).
struct Summary {
  RunBars bars;
  double initial_capital = 0.0;
  double final_equity = 0.0;
  double net_profit = 0.0;
  double total_return = 0.0;
  double buy_hold_return = 0.0;  // first to last close of the run's bars
  double periods_per_year = 0.0;
  double annual_return = 0.0;
  metrics::Drawdown drawdown;
  double exposure = 0.0;
  uint64_t trades = 0;  // closed trades
  double win_rate = 0.0;
  double best_trade = 0.0;  // trade returns (metrics::trade_return), NaN without closed trades
  double worst_trade = 0.0;
  double avg_trade_duration = 0.0;  // bars from entry fill to exit fill
  double profit_factor = 0.0;
  double sharpe = 0.0;
  double sortino = 0.0;
  double sharpe_annual = 0.0;
  double sortino_annual = 0.0;
  double calmar = 0.0;  // annual return over the largest fractional drawdown
};
// periods_per_year, when given, replaces the observed bars per year in the annualised ratios (and
// in the annual return of a store without times).
Summary summary(const Backtest& bt, std::optional<double> periods_per_year = std::nullopt);
// Sets the annualised ratios and the calmar of `s` from its per-bar ratios, periods per year,
// annual return and drawdown.
void annualise(Summary& s);

// One row per trade (closed trades in closing order, then open ones), as columns.
struct TradeTable {
  std::vector<uint64_t> entry_bar;
  std::vector<std::optional<uint64_t>> exit_bar;
  std::vector<double> entry_price, exit_price, size, pnl, fees, trade_return;
  std::vector<int> direction;  // 1 long, -1 short
};
TradeTable trade_table(const Backtest& bt);

}  // namespace tarvo::stats
