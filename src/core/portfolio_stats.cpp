/*
 * Computes a portfolio's figures by bringing the legs' bar-based records onto the account's common
 * steps. The key is the table from all_leg_steps, which turns a leg's bar index into a step;
 * exposure, trade durations, trade rows and the per-step series go through it. Plain totals are
 * summed from the leg ledgers, while drawdown and the return ratios come from the account's equity
 * list. Series over steps are flat arrays, one block of steps per leg.
 */
#include "core/portfolio_stats.hpp"

#include <algorithm>
#include <cmath>

#include "core/metrics.hpp"

namespace tarvo::stats {

namespace {

constexpr double kSecsPerYear = 365.25 * 86400.0;  // as the backtest's figures count a year

double years_between(int64_t from, int64_t to) {
  const OptTime a = time_of(from), b = time_of(to);
  if (!a || !b) return kNaN;
  const double secs = static_cast<double>(b->secs - a->secs) +
                      (static_cast<double>(b->nanos) - static_cast<double>(a->nanos)) * 1e-9;
  return secs / kSecsPerYear;
}

// Seconds of one bar of the legs' timeframe, when they all share one with a fixed length.
double bar_seconds(const Portfolio& pf) {
  // Leg 0 is the reference the others are compared with, so the portfolio must have at least one
  // leg. Unit and count must both match; 60 minutes and 1 hour count as different here although
  // they last equally long.
  const Timeframe tf = pf.leg(0).cursor().store().concrete().timeframe();
  for (size_t i = 1; i < pf.leg_count(); ++i) {
    const Timeframe other = pf.leg(i).cursor().store().concrete().timeframe();
    if (other.unit != tf.unit || other.count != tf.count) return kNaN;
  }
  const auto per = Timeframe::unit_seconds(tf.unit);
  return per ? static_cast<double>(*per) * static_cast<double>(tf.count) : kNaN;
}

// The latest close time of the legs with a bar at `step`, else the step's open time.
int64_t close_time_at(const Portfolio& pf, uint64_t step) {
  // kNoTime is both the start of the running maximum and the sign that no bar was found. The bar
  // is taken at each leg's cursor, not looked up from the step, so the result fits only the step
  // the legs currently stand on; summary asks for the last one run.
  int64_t close = kNoTime;
  for (const uint32_t i : pf.legs_at(step)) {
    const Backtest& bt = pf.leg(i);
    if (const auto bar = bt.cursor().store().get(static_cast<size_t>(bt.cursor().bar_index())))
      close = std::max(close, time_key(bar->close_time));
  }
  return close == kNoTime ? pf.times()[step] : close;
}

// The leg's bars run so far (one equity entry each, from its first bar).
uint64_t bars_run(const Backtest& bt) { return bt.equity_list().size(); }

// Calls hold(from, to, size) for each trade of the leg over the steps it holds at the close:
// from its entry fill's step up to, not including, its exit fill's step; an open trade to the end.
template <class F>
void for_each_holding(const Backtest& bt, const std::vector<uint64_t>& steps, uint64_t run, F&& hold) {
  const Ledger& l = bt.ledger();
  // A bar beyond the leg's known steps maps to run, the end of the range. As an exit it means held
  // to the end; as an entry it leaves an empty range, which is dropped.
  const auto step_of = [&](uint64_t bar) { return bar < steps.size() ? steps[bar] : run; };
  for (const Trade& t : l.closed_trades)
    if (t.entry && t.exit) {
      // The range is half open: entry at step 3 and exit at step 6 holds at the closes of 3, 4 and
      // 5. A trade entered and closed within one step is held at no close, so it makes no call.
      const uint64_t from = step_of(t.entry->fill_bar_index), to = std::min(step_of(t.exit->fill_bar_index), run);
      if (from < to) hold(from, to, t.size);
    }
  for (const Trade& t : l.open_trades())
    if (t.entry) {
      const uint64_t from = step_of(t.entry->fill_bar_index);
      if (from < run) hold(from, run, t.size);
    }
}

// Share of the steps run at whose close at least one leg holds a position. Steps are marked rather
// than added up, so overlaps count once: in 10 steps, holdings over [0, 4) and [2, 6) mark 6 steps
// and give 0.6.
double exposure(const Portfolio& pf, const std::vector<std::vector<uint64_t>>& steps) {
  const uint64_t run = pf.equity_list().size();
  if (run == 0) return kNaN;
  std::vector<bool> held(run, false);
  for (size_t i = 0; i < pf.leg_count(); ++i)
    for_each_holding(pf.leg(i), steps[i], run, [&](uint64_t from, uint64_t to, double) {
      for (uint64_t s = from; s < to; ++s) held[s] = true;
    });
  return static_cast<double>(std::count(held.begin(), held.end(), true)) / static_cast<double>(run);
}

// Result[i][b] is the step at which leg i has its bar b. Steps are visited in ascending order, so
// each inner list is ascending too: a leg with bars at steps 0, 2 and 5 gets {0, 2, 5}, and its
// bar 1 maps to step 2. The lists cover the portfolio's whole step range, not just the steps run,
// so users of them must cut at the run length themselves.
std::vector<std::vector<uint64_t>> all_leg_steps(const Portfolio& pf) {
  std::vector<std::vector<uint64_t>> out(pf.leg_count());
  for (size_t s = 0; s < pf.step_count(); ++s)
    for (const uint32_t i : pf.legs_at(s)) out[i].push_back(s);
  return out;
}

}  // namespace

double fees_paid(const Portfolio& pf) {
  double sum = 0.0;
  for (size_t i = 0; i < pf.leg_count(); ++i) sum += pf.leg(i).ledger().fees_paid;
  return sum;
}

double net_profit(const Portfolio& pf) {
  double sum = 0.0;
  for (size_t i = 0; i < pf.leg_count(); ++i) sum += pf.leg(i).ledger().net_profit;
  return sum;
}

double open_profit(const Portfolio& pf) {
  double sum = 0.0;
  for (size_t i = 0; i < pf.leg_count(); ++i) sum += pf.leg(i).ledger().open_profit;
  return sum;
}

Summary summary(const Portfolio& pf, std::optional<double> periods_per_year) {
  Summary s;
  const auto& equity = pf.equity_list();
  const auto steps = all_leg_steps(pf);
  s.bars = RunBars{0, equity.size()};
  s.initial_capital = pf.initial_capital();
  s.final_equity = pf.equity();
  s.net_profit = net_profit(pf);
  s.total_return = (s.final_equity - s.initial_capital) / s.initial_capital;
  // Buy and hold: each leg's first to last close of its bars run, weighted equally.
  double held_sum = 0.0;
  uint64_t held_legs = 0;
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    const Backtest& bt = pf.leg(i);
    const uint64_t n = bars_run(bt);
    // A leg that has run no bar is left out of both the sum and the divisor. Two other legs
    // returning 10% and 30% still average 20%.
    if (n == 0) continue;
    const auto first = bt.cursor().store().get(0), last = bt.cursor().store().get(static_cast<size_t>(n - 1));
    const double a = first ? first->close : kNaN, b = last ? last->close : kNaN;
    const double r = (b - a) / a;
    // The first leg's return is assigned rather than added to 0.0, and dividing by 1 changes
    // nothing, so a one-leg portfolio keeps the exact value.
    held_sum = held_legs == 0 ? r : held_sum + r;
    ++held_legs;
  }
  s.buy_hold_return = held_legs ? held_sum / static_cast<double>(held_legs) : kNaN;
  // Two different spans are measured. span_years runs from the first open to the last close and
  // serves the annual return; steps_per_year counts the gaps between opens. Five daily steps span
  // 5 days by the first measure, but have 4 gaps over 4 days by the second, giving 365.25 steps a
  // year. Comparisons with NaN are false, so an unknown time leaves either at NaN.
  double span_years = kNaN, steps_per_year = kNaN;
  if (s.bars.count > 0) {
    const int64_t first = pf.times()[0], last = pf.times()[s.bars.count - 1];
    const double span = years_between(first, close_time_at(pf, s.bars.count - 1));
    if (span > 0.0) span_years = span;
    const double years = years_between(first, last);
    if (s.bars.count > 1 && years > 0.0) steps_per_year = static_cast<double>(s.bars.count - 1) / years;
  }
  const bool timed = !std::isnan(steps_per_year);
  // The caller's value wins, then the rate measured from the step times, and last the rate implied
  // by the legs' common bar length, for example when only one step has run.
  s.periods_per_year = periods_per_year ? *periods_per_year
                       : timed         ? steps_per_year
                                       : metrics::periods_per_year(bar_seconds(pf));
  // Compounds over real elapsed time when it is known: growth from 100 to 121 in 2 years gives 10%
  // a year. Otherwise the step count and periods_per_year, which must be set by now, stand in for
  // the time.
  s.annual_return = !std::isnan(span_years)
                        ? std::pow(s.final_equity / s.initial_capital, 1.0 / span_years) - 1.0
                        : metrics::annualised_return(s.initial_capital, s.final_equity,
                                                     static_cast<double>(s.bars.count), s.periods_per_year);
  s.drawdown = metrics::max_drawdown(equity);
  s.exposure = exposure(pf, steps);
  uint64_t closed = 0, winning = 0;
  double gross_profit = 0.0, gross_loss = 0.0, durations = 0.0;
  s.best_trade = s.worst_trade = s.avg_trade_duration = kNaN;
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    const Ledger& l = pf.leg(i).ledger();
    closed += l.closed_trades.size();
    winning += l.winning_trades;
    gross_profit += l.gross_profit;
    gross_loss += l.gross_loss;
    for (const Trade& t : l.closed_trades) {
      if (!t.entry || !t.exit) continue;
      const double r = metrics::trade_return(t.pnl, t.size, t.entry->price);
      // NaN marks that there is no trade yet and has to be tested first: std::max and std::min
      // return their first argument when a comparison fails, so a NaN there would stick.
      s.best_trade = std::isnan(s.best_trade) ? r : std::max(s.best_trade, r);
      s.worst_trade = std::isnan(s.worst_trade) ? r : std::min(s.worst_trade, r);
      // Durations are in account steps, not the leg's bars: a fill at step 3 closed at step 7
      // lasts 4, even if the leg had only two bars in between. Both indices must lie within the
      // leg's step list, as the lookup is unchecked.
      durations += static_cast<double>(steps[i][t.exit->fill_bar_index]) -
                   static_cast<double>(steps[i][t.entry->fill_bar_index]);
    }
  }
  s.trades = closed;
  s.win_rate = metrics::win_rate(winning, closed);
  if (closed > 0) s.avg_trade_duration = durations / static_cast<double>(closed);
  s.profit_factor = metrics::profit_factor(gross_profit, gross_loss);
  const std::vector<double> returns = metrics::returns_from_equity(equity);
  s.sharpe = metrics::sharpe_ratio_from_returns(returns, 0.0);
  s.sortino = metrics::sortino_ratio_from_returns(returns, 0.0);
  annualise(s);
  return s;
}

