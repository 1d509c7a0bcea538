#pragma once
// Performance figures of a strategy: one plain formula each, shared by the stand-alone Python
// functions and the backtest statistics so that the two can never disagree.
//
// Every formula is evaluated in IEEE double in the order written. A division whose divisor is
// exactly zero (-0.0 included) gives NaN only where a function says so; elsewhere it gives the
// usual IEEE result (+-inf, or NaN for 0 / 0). A NaN argument is never special-cased.
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::metrics {

// Trade results: the average kept win and average loss weighted by their shares, over the size
// of the average loss. Wins are results > 0 (the smallest one is left out); losses are all others.
double expectancy(const std::vector<double>& pnl);
double expectancy_score(double expectancy, double opportunity_bars);
double pnl(double qty, double entry_price, double current_price);

// NaN when the divisor is zero.
double profit_factor(double gross_profit, double gross_loss);
double long_net_profit_ratio(double long_net_profit, double short_net_profit);
double win_rate(uint64_t profitable_trades, uint64_t total_trades);
double avg_trade(double net_profit, uint64_t closed_trades);
double avg_winning_trade(double gross_profit, uint64_t winning_trades);
double avg_losing_trade(double gross_loss, uint64_t losing_trades);
double avg_win_loss_ratio(double avg_winning_trade, double avg_losing_trade);
double sharpe_ratio(double mean_returns, double std_returns, double risk_free_rate);
double sortino_ratio(double mean_returns, double negative_returns_stdev, double risk_free_rate);
double omega_ratio(double positive_returns_sum, double negative_returns_sum, double risk_free_rate);

// Fractions of the initial capital (0.25 means 25 %); a zero capital gives +-inf or NaN.
double net_profit_pct(double net_profit, double initial_capital);
double gross_profit_pct(double gross_profit, double initial_capital);
double gross_loss_pct(double gross_loss, double initial_capital);
double long_net_profit_pct(double long_net_profit, double initial_capital);
double short_net_profit_pct(double short_net_profit, double initial_capital);

// Classification scores from (possibly fractional) counts; all-zero counts give NaN (0 / 0).
double accuracy(double tp_count, double fp_count, double fn_count, double tn_count);
double precision(double tp_count, double fp_count);
double recall(double tp_count, double fn_count);
double f1(double precision, double recall);  // NaN when precision + recall is zero

// Simple returns of an equity series: (e[k+1] - e[k]) / e[k]; empty for fewer than two entries.
// Nothing is skipped, so a NaN or zero equity shows up as NaN or +-inf returns.
std::vector<double> returns_from_equity(std::span<const double> equity);

// Mean excess return per unit of population standard deviation; NaN for no returns or a
// variance of exactly zero. Not annualised.
double sharpe_ratio_from_returns(std::span<const double> returns, double rfr);

// Mean excess return (over all returns) per unit of the population deviation of the returns
// strictly below zero about their own mean; NaN without negatives or when that deviation is zero.
double sortino_ratio_from_returns(std::span<const double> returns, double rfr);

// Falls of an equity series below its running peak (NaN entries are skipped): the largest fall
// in money and the largest as a fraction of its peak (each its own maximum, positive numbers),
// and the most entries from a peak to the first entry back at or above it (to the last entry
// when the series never gets back).
struct Drawdown {
  double amount = 0.0;
  double fraction = 0.0;
  uint64_t duration = 0;
};
Drawdown max_drawdown(std::span<const double> equity);

// How many bars of `bar_seconds` make a year of 365 days; NaN unless the length is positive.
double periods_per_year(double bar_seconds);
// A per-bar ratio scaled to a year: ratio * sqrt(periods_per_year).
double annualised_ratio(double ratio, double periods_per_year);
// Compound growth per year of going from `initial` to `final_value` in `periods` bars:
// (final / initial) ^ (periods_per_year / periods) - 1; NaN for no periods.
double annualised_return(double initial, double final_value, double periods, double periods_per_year);
// The return of one trade on the money its entry put in: pnl / (|size| * entry price).
double trade_return(double pnl, double size, double entry_price);

}  // namespace tarvo::metrics
