/*
 * Builds the text a portfolio prints as its report: an account table of totals, a table with one
 * row per leg, then the equity chart, joined in that order. Account totals come from the stats
 * functions and the portfolio's own equity, while the leg rows read each leg's ledger directly.
 * Only the account table takes the caller's styling and width.
 */
#include "core/portfolio_report.hpp"


#include "core/backtest_stats.hpp"
#include "core/portfolio_stats.hpp"
#include "core/report/chart.hpp"
#include "core/report/number_forms.hpp"
#include "core/report/table.hpp"

namespace tarvo {

namespace {

using report::Cell;
using report::Color;

using report::sign_color;

}  // namespace

std::string portfolio_report_text(const Portfolio& pf, bool styled, std::optional<size_t> columns) {
  const double capital = pf.initial_capital();
  auto amount = [](double x) { return forms::amount(x, std::nullopt); };
  auto pct_of_capital = [&](double x) { return forms::pct(100.0 * x / capital); };
  const double net = stats::net_profit(pf), open = stats::open_profit(pf), fees = stats::fees_paid(pf);
  // Counts are pooled over the legs before dividing, so bigger legs weigh more: one win of 1 trade
  // and none of 3 gives 25%, not the 50% an average of the legs' rates would give.
  uint64_t closed = 0, won = 0;
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    closed += stats::closed_count(pf.leg(i));
    won += pf.leg(i).ledger().winning_trades;
  }

  report::Table account;
  account.style = &report::kUnicodeFull;
  auto bold = [](std::string text, Color color) { return Cell{std::move(text), true, color}; };
  account.rows.push_back({bold("Equity", Color::Default), bold("Net Profit", Color::Default),
                          bold("Open P/L", Color::Default), bold("Fees Paid", Color::Default),
                          bold("Closed Trades", Color::Default), bold("% Profitable", Color::Default)});
  // Cells pair with the headings above by position, so a column added to one row needs its partner
  // in the other. With no closed trade the percentage is passed on as NaN.
  account.rows.push_back({
      bold(amount(pf.equity()), sign_color(pf.equity() - capital)),
      bold(amount(net) + " " + pct_of_capital(net), sign_color(net)),
      bold(amount(open), sign_color(open)),
      bold(amount(fees), Color::White),
      bold(forms::count(closed), Color::White),
      bold(forms::pct(closed ? 100.0 * static_cast<double>(won) / static_cast<double>(closed) : kNaN), Color::White),
  });

  report::Table legs;
  legs.style = &report::kAsciiFull;
  legs.header = std::vector<Cell>{{"Leg"}, {"Position"}, {"Net Profit"}, {"Open P/L"}, {"Fees"}, {"Trades"}};
  for (size_t i = 0; i < pf.leg_count(); ++i) {
    const Backtest& bt = pf.leg(i);
    const Ledger& l = bt.ledger();
    legs.rows.push_back({{pf.leg_name(i)}, {forms::fixed(l.position, 6)}, {amount(l.net_profit)},
                         {amount(l.open_profit)}, {amount(l.fees_paid)}, {forms::count(stats::closed_count(bt))}});
  }

  const auto& equity = pf.equity_list();
  return report::render(account, columns, styled) + report::render(legs, std::nullopt, false) +
         report::report_chart(equity.data(), equity.size());
}

}  // namespace tarvo