PortfolioTrades trade_table(const Portfolio& pf) {
  PortfolioTrades out;
  TradeTable& all = out.table;
  const auto steps = all_leg_steps(pf);
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    TradeTable t = trade_table(pf.leg(i));
    // The columns are parallel vectors, so a row is one index across all of them and the legs must
    // be appended in the same order everywhere. Only the two bar columns need translating to
    // steps; an open trade's empty exit stays empty. The rest are copied as they are.
    for (size_t k = 0; k < t.entry_bar.size(); ++k) {
      all.entry_bar.push_back(steps[i][t.entry_bar[k]]);
      all.exit_bar.push_back(t.exit_bar[k] ? std::optional<uint64_t>(steps[i][*t.exit_bar[k]]) : std::nullopt);
      out.leg.push_back(static_cast<uint32_t>(i));
    }
    const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    append(all.entry_price, t.entry_price);
    append(all.exit_price, t.exit_price);
    append(all.size, t.size);
    append(all.pnl, t.pnl);
    append(all.fees, t.fees);
    append(all.trade_return, t.trade_return);
    append(all.direction, t.direction);
  }
  return out;
}

LegSeries leg_series(const Portfolio& pf) {
  const uint64_t run = pf.steps_run();
  const auto steps = all_leg_steps(pf);
  // Leg i at step s sits at i * run + s; with 100 steps run, leg 2 at step 5 is element 205. The
  // zero fill is what remains for steps before a leg's first bar.
  LegSeries out{BigVector<double>(run * pf.leg_count(), 0.0), BigVector<double>(run * pf.leg_count(), 0.0)};
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    const Backtest& bt = pf.leg(i);
    const BigVector<double> held = positions(bt);
    const auto& equity = bt.equity_list();
    const double min_tick = bt.cursor().sym().min_tick;
    double* profit = out.profit.data() + i * run;
    double* value = out.value.data() + i * run;
    // Carries the last known close forward over bars that are missing or have a NaN close; it
    // stays NaN until a first close is seen.
    double price = kNaN;
    const OhlcvReader& store = bt.cursor().store();
    for (size_t b = 0; b < held.size() && b < steps[i].size() && b < equity.size(); ++b) {
      if (const auto bar = store.get(b); bar && !std::isnan(bar->close)) price = round_to_min_tick(bar->close, min_tick);
      const uint64_t to = b + 1 < steps[i].size() ? std::min(steps[i][b + 1], run) : run;
      // A flat position is given the value 0 outright, because 0 times a NaN price would be NaN.
      const double p = equity[b] - bt.initial_capital(), v = held[b] == 0.0 ? 0.0 : held[b] * price;
      for (uint64_t s = steps[i][b]; s < to; ++s) {
        profit[s] = p;
        value[s] = v;
      }
    }
  }
  return out;
}

BigVector<double> positions(const Portfolio& pf) {
  const uint64_t run = pf.steps_run();
  const auto steps = all_leg_steps(pf);
  BigVector<double> out(run * pf.leg_count(), 0.0);
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    const BigVector<double> held = positions(pf.leg(i));
    double* column = out.data() + i * run;
    // Held from each of the leg's bars until its next one (or the end); flat before its first.
    for (size_t b = 0; b < held.size() && b < steps[i].size(); ++b) {
      // With bars at steps 0 and 3 and 5 steps run, bar 0 fills steps 0 to 2 and bar 1 fills 3 and
      // 4. Capping at run keeps writes inside this leg's block, since the step list may reach
      // beyond the steps run.
      const uint64_t to = b + 1 < steps[i].size() ? std::min(steps[i][b + 1], run) : run;
      for (uint64_t s = steps[i][b]; s < to; ++s) column[s] = held[b];
    }
  }
  return out;
}

}  // namespace tarvo::stats
