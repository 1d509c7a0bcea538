#include "core/backtest_stats.hpp"

#include "core/metrics.hpp"

namespace tarvo::stats {

namespace {

double last_or(const std::vector<double>& series, double fallback) {
  return series.empty() ? fallback : series.back();
}

}  // namespace

double equity(const Backtest& bt) { return last_or(bt.equity_list(), bt.initial_capital()); }
double net_equity(const Backtest& bt) { return last_or(bt.net_equity_list(), bt.initial_capital()); }

std::vector<double> pnl_list(const Backtest& bt) {
  const auto& closed = bt.ledger().closed_trades;
  std::vector<double> out;
  out.reserve(closed.size());
  for (const Trade& t : closed) out.push_back(t.pnl);
  return out;
}

uint64_t closed_count(const Backtest& bt) { return bt.ledger().closed_trades.size(); }

double net_profit_pct(const Backtest& bt) {
  return metrics::net_profit_pct(bt.ledger().net_profit, bt.initial_capital());
}
double gross_profit_pct(const Backtest& bt) {
  return metrics::gross_profit_pct(bt.ledger().gross_profit, bt.initial_capital());
}
double gross_loss_pct(const Backtest& bt) {
  return metrics::gross_loss_pct(bt.ledger().gross_loss, bt.initial_capital());
}

double win_rate(const Backtest& bt) { return metrics::win_rate(bt.ledger().winning_trades, closed_count(bt)); }
double profit_factor(const Backtest& bt) {
  return metrics::profit_factor(bt.ledger().gross_profit, bt.ledger().gross_loss);
}
double avg_trade(const Backtest& bt) { return metrics::avg_trade(bt.ledger().net_profit, closed_count(bt)); }
double avg_winning_trade(const Backtest& bt) {
  return metrics::avg_winning_trade(bt.ledger().gross_profit, bt.ledger().winning_trades);
}
double avg_losing_trade(const Backtest& bt) {
  return metrics::avg_losing_trade(bt.ledger().gross_loss, bt.ledger().losing_trades);
}
double avg_win_loss_ratio(const Backtest& bt) {
  return metrics::avg_win_loss_ratio(avg_winning_trade(bt), avg_losing_trade(bt));
}

std::vector<double> returns_list(const Backtest& bt) { return metrics::returns_from_equity(bt.equity_list()); }
double sharpe_ratio(const Backtest& bt, double rfr) {
  return metrics::sharpe_ratio_from_returns(returns_list(bt), rfr);
}
double sortino_ratio(const Backtest& bt, double rfr) {
  return metrics::sortino_ratio_from_returns(returns_list(bt), rfr);
}

std::vector<Trade> open_trades(const Backtest& bt) { return bt.ledger().open_trades; }
std::vector<Trade> closed_trades(const Backtest& bt) { return bt.ledger().closed_trades; }
std::vector<Trade> trades(const Backtest& bt) {
  const Ledger& l = bt.ledger();
  std::vector<Trade> all;
  all.reserve(l.open_trades.size() + l.closed_trades.size());
  all.insert(all.end(), l.open_trades.begin(), l.open_trades.end());
  all.insert(all.end(), l.closed_trades.begin(), l.closed_trades.end());
  return all;
}

}  // namespace tarvo::stats
