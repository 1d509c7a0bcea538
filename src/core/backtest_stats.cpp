#include "core/backtest_stats.hpp"

#include <algorithm>
#include <cmath>

#include "core/metrics.hpp"

namespace tarvo::stats {

namespace {

double last_or(std::span<const double> series, double fallback) {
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

// The total is the number of closed trades and not winners plus losers, so a trade that broke even
// is still counted.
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
// The return series is rebuilt from the equity series on each call, so asking for both ratios
// walks the equity twice.
double sharpe_ratio(const Backtest& bt, double rfr) {
  return metrics::sharpe_ratio_from_returns(returns_list(bt), rfr);
}
double sortino_ratio(const Backtest& bt, double rfr) {
  return metrics::sortino_ratio_from_returns(returns_list(bt), rfr);
}

std::vector<Trade> open_trades(const Backtest& bt) { return bt.ledger().open_trades(); }
std::vector<Trade> closed_trades(const Backtest& bt) {
  const auto& closed = bt.ledger().closed_trades;
  return {closed.begin(), closed.end()};
}
std::vector<Trade> trades(const Backtest& bt) {
  const Ledger& l = bt.ledger();
  std::vector<Trade> all;
  all.reserve(l.open_trades().size() + l.closed_trades.size());
  all.insert(all.end(), l.open_trades().begin(), l.open_trades().end());
  all.insert(all.end(), l.closed_trades.begin(), l.closed_trades.end());
  return all;
}

RunBars run_bars(const Backtest& bt) {
  const uint64_t count = bt.equity_list().size();
  // One past the cursor's bar, or 0 before the first bar, when bar_index does not yet stand for a
  // bar that was run.
  const uint64_t end = bt.cursor().is_initialized() ? bt.cursor().bar_index() + 1 : 0;
  // With the cursor on bar 9 and 4 equity entries, end is 10 and first is 6, so the run covers
  // bars 6 to 9. The comparison keeps the unsigned subtraction from wrapping when there are more
  // entries than bars up to the cursor.
  return {end >= count ? end - count : 0, count};
}

namespace {

// Calls hold(from, to, size) for each trade with an entry, over the run's bars it holds at the close
// (clipped to the run): from its entry fill's bar up to, not including, its exit fill's bar; an open
// trade to the end of the run.
template <class F>
void for_each_holding(const Backtest& bt, const RunBars& run, F&& hold) {
  const auto clipped = [&](uint64_t from, uint64_t to, double size) {
    from = std::max(from, run.first);
    to = std::min(to, run.first + run.count);
    if (from < to) hold(from - run.first, to - run.first, size);
  };
  const Ledger& l = bt.ledger();
  for (const Trade& t : l.closed_trades)
    if (t.entry && t.exit) clipped(t.entry->fill_bar_index, t.exit->fill_bar_index, t.size);
  for (const Trade& t : l.open_trades())
    if (t.entry) clipped(t.entry->fill_bar_index, run.first + run.count, t.size);
}

}  // namespace

double exposure(const Backtest& bt) {
  const RunBars run = run_bars(bt);
  if (run.count == 0) return kNaN;
  std::vector<bool> held(run.count, false);
  for_each_holding(bt, run, [&](uint64_t from, uint64_t to, double) {
    for (uint64_t i = from; i < to; ++i) held[i] = true;
  });
  return static_cast<double>(std::count(held.begin(), held.end(), true)) / static_cast<double>(run.count);
}

BigVector<double> positions(const Backtest& bt) {
  const RunBars run = run_bars(bt);
  // Signed sizes added at a trade's first bar and taken off after its last, then summed in bar order;
  // the count of trades held makes a flat bar exactly 0.0, whatever the rounding of the sums.
  BigVector<double> change(run.count + 1, 0.0);
  BigVector<int64_t> held(run.count + 1, int64_t{0});
  for_each_holding(bt, run, [&](uint64_t from, uint64_t to, double size) {
    change[from] += size;
    change[to] -= size;
    ++held[from];
    --held[to];
  });
  BigVector<double> out(run.count);
  double open = 0.0;
  int64_t trades = 0;
  for (uint64_t i = 0; i < run.count; ++i) {
    open += change[i];
    trades += held[i];
    if (trades == 0) open = 0.0;
    out[i] = open;
  }
  return out;
}

namespace {

// Seconds of one bar of the store's timeframe; NaN for bars without a fixed length.
double bar_seconds(const Backtest& bt) {
  const Timeframe tf = bt.cursor().store().concrete().timeframe();
  const auto per = Timeframe::unit_seconds(tf.unit);
  // A unit of 60 seconds with a count of 15 gives 900.
  return per ? static_cast<double>(*per) * static_cast<double>(tf.count) : kNaN;
}

// A bar the store does not have gives NaN, which carries through the arithmetic of the
// buy-and-hold return without raising an error.
double close_at(const Backtest& bt, uint64_t index) {
  const auto bar = bt.cursor().store().get(static_cast<size_t>(index));
  return bar ? bar->close : kNaN;
}

constexpr double kSecsPerYear = 365.25 * 86400.0;  // a Julian year: leap days on average

double years_between(const OptTime& from, const OptTime& to) {
  if (!from || !to) return kNaN;
  const double secs = static_cast<double>(to->secs - from->secs) +
                      (static_cast<double>(to->nanos) - static_cast<double>(from->nanos)) * 1e-9;
  return secs / kSecsPerYear;
}

// The calendar time a run covers. Bars carry no fixed year length (252 trading days, FX weeks of
// five days), so the annual figures come from the times the bars actually span.
struct Calendar {
  double span_years = kNaN;  // first bar's open to the last bar's close (its open when missing)
  double steps_per_year = kNaN;  // bar-to-bar steps per year, between the first and last open
};

Calendar calendar(const Backtest& bt, const RunBars& run) {
  Calendar c;
  if (run.count == 0) return c;
  const OhlcvReader& store = bt.cursor().store();
  const auto first = store.get(static_cast<size_t>(run.first));
  const auto last = store.get(static_cast<size_t>(run.first + run.count - 1));
  if (!first || !last) return c;
  const double span = years_between(first->open_time, last->close_time ? last->close_time : last->open_time);
  if (span > 0.0) c.span_years = span;
  const double steps = years_between(first->open_time, last->open_time);
  if (run.count > 1 && steps > 0.0) c.steps_per_year = static_cast<double>(run.count - 1) / steps;
  return c;
}

}  // namespace

Summary summary(const Backtest& bt, std::optional<double> periods_per_year) {
  Summary s;
  const Ledger& l = bt.ledger();
  s.bars = run_bars(bt);
  s.initial_capital = bt.initial_capital();
  s.final_equity = equity(bt);
  s.net_profit = l.net_profit;
  s.total_return = (s.final_equity - s.initial_capital) / s.initial_capital;
  if (s.bars.count > 0) {
    const double first = close_at(bt, s.bars.first), last = close_at(bt, s.bars.first + s.bars.count - 1);
    s.buy_hold_return = (last - first) / first;
  } else {
    s.buy_hold_return = kNaN;
  }
  // Times known: compound growth over the calendar span, ratios scaled by the observed bars per
  // year. Without times, the timeframe's length of a bar over a 365-day year.
  const Calendar cal = calendar(bt, s.bars);
  const bool timed = !std::isnan(cal.steps_per_year);
  s.periods_per_year = periods_per_year ? *periods_per_year
                       : timed         ? cal.steps_per_year
                                       : metrics::periods_per_year(bar_seconds(bt));
  s.annual_return = !std::isnan(cal.span_years)
                        ? std::pow(s.final_equity / s.initial_capital, 1.0 / cal.span_years) - 1.0
                        : metrics::annualised_return(s.initial_capital, s.final_equity,
                                                     static_cast<double>(s.bars.count), s.periods_per_year);
  s.drawdown = metrics::max_drawdown(bt.equity_list());
  s.exposure = exposure(bt);
  s.trades = closed_count(bt);
  s.win_rate = win_rate(bt);
  s.best_trade = s.worst_trade = s.avg_trade_duration = kNaN;
  double durations = 0.0;
  for (const Trade& t : l.closed_trades) {
    if (!t.entry || !t.exit) continue;
    const double r = metrics::trade_return(t.pnl, t.size, t.entry->price);
    s.best_trade = std::isnan(s.best_trade) ? r : std::max(s.best_trade, r);
    s.worst_trade = std::isnan(s.worst_trade) ? r : std::min(s.worst_trade, r);
    durations += static_cast<double>(t.exit->fill_bar_index) - static_cast<double>(t.entry->fill_bar_index);
  }
  if (s.trades > 0) s.avg_trade_duration = durations / static_cast<double>(s.trades);
  s.profit_factor = profit_factor(bt);
  s.sharpe = sharpe_ratio(bt, 0.0);
  s.sortino = sortino_ratio(bt, 0.0);
  annualise(s);
  return s;
}

void annualise(Summary& s) {
  s.sharpe_annual = metrics::annualised_ratio(s.sharpe, s.periods_per_year);
  s.sortino_annual = metrics::annualised_ratio(s.sortino, s.periods_per_year);
  s.calmar = s.drawdown.fraction > 0.0 ? s.annual_return / s.drawdown.fraction : kNaN;
}

TradeTable trade_table(const Backtest& bt) {
  TradeTable table;
  const auto add = [&](const Trade& t) {
    if (!t.entry) return;
    table.entry_bar.push_back(t.entry->fill_bar_index);
    table.exit_bar.push_back(t.exit ? std::optional<uint64_t>(t.exit->fill_bar_index) : std::nullopt);
    table.entry_price.push_back(t.entry->price);
    table.exit_price.push_back(t.exit ? t.exit->price : kNaN);
    table.size.push_back(t.size);
    table.pnl.push_back(t.pnl);
    table.fees.push_back(t.fees);
    table.trade_return.push_back(metrics::trade_return(t.pnl, t.size, t.entry->price));
    table.direction.push_back(static_cast<int>(t.direction()));
  };
  for (const Trade& t : bt.ledger().closed_trades) add(t);
  for (const Trade& t : bt.ledger().open_trades()) add(t);
  return table;
}

}  // namespace tarvo::stats
