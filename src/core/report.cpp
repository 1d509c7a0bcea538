/*
 * Builds the text report of a single backtest: a plain table of metrics, a summary table that
 * repeats the main ones, and a chart of net equity. Figures come from the backtest's ledger and
 * the stats functions, and are formatted by small local helpers so that amounts and percentages
 * look alike in both tables. Rows for fees and margin appear only when the run's settings make use
 * of them.
 */
#include "core/report.hpp"


#include "core/backtest_stats.hpp"
#include "core/report/chart.hpp"
#include "core/report/number_forms.hpp"
#include "core/report/table.hpp"

namespace tarvo {

namespace {

using report::Cell;
using report::Color;

using report::sign_color;

}  // namespace

std::string report_text(const Backtest& bt, bool styled, std::optional<size_t> columns) {
  const std::optional<std::string> currency = bt.cursor().sym().currency;
  const Ledger& l = bt.ledger();
  const double capital = bt.initial_capital();
  auto amount = [&](double x) { return forms::amount(x, currency); };
  // Percentages are relative to the initial capital, not to current equity: a profit of 250 on
  // 10,000 shows as 2.5%.
  auto pct_of_capital = [&](double x) { return forms::pct(100.0 * x / capital); };
  // These four are computed once because both tables show them, which also keeps the two in
  // agreement.
  const uint64_t closed = stats::closed_count(bt);
  const double win_rate = stats::win_rate(bt);
  const double profit_factor = stats::profit_factor(bt);
  const double avg_trade = stats::avg_trade(bt);

  report::Table metrics;
  metrics.style = &report::kAsciiFull;
  metrics.header = std::vector<Cell>{{"Metric"}, {"Value"}};
  // The order here is the printed order, and the fee row below is placed by position in it. A line
  // break inside a value puts the amount and its percentage on separate lines of one cell.
  const std::pair<const char*, std::string> rows[] = {
      {"Net Profit", amount(l.net_profit) + "\n" + pct_of_capital(l.net_profit)},
      {"Gross Profit", amount(l.gross_profit) + "\n" + pct_of_capital(l.gross_profit)},
      {"Gross Loss", amount(l.gross_loss) + "\n" + pct_of_capital(l.gross_loss)},
      {"Sharpe Ratio", forms::fixed(stats::sharpe_ratio(bt, 0.0), 3)},
      {"Sortino Ratio", forms::fixed(stats::sortino_ratio(bt, 0.0), 3)},
      {"Profit Factor", forms::fixed(profit_factor, 3)},
      {"Open P/L", amount(l.open_profit)},
      {"Total Closed Trades", forms::count(closed)},
      {"Number Winning Trades", forms::count(l.winning_trades)},
      {"Number Losing Trades", forms::count(l.losing_trades)},
      {"% Profitable", forms::pct(100.0 * win_rate)},
      {"Avg Trade", amount(avg_trade)},
      {"Avg Winning Trade", amount(stats::avg_winning_trade(bt))},
      {"Avg Losing Trade", amount(stats::avg_losing_trade(bt))},
      {"Ratio Avg Win / Avg Loss", forms::fixed(stats::avg_win_loss_ratio(bt), 2)},
  };
  for (const auto& [name, value] : rows) metrics.rows.push_back({{name}, {value}});
  // The figures of costs and margin, for runs that have them (other reports keep their rows).
  const ExecutionSettings& settings = bt.book().settings();
  // Offset 3 puts the fees right after Net Profit, Gross Profit and Gross Loss, at indices 0 to 2.
  // Adding or moving a row among those three means changing the offset as well.
  if (settings.costs.charges() || settings.costs.slips())
    metrics.rows.insert(metrics.rows.begin() + 3, {{"Fees Paid"}, {amount(l.fees_paid) + "\n" + pct_of_capital(l.fees_paid)}});
  // Either kind of margin setting brings in both rows, so a zero count can appear for the one not
  // in use. They go at the end and leave the positions above alone.
  if (settings.checks_margin() || settings.calls_margin()) {
    metrics.rows.push_back({{"Rejected Orders"}, {forms::count(l.rejected.size())}});
    metrics.rows.push_back({{"Margin Calls"}, {forms::count(l.margin_calls)}});
  }

  report::Table summary;
  summary.style = &report::kUnicodeFull;
  auto bold = [](std::string text, Color color) { return Cell{std::move(text), true, color}; };
  summary.rows.push_back({bold("Net Profit", Color::Default), bold("Total Closed Trades", Color::Default),
                          bold("% Profitable", Color::Default), bold("Profit Factor", Color::Default),
                          bold("Avg Trade", Color::Default)});
  // Each coloured figure is compared with its own neutral level: 0 for profit, 0.5 for the win
  // rate, and 1 for the profit factor, where gross profit equals gross loss. The values line up
  // with the headings above by position.
  summary.rows.push_back({
      bold(amount(l.net_profit) + " " + pct_of_capital(l.net_profit), sign_color(l.net_profit, 0.0)),
      bold(forms::count(closed), Color::White),
      bold(forms::pct(100.0 * win_rate), sign_color(win_rate, 0.5)),
      bold(forms::fixed(profit_factor, 3), sign_color(profit_factor, 1.0)),
      bold(amount(avg_trade), Color::White),
  });

  // The chart takes the net equity list, and reads it in place through a pointer and a length. The
  // metrics table is rendered unstyled and without a width, whatever the caller asked for; those
  // two arguments reach only the summary.
  const auto& net_equity = bt.net_equity_list();
  return report::render(metrics, std::nullopt, false) + report::render(summary, columns, styled) +
         report::report_chart(net_equity.data(), net_equity.size());
}

}  // namespace tarvo
