// The metric functions of tarvo_core. Argument names are keywords too; counts are unsigned ints.
#include "binding/class.hpp"
#include "binding/module.hpp"
#include "core/metrics.hpp"

namespace tarvo {
namespace {

// Defines one registration object per metric. The token fn serves three times: as the suffix of
// the variable name, as the registered Python name, and to pick the function in metrics. The
// signature string is separate text that the compiler does not compare with the C++ parameters, so
// its names must follow their order by hand; swapped names would send keyword arguments to the
// wrong place.
#define TARVO_METRIC(fn, sig) \
  const py::Registration reg_##fn{"tarvo_core", #fn, [] { return py::function<&metrics::fn>("tarvo_core", sig); }}

// A name added here also belongs in kOrder in module.cpp, which lists the names of the module.
TARVO_METRIC(expectancy, "expectancy(pnl)");
TARVO_METRIC(expectancy_score, "expectancy_score(expectancy, opportunity_bars)");
TARVO_METRIC(pnl, "pnl(qty, entry_price, current_price)");
TARVO_METRIC(profit_factor, "profit_factor(gross_profit, gross_loss)");
TARVO_METRIC(long_net_profit_ratio, "long_net_profit_ratio(long_net_profit, short_net_profit)");
TARVO_METRIC(win_rate, "win_rate(profitable_trades, total_trades)");
TARVO_METRIC(avg_trade, "avg_trade(net_profit, closed_trades)");
TARVO_METRIC(avg_winning_trade, "avg_winning_trade(gross_profit, winning_trades)");
TARVO_METRIC(avg_losing_trade, "avg_losing_trade(gross_loss, losing_trades)");
TARVO_METRIC(avg_win_loss_ratio, "avg_win_loss_ratio(avg_winning_trade, avg_losing_trade)");
TARVO_METRIC(sharpe_ratio, "sharpe_ratio(mean_returns, std_returns, risk_free_rate)");
TARVO_METRIC(sortino_ratio, "sortino_ratio(mean_returns, negative_returns_stdev, risk_free_rate)");
TARVO_METRIC(omega_ratio, "omega_ratio(positive_returns_sum, negative_returns_sum, risk_free_rate)");
TARVO_METRIC(net_profit_pct, "net_profit_pct(net_profit, initial_capital)");
TARVO_METRIC(gross_profit_pct, "gross_profit_pct(gross_profit, initial_capital)");
TARVO_METRIC(gross_loss_pct, "gross_loss_pct(gross_loss, initial_capital)");
TARVO_METRIC(long_net_profit_pct, "long_net_profit_pct(long_net_profit, initial_capital)");
TARVO_METRIC(short_net_profit_pct, "short_net_profit_pct(short_net_profit, initial_capital)");
// The counts of the classification scores are doubles, unlike the trade counts above.
TARVO_METRIC(accuracy, "accuracy(tp_count, fp_count, fn_count, tn_count)");
TARVO_METRIC(precision, "precision(tp_count, fp_count)");
TARVO_METRIC(recall, "recall(tp_count, fn_count)");
TARVO_METRIC(f1, "f1(precision, recall)");

#undef TARVO_METRIC

}  // namespace
}  // namespace tarvo
