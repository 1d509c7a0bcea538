/*
 * Computes trading and classification figures as plain functions that keep no state between calls.
 * Most ratios go through ratio_or_nan, which settles what a zero divisor gives. The functions that
 * start from a return series work out mean and deviation with sum and population_variance, then
 * pass them to the plain Sharpe or Sortino formula, so both forms treat a zero deviation alike.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tarvo::metrics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a / b, except that an exactly zero divisor (either sign) gives NaN rather than +-inf.
double ratio_or_nan(double a, double b) { return b == 0.0 ? kNaN : a / b; }

// Counts are converted before any division, which would otherwise drop the fraction.
double as_double(uint64_t n) { return static_cast<double>(n); }

// Left-to-right sum, so results do not depend on the compiler's choice of order.
double sum(std::span<const double> xs) {
  double s = 0.0;
  for (double x : xs) s += x;
  return s;
}

// Population variance (divided by the count, not count - 1); NaN for an empty list.
double population_variance(std::span<const double> xs) {
  const double n = as_double(xs.size());
  const double mean = sum(xs) / n;
  double sq = 0.0;
  for (double x : xs) {
    const double d = x - mean;
    sq += d * d;
  }
  return sq / n;
}

}  // namespace

// Needs at least two wins and one loss for a result other than NaN. For {3, 1, -1} the win of 1 is
// dropped, both shares are 0.5, and (3 * 0.5 - 1 * 0.5) / 1 gives 1.
double expectancy(const std::vector<double>& pnl) {
  std::vector<double> wins;
  double loss_sum = 0.0;
  size_t losses = 0;
  for (double v : pnl) {
    if (v > 0.0) {
      wins.push_back(v);
    } else {  // zero, negative and NaN results all count as losses
      loss_sum += v;
      ++losses;
    }
  }
  if (!wins.empty()) {
    // Wins hold no NaN, so the order is total; the smallest win is left out.
    std::sort(wins.begin(), wins.end(), std::greater<>());
    // The order is descending, so the last element is the smallest win.
    wins.pop_back();
  }
  // Counted after the drop, so the left-out win is missing from the total and from both shares as
  // well.
  const double w = as_double(wins.size());
  const double l = as_double(losses);
  const double t = w + l;
  const double win_share = t == 0.0 ? 0.0 : w / t;
  const double loss_share = t == 0.0 ? 1.0 : l / t;
  const double avg_win = sum(wins) / w;      // NaN without a kept win
  const double avg_loss = loss_sum / l;      // NaN without a loss
  return (avg_win * win_share + loss_share * avg_loss) / std::fabs(avg_loss);
}

double expectancy_score(double expectancy, double opportunity_bars) { return expectancy * opportunity_bars; }

// A negative qty is a short position: -2 units from 100 to 90 earn -2 * -10 = 20.
double pnl(double qty, double entry_price, double current_price) { return qty * (current_price - entry_price); }

double profit_factor(double gross_profit, double gross_loss) { return ratio_or_nan(gross_profit, gross_loss); }

double long_net_profit_ratio(double long_net_profit, double short_net_profit) {
  // The sign is flipped so that a long profit beside a short loss reads as positive: 100 and -50
  // give 2.
  return ratio_or_nan(-long_net_profit, short_net_profit);
}

double win_rate(uint64_t profitable_trades, uint64_t total_trades) {
  return ratio_or_nan(as_double(profitable_trades), as_double(total_trades));
}

double avg_trade(double net_profit, uint64_t closed_trades) { return ratio_or_nan(net_profit, as_double(closed_trades)); }

double avg_winning_trade(double gross_profit, uint64_t winning_trades) {
  return ratio_or_nan(gross_profit, as_double(winning_trades));
}

double avg_losing_trade(double gross_loss, uint64_t losing_trades) {
  return ratio_or_nan(gross_loss, as_double(losing_trades));
}

double avg_win_loss_ratio(double avg_winning_trade, double avg_losing_trade) {
  return ratio_or_nan(avg_winning_trade, avg_losing_trade);
}

double sharpe_ratio(double mean_returns, double std_returns, double risk_free_rate) {
  return ratio_or_nan(mean_returns - risk_free_rate, std_returns);
}

double sortino_ratio(double mean_returns, double negative_returns_stdev, double risk_free_rate) {
  return ratio_or_nan(mean_returns - risk_free_rate, negative_returns_stdev);
}

double omega_ratio(double positive_returns_sum, double negative_returns_sum, double risk_free_rate) {
  // The rate is taken once from the whole sum, not from each return.
  return ratio_or_nan(positive_returns_sum - risk_free_rate, negative_returns_sum);
}

double net_profit_pct(double net_profit, double initial_capital) { return net_profit / initial_capital; }
double gross_profit_pct(double gross_profit, double initial_capital) { return gross_profit / initial_capital; }
double gross_loss_pct(double gross_loss, double initial_capital) { return gross_loss / initial_capital; }
double long_net_profit_pct(double long_net_profit, double initial_capital) { return long_net_profit / initial_capital; }
double short_net_profit_pct(double short_net_profit, double initial_capital) { return short_net_profit / initial_capital; }

double accuracy(double tp_count, double fp_count, double fn_count, double tn_count) {
  return (tp_count + tn_count) / (fp_count + tp_count + fn_count + tn_count);
}

double precision(double tp_count, double fp_count) { return tp_count / (fp_count + tp_count); }

double recall(double tp_count, double fn_count) { return tp_count / (fn_count + tp_count); }

double f1(double precision, double recall) { return ratio_or_nan(2.0 * precision * recall, precision + recall); }

std::vector<double> returns_from_equity(std::span<const double> equity) {
  std::vector<double> out;
  // Must come before the reserve: size() - 1 wraps to a huge number for an empty series.
  if (equity.size() < 2) return out;
  out.reserve(equity.size() - 1);
  for (size_t k = 0; k + 1 < equity.size(); ++k) out.push_back((equity[k + 1] - equity[k]) / equity[k]);
  return out;
}

double sharpe_ratio_from_returns(std::span<const double> returns, double rfr) {
  if (returns.empty()) return kNaN;
  const double mean = sum(returns) / as_double(returns.size());
  // sqrt is zero exactly when the variance is, so the zero check of sharpe_ratio is the same test.
  return sharpe_ratio(mean, std::sqrt(population_variance(returns)), rfr);
}

double sortino_ratio_from_returns(std::span<const double> returns, double rfr) {
  const double mean = sum(returns) / as_double(returns.size());  // NaN when empty
  std::vector<double> negatives;
  for (double r : returns)
    if (r < 0.0) negatives.push_back(r);  // zero and NaN are not negative
  // About the negatives' own mean; NaN without negatives, zero for a single one.
  const double downside_variance = population_variance(negatives);
  return sortino_ratio(mean, std::sqrt(downside_variance), rfr);
}

// One pass with a running peak. For 100, 120, 90, 130 the peak of 120 gives a fall of 30, a
// fraction of 0.25 and a duration of 2, from index 1 to index 3.
Drawdown max_drawdown(std::span<const double> equity) {
  Drawdown dd;
  double peak = kNaN;
  size_t peak_at = 0;
  for (size_t i = 0; i < equity.size(); ++i) {
    const double e = equity[i];
    if (std::isnan(e)) continue;
    // Runs before the peak moves, so the entry that gets back to the peak is counted. Distances
    // are in positions, so NaN entries in between count too: 100, NaN, 100 gives 2.
    dd.duration = std::max<uint64_t>(dd.duration, i - peak_at);
    if (std::isnan(peak) || e >= peak) {
      peak = e;
      peak_at = i;
      continue;
    }
    dd.amount = std::max(dd.amount, peak - e);
    // With a negative peak the quotient is negative and the old maximum stays.
    dd.fraction = std::max(dd.fraction, (peak - e) / peak);
  }
  return dd;
}

// Hourly bars give 31536000 / 3600 = 8760. The comparison is false for NaN, so that gives NaN as
// well.
double periods_per_year(double bar_seconds) { return bar_seconds > 0.0 ? 365.0 * 86400.0 / bar_seconds : kNaN; }

double annualised_ratio(double ratio, double periods_per_year) { return ratio * std::sqrt(periods_per_year); }

double annualised_return(double initial, double final_value, double periods, double periods_per_year) {
  // Written as a negation so that NaN is caught along with zero and negative values.
  if (!(periods > 0.0)) return kNaN;
  // Growth from 100 to 110 in 126 bars, at 252 a year, is 1.1 squared less 1, about 0.21.
  return std::pow(final_value / initial, periods_per_year / periods) - 1.0;
}

// pnl already carries the direction, so only the magnitude of size may enter: -2 units at 100 with
// a pnl of 20 return 0.1.
double trade_return(double pnl, double size, double entry_price) { return pnl / (std::fabs(size) * entry_price); }

}  // namespace tarvo::metrics
